# kt_add_mex_deliverable(NAME SOURCES <gateway sources> LIBRARIES <solver libs>)
#
# Builds one deliverable twice from the same sources:
#   ${CMAKE_BINARY_DIR}/mex/host/NAME${KT_MEX_HOST_SUFFIX}  against our own host layer's mex.h
#   ${CMAKE_BINARY_DIR}/mex/octave/NAME.mex               against Octave's mex.h (KT_HAVE_OCTAVE)
# Each exports mexFunction alone, carries the project's version as text
# (core/version/version_mark.cpp) and imports the host's functions: on ELF
# and Mach-O resolved from the process at load time, on Windows through the
# import library of the host's DLL (our host layer's libmexhost.dll).
#
# Suffixes: Octave's is .mex on every system; MATLAB's is .mexa64 (Linux
# x86-64), .mexw64 (Windows x86-64), .mexmaca64 (macOS arm64) and .mexmaci64
# (macOS x86-64), given in KT_MATLAB_MEX_SUFFIX.  Our host layer takes
# MATLAB's suffix off Linux; on Linux its modules keep the plain .so they
# have always had.
#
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

if(WIN32)
  set(KT_MATLAB_MEX_SUFFIX .mexw64)
elseif(APPLE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm64|aarch64)$" OR CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
    set(KT_MATLAB_MEX_SUFFIX .mexmaca64)
  else()
    set(KT_MATLAB_MEX_SUFFIX .mexmaci64)
  endif()
else()
  set(KT_MATLAB_MEX_SUFFIX .mexa64)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KT_MEX_HOST_SUFFIX .so)
else()
  set(KT_MEX_HOST_SUFFIX ${KT_MATLAB_MEX_SUFFIX})
endif()

# kt_mex_link_rules(TARGET): export mexFunction alone and keep every static
# library's symbols inside the module, in the linker's own terms.
function(kt_mex_link_rules target)
  if(WIN32)
    # mexFunction is the only symbol marked __declspec(dllexport)
    # (platform/export.h); nothing else is exported, even from a module
    # that marks nothing.  The MinGW runtime goes in statically.
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols -static-libgcc -static-libstdc++
                        -static)
  elseif(APPLE)
    target_link_options(${target} PRIVATE -Wl,-exported_symbol,_mexFunction
                        -Wl,-undefined,dynamic_lookup)
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${KT_MEX_EXPORTS} -Wl,--exclude-libs,ALL -Wl,-z,relro
      -Wl,--as-needed -static-libgcc)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KT_MEX_EXPORTS})
  endif()
endfunction()

function(kt_add_mex_module target output_name output_dir suffix mex_include_dirs)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/mex/build_marks.cpp
              ${PROJECT_SOURCE_DIR}/core/version/version_mark.cpp)
  target_include_directories(${target} PRIVATE ${mex_include_dirs})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kt_gateway_sources kt_version kt_flags)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name} PREFIX "" SUFFIX ${suffix}
    LIBRARY_OUTPUT_DIRECTORY ${output_dir})
  kt_mex_link_rules(${target})
endfunction()

function(kt_add_mex_deliverable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(host_libraries ${ARG_LIBRARIES})
  if(WIN32)
    list(APPEND host_libraries mexhost)  # a DLL imports the host's functions by name
  endif()
  kt_add_mex_module(${name}_host ${name} ${CMAKE_BINARY_DIR}/mex/host ${KT_MEX_HOST_SUFFIX}
                    ${PROJECT_SOURCE_DIR}/mexhost/include
                    SOURCES ${ARG_SOURCES} LIBRARIES ${host_libraries})
  if(KT_HAVE_OCTAVE)
    kt_add_mex_module(${name}_octave ${name} ${CMAKE_BINARY_DIR}/mex/octave .mex
                      "${KT_OCTAVE_INCLUDE_DIRS}"
                      SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES})
    install(TARGETS ${name}_octave LIBRARY DESTINATION ${KT_INSTALL_OCTAVEDIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY KT_MEX_DELIVERABLES ${name})
endfunction()
