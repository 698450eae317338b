# Windows on x86-64 with Debian's MinGW-w64 cross compiler, posix threads
# flavour (g++-mingw-w64-x86-64-posix); the programs and tests run under
# Wine (wine64), in a scratch prefix inside the build tree.
#
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
#         -DKT_CROSS_SUITE=ON -DKT_NATIVE_BUILD_DIR=<native tree>
#
# Every program and DLL is linked with the MinGW runtime inside it (libgcc,
# libstdc++ and winpthread statically), so that Wine, like a user's machine,
# needs no DLL of the compiler beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kt_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kt_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kt_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kt_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kt_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian puts wine64 outside the search path when the wine wrapper package
# is not installed.
find_program(KT_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
find_program(KT_WINE64 NAMES wine64 wine)
if(NOT KT_WINE64)
  message(FATAL_ERROR "Debian package wine64 needed: wine64 not found")
endif()
# The emulator runs through a small wrapper that gives Wine its own prefix
# under the build tree, silences its debug output and works as root with no
# display (tools/wine_run.sh).
get_filename_component(kt_source_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${kt_source_root}/tools/wine_run.sh ${KT_WINE64})

# Under Wine a program can start another Windows program (pairfit.exe from a
# test) only through Wine again, which the tests' POSIX plumbing does not do.
set(KT_CROSS_CHILD_PROGRAMS OFF CACHE BOOL "The emulator can start the tree's programs as child processes")
