# Writes the manual page vantrel.1 from the executable's own --help, so that the
# two cannot drift apart. Run as: cmake -DEXECUTABLE=… -DOUTPUT=… -DVERSION=… -P manpage.cmake
execute_process(COMMAND "${EXECUTABLE}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} --help failed (${status})")
endif()
# roff: a backslash is written \e, a minus \-, and no line may start with a dot
# or an apostrophe (they would be read as requests).
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "\n+$" "" help "${help}")
string(REGEX MATCH "^[^\n]*\n([^\n]*)" _ "${help}")
set(summary "${CMAKE_MATCH_1}")
# The usage line and the summary have sections of their own; the rest is shown as it is.
string(REGEX REPLACE "^[^\n]*\n[^\n]*\n+" "" help "${help}")
file(WRITE "${OUTPUT}" ".TH VANTREL 1 \"\" \"Vantrel ${VERSION}\" \"User Commands\"
.SH NAME
vantrel \\- the product\\(aqs website in an application window
.SH SYNOPSIS
.B vantrel
[\\fB\\-\\-help\\fR] [\\fB\\-\\-version\\fR]
.SH DESCRIPTION
${summary}
It gives the page Bluetooth LE through BlueZ, NDI video from the local network,
links opened in the default browser and self-update.
.SH ENVIRONMENT AND FILES
.nf
${help}
.fi
")
