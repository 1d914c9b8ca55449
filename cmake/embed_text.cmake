# Writes a C++ source defining `std::string_view NAME()` in quillbrook::shell with the
# text of INPUT, so the file is part of the binary and nothing is read at run time.
file(READ ${INPUT} text)
string(FIND "${text}" ")qbtext\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace quillbrook::shell {\n\nstd::string_view ${NAME}() {\n  static constexpr std::string_view kText = R\"qbtext(${text})qbtext\";\n  return kText;\n}\n\n}  // namespace quillbrook::shell\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
