# Writes the bytes of IN as a C++ array, so any content (quotes, non-ASCII) survives.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "#include <string_view>\nnamespace vantrel::embedded {\nstatic const char ${NAME}Bytes[] = {${bytes} 0};\nextern const std::string_view ${NAME}{${NAME}Bytes, ${size}};\n}\n")
