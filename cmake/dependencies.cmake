# Every library and program the build uses, found through the CMake package
# or pkg-config file it ships.  A missing one that the build needs stops the
# configure step with one line naming the Debian package that brings it; a
# missing one that only an optional part needs skips that part with a
# one-line notice.
#
# The optional parts (KT_BUILD_OCTAVE, KT_BUILD_BENCHMARKS) take AUTO (the
# default: built when what they need is there), ON (required: a missing
# dependency stops the configure step, so that a tree meant to run every
# test cannot quietly lose some) or OFF.

# Stops the configure step: WHAT is missing, PACKAGE brings it.  The build
# needs Highway; the tests GoogleTest, GNU MPFR and GMP (configure with
# -DKT_BUILD_TESTS=OFF to go without them).
function(kt_missing what package)
  message(FATAL_ERROR "Debian package ${package} needed: ${what} not found")
endfunction()

# For an optional part: sets ${result} to TRUE when it is built.  FOUND
# says whether its dependencies are there; MODE is its AUTO/ON/OFF setting.
function(kt_optional_part result mode found part what package)
  string(TOUPPER "${mode}" mode)
  if(NOT mode OR mode STREQUAL "OFF")
    set(${result} FALSE PARENT_SCOPE)
  elseif(found)
    set(${result} TRUE PARENT_SCOPE)
  elseif(mode STREQUAL "AUTO")
    message(STATUS "Skipping ${part}: ${what} not found (Debian package ${package})")
    set(${result} FALSE PARENT_SCOPE)
  else()
    kt_missing("${what}, for ${part}," "${package}")
  endif()
endfunction()

find_package(PkgConfig QUIET)

