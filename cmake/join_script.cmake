# Joins the parts that LIST names (first word of each line that is not a
# comment), read from DIR, into OUT as one function that runs at once, so the
# parts share one scope and nothing leaks onto the page.
file(STRINGS "${LIST}" lines)
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[: ].*$" "" part "${line}")
  file(READ "${DIR}/${part}" content)
  string(APPEND body "${content}\n")
endforeach()
file(WRITE "${OUT}" "(function () {\n'use strict';\n\n${body}})();\n")
