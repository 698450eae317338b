#!/usr/bin/env bash
# Sets up everything, then builds and runs every test: the Release tree
# (C++ tests, library form, Octave suite) and a tree under AddressSanitizer
# and UndefinedBehaviorSanitizer (C++ tests through our own host).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_dependencies.sh"

"$root/tools/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

"$root/tools/build.sh" "$root/build-sanitize" -DKT_BUILD_OCTAVE=OFF -DKT_SANITIZE=address,undefined
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$(nproc)"
