# Linux on 64-bit ARM with Debian's cross compiler (g++-aarch64-linux-gnu);
# the programs and tests run under qemu-user (qemu-user-static) with the
# cross C library as their root.  Used by tools/cross_test.sh:
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DKT_CROSS_SUITE=ON -DKT_NATIVE_BUILD_DIR=<native tree>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(kt_aarch64_sysroot /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${kt_aarch64_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KT_QEMU_AARCH64 qemu-aarch64-static)
if(NOT KT_QEMU_AARCH64)
  message(FATAL_ERROR "Debian package qemu-user-static needed: qemu-aarch64-static not found")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KT_QEMU_AARCH64} -L ${kt_aarch64_sysroot})

# A child process that is itself an aarch64 program cannot be started from
# under qemu-user unless the kernel knows the format (binfmt_misc), which a
# container seldom has: the tests that run pairfit as a child stay out.
set(KT_CROSS_CHILD_PROGRAMS OFF CACHE BOOL "The emulator can start the tree's programs as child processes")
