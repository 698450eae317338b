#!/usr/bin/env bash
# tools/cross_test.sh TOOLCHAIN_FILE BUILD_DIR NATIVE_BUILD_DIR [cmake options...]
#
# The cross-platform suite: configures BUILD_DIR with the toolchain file and
# KT_CROSS_SUITE (the library, pairfit, the MEX files through our host, the
# probe and the C++ tests that need no MPFR), builds it and runs its ctest,
# whose programs run under the toolchain's CMAKE_CROSSCOMPILING_EMULATOR.
# Among them, the probe's bits and pairfit's model files are compared with
# those of NATIVE_BUILD_DIR, a configured native tree with its tests, whose
# bits_probe and pairfit this command builds first.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 TOOLCHAIN_FILE BUILD_DIR NATIVE_BUILD_DIR [cmake options...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$(realpath "$1")
build=$2
native=$(realpath "$3")
shift 3
jobs=$(nproc)

cmake --build "$native" -j "$jobs" --target bits_probe pairfit
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKT_BUILD_TESTS=ON -DKT_CROSS_SUITE=ON -DKT_NATIVE_BUILD_DIR="$native" -DKT_SANITIZE= \
  -DKT_FUZZ=OFF "$@" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$jobs"
