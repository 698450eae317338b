# cmake -DMODULE=<built deliverable> -DVERSION=<project version> -P check_library_form.cmake
#
# A deliverable must export mexFunction and nothing else, need no shared
# library beyond the C library, carry the two build marks in its
# .mex_build_marks section, and the text "kernel-trainers version VERSION".
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "no such module: ${MODULE}")
endif()

execute_process(COMMAND nm -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND exported "${name}")
endforeach()
if(NOT exported STREQUAL "mexFunction")
  message(FATAL_ERROR "${MODULE} exports [${exported}], expected mexFunction alone")
endif()

execute_process(COMMAND readelf -d "${MODULE}" OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[(libc|libm)\\.so\\.[0-9]+\\]")
    message(FATAL_ERROR "${MODULE} needs ${entry}; only the C library is allowed")
  endif()
endforeach()

execute_process(COMMAND readelf -p .mex_build_marks "${MODULE}" OUTPUT_VARIABLE marks)
string(REPLACE "^I" "\t" marks "${marks}")  # readelf shows a tab as ^I
foreach(mark "100\tMATLAB R11 native" "101\tnot inlined")
  string(FIND "${marks}" "${mark}" at)
  if(at EQUAL -1)
    string(REPLACE "\t" "<TAB>" shown "${mark}")
    message(FATAL_ERROR "${MODULE} lacks the build mark '${shown}':\n${marks}")
  endif()
endforeach()

file(STRINGS "${MODULE}" version_texts REGEX "^kernel-trainers version ")
if(NOT version_texts STREQUAL "kernel-trainers version ${VERSION}")
  message(FATAL_ERROR "${MODULE} carries [${version_texts}], expected 'kernel-trainers version ${VERSION}'")
endif()
message(STATUS "${MODULE}: exports mexFunction alone, needs [${needed}], carries both build marks "
               "and '${version_texts}'")
