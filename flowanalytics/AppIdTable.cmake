# Turns AppIdNames.txt ("<id> <name without APP_>" per line, ids ascending) into the C++ table of AppIdNames.h.
# cmake -DINPUT=<txt> -DOUTPUT=<cpp> -P AppIdTable.cmake
file(STRINGS ${INPUT} lines)
set(body "")
set(count 0)
set(expected -1)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^(-?[0-9]+) ([A-Z0-9_]+)$")
    message(FATAL_ERROR "${INPUT}: malformed line '${line}'")
  endif()
  set(id ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(NOT id EQUAL expected)
    message(FATAL_ERROR "${INPUT}: id ${id} where ${expected} was expected")
  endif()
  math(EXPR expected "${expected} + 1")
  string(APPEND body "    {${id}, \"APP_${name}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from flowanalytics/AppIdNames.txt.\n"
  "#include \"flowanalytics/AppIdNames.h\"\n\n"
  "namespace pyr::lumo {\n\n"
  "const AppIdNameRow kAppIdNameTable[] = {\n${body}};\n"
  "const size_t kAppIdNameCount = ${count};\n\n"
  "}  // namespace pyr::lumo\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
