# Writes a C++ source that defines `std::string_view shell::${NAME}()` holding
# the text of ${INPUT}. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")EMBEDDED_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace shell {\nstd::string_view ${NAME}() {\n  static constexpr std::string_view text = R\"EMBEDDED_TEXT(${text})EMBEDDED_TEXT\";\n  return text;\n}\n}  // namespace shell\n")