# pkg-config module MODULE into the interface target TARGET; false when absent.
function(kt_pkg_config_target target module found_var)
  set(${found_var} FALSE PARENT_SCOPE)
  if(NOT PKG_CONFIG_FOUND)
    return()
  endif()
  pkg_check_modules(kt_pc_${module} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(kt_pc_${module}_FOUND)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(${target} INTERFACE PkgConfig::kt_pc_${module})
    set(${found_var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Highway: its headers alone (core/kernel/simd_dispatch.cpp dispatches by itself, so
# nothing of libhwy is linked).  Debian ships both a CMake package and
# libhwy.pc.
set(kt_hwy_hints "")
if(CMAKE_CROSSCOMPILING)
  # A cross build uses the build machine's Highway headers (they are the
  # same for every processor), from a folder of their own, so that the
  # build machine's C library headers beside them stay off the include path.
  set(KT_HWY_HEADERS /usr/include/hwy CACHE PATH "Highway's header folder, for cross builds")
  if(EXISTS "${KT_HWY_HEADERS}/highway.h")
    set(kt_hwy_link_dir "${CMAKE_BINARY_DIR}/cross-include")
    file(MAKE_DIRECTORY "${kt_hwy_link_dir}")
    file(CREATE_LINK "${KT_HWY_HEADERS}" "${kt_hwy_link_dir}/hwy" SYMBOLIC)
    set(KT_HWY_INCLUDE_DIR "${kt_hwy_link_dir}" CACHE PATH "" FORCE)
  endif()
else()
  find_package(hwy CONFIG QUIET)
endif()
if(KT_HWY_INCLUDE_DIR)
elseif(TARGET hwy::hwy)
  get_target_property(kt_hwy_hints hwy::hwy INTERFACE_INCLUDE_DIRECTORIES)
elseif(PKG_CONFIG_FOUND)
  pkg_check_modules(kt_pc_libhwy QUIET libhwy)
  if(kt_pc_libhwy_FOUND)
    set(kt_hwy_hints "${kt_pc_libhwy_INCLUDEDIR};${kt_pc_libhwy_INCLUDE_DIRS}")
  endif()
endif()
if(kt_hwy_hints AND NOT KT_HWY_INCLUDE_DIR)
  find_path(KT_HWY_INCLUDE_DIR hwy/highway.h HINTS ${kt_hwy_hints} NO_DEFAULT_PATH)
endif()
if(NOT KT_HWY_INCLUDE_DIR)
  unset(KT_HWY_INCLUDE_DIR CACHE)
  kt_missing("Highway" libhwy-dev)
endif()
add_library(kt_highway INTERFACE)
target_include_directories(kt_highway SYSTEM INTERFACE ${KT_HWY_INCLUDE_DIR})

# A cross build has no GoogleTest library for the target machine, and a
# build with another C++ library (clang's libc++) cannot link Debian's,
# built with libstdc++: both build it from Debian's source package
# (googletest), as part of the tree.
if(CMAKE_CROSSCOMPILING OR CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  set(kt_googletest_from_source ON)
else()
  set(kt_googletest_from_source OFF)
endif()
option(KT_GOOGLETEST_FROM_SOURCE "Build GoogleTest from its source as part of the tree"
       ${kt_googletest_from_source})
if(KT_BUILD_TESTS AND KT_GOOGLETEST_FROM_SOURCE)
  set(KT_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source (KT_GOOGLETEST_FROM_SOURCE)")
  if(NOT EXISTS "${KT_GOOGLETEST_SOURCE}/CMakeLists.txt")
    kt_missing("GoogleTest's source (${KT_GOOGLETEST_SOURCE}), for the tests," googletest)
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${KT_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns falsely (-Wrestrict) on std::string inside gtest.cc.
    target_compile_options(gtest PRIVATE -Wno-restrict)
  endif()
  if(NOT TARGET GTest::gtest)  # older sources made no aliases
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
elseif(KT_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gtest_main)
    kt_missing("GoogleTest, for the tests," libgtest-dev)
  endif()
endif()
# The cross suite has no MPFR or GMP for the target machine: the tests
# against the MPFR reference stay in the native trees.
if(KT_BUILD_TESTS AND NOT KT_CROSS_SUITE)
  # GNU MPFR and GMP: the reference of the kernel tests (the library needs
  # neither).
  if(NOT PKG_CONFIG_FOUND)
    kt_missing("pkg-config, for the tests," pkg-config)
  endif()
  kt_pkg_config_target(kt_mpfr_library mpfr kt_have_mpfr)
  if(NOT kt_have_mpfr)
    kt_missing("GNU MPFR, for the tests," libmpfr-dev)
  endif()
  kt_pkg_config_target(kt_gmp_library gmp kt_have_gmp)
  if(NOT kt_have_gmp)
    kt_missing("GMP, for the tests," libgmp-dev)
  endif()
  add_library(kt_mpfr INTERFACE)
  target_link_libraries(kt_mpfr INTERFACE kt_mpfr_library kt_gmp_library)
endif()

find_package(benchmark CONFIG QUIET)
kt_optional_part(KT_WITH_BENCHMARKS "${KT_BUILD_BENCHMARKS}" "${benchmark_FOUND}" "the benchmarks"
                 "Google Benchmark" libbenchmark-dev)

# Octave: mkoctfile gives the include flags of Octave's mex.h; the tests run
# the MEX files in octave-cli.
find_program(KT_MKOCTFILE mkoctfile)
set(kt_octave_found FALSE)
if(KT_MKOCTFILE AND EXISTS "${KT_MKOCTFILE}")
  set(kt_octave_found TRUE)
endif()
kt_optional_part(KT_HAVE_OCTAVE "${KT_BUILD_OCTAVE}" "${kt_octave_found}" "the Octave MEX files"
                 "mkoctfile" liboctave-dev)
if(KT_HAVE_OCTAVE AND KT_BUILD_TESTS)
  find_program(KT_OCTAVE_CLI octave-cli)
  set(kt_octave_cli_found FALSE)
  if(KT_OCTAVE_CLI AND EXISTS "${KT_OCTAVE_CLI}")
    set(kt_octave_cli_found TRUE)
  endif()
  kt_optional_part(KT_HAVE_OCTAVE_CLI "${KT_BUILD_OCTAVE}" "${kt_octave_cli_found}" "the Octave tests"
                   "octave-cli" octave)
endif()
