# kt_add_mex_deliverable(NAME SOURCES <gateway sources> LIBRARIES <solver libs>)
#
# Builds one deliverable twice from the same sources:
#   ${CMAKE_BINARY_DIR}/mex/host/NAME.so     against our own host layer's mex.h
#   ${CMAKE_BINARY_DIR}/mex/octave/NAME.mex  against Octave's mex.h (KT_HAVE_OCTAVE)
# Each exports mexFunction alone, imports the host's functions at load time
# and carries the project's version as text (core/version/version_mark.cpp).
# cmake --install puts the Octave build in KT_INSTALL_OCTAVEDIR, with the
# m-files of help/; the host build is for the tests alone.

# KT_HAVE_OCTAVE and KT_MKOCTFILE come from cmake/dependencies.cmake.
if(KT_HAVE_OCTAVE)
  execute_process(COMMAND ${KT_MKOCTFILE} -p INCFLAGS
                  OUTPUT_VARIABLE kt_octave_incflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(kt_octave_incflags UNIX_COMMAND "${kt_octave_incflags}")
  set(KT_OCTAVE_INCLUDE_DIRS "")
  foreach(flag IN LISTS kt_octave_incflags)
    string(REGEX REPLACE "^-I" "" dir "${flag}")
    list(APPEND KT_OCTAVE_INCLUDE_DIRS "${dir}")
  endforeach()
endif()

set(KT_MEX_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/mex_exports.map")

function(kt_add_mex_module target output_name output_dir suffix mex_include_dirs)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/core/build_marks.cpp
              ${PROJECT_SOURCE_DIR}/core/version/version_mark.cpp)
  target_include_directories(${target} PRIVATE ${mex_include_dirs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kt_gateway_sources kt_version kt_flags)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name} PREFIX "" SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${output_dir})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${KT_MEX_EXPORTS} -Wl,--exclude-libs,ALL -Wl,-z,relro
    -Wl,--as-needed -static-libgcc)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KT_MEX_EXPORTS})
endfunction()

function(kt_add_mex_deliverable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  kt_add_mex_module(${name}_host ${name} ${CMAKE_BINARY_DIR}/mex/host .so
                    ${PROJECT_SOURCE_DIR}/mexhost/include
                    SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES})
  if(KT_HAVE_OCTAVE)
    kt_add_mex_module(${name}_octave ${name} ${CMAKE_BINARY_DIR}/mex/octave .mex
                      "${KT_OCTAVE_INCLUDE_DIRS}"
                      SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES})
    install(TARGETS ${name}_octave LIBRARY DESTINATION ${KT_INSTALL_OCTAVEDIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY KT_MEX_DELIVERABLES ${name})
endfunction()
