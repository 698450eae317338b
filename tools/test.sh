#!/usr/bin/env bash
# Sets up everything, checks the layout of the product's C++ (clang-format),
# then builds and runs every test: the Release tree
# (C++ tests, library form, Octave suite, Python tests, memcheck run, long
# Octave session, the version everywhere, cmake --install into a scratch
# prefix, and, labelled "package", the .deb from cpack unpacked in a scratch
# folder and the Python wheel in a scratch virtual environment), the
# cross-platform suites (tools/cross_test.sh: Linux on aarch64 under
# qemu-user, Windows on x86-64 under Wine), a clang and libc++ tree (the C++ tests), a tree under
# AddressSanitizer and UndefinedBehaviorSanitizer (C++ tests through our own
# host), the concurrency test under ThreadSanitizer, and the fuzzers (clang)
# for a bounded time.
#
# Each tree is this command's own (build/ belongs to the demo) and is
# configured with every option it relies on, so that no earlier run's cache
# can turn tests off.  Every ctest call fails when it finds no test.
# KT_CONFIGURE_ONLY=1 stops after configuring the Release tree and prints
# it (tools/check_build_trees.sh uses it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
release="$root/build-release"
common=(-DCMAKE_BUILD_TYPE=Release -DKT_BUILD_TESTS=ON -DKT_FUZZ=OFF)
release_options=("${common[@]}" -DKT_BUILD_BENCHMARKS=ON -DKT_BUILD_OCTAVE=ON -DKT_BUILD_PYTHON=ON
  -DKT_SANITIZE=)
if [ "${KT_CONFIGURE_ONLY:-0}" = 1 ]; then
  cmake -S "$root" -B "$release" "${release_options[@]}" >/dev/null
  echo "test tree: $release"
  exit 0
fi
"$root/tools/install_dependencies.sh"

# The product's C++ as .clang-format lays it out.
"$root/tools/check_format.sh"

# The demo and this command, in either order in one clone, leave each other
# the full suite (configure steps only, in a scratch copy).
"$root/tools/check_build_trees.sh"

"$root/tools/build.sh" "$release" "${release_options[@]}"
ctest --test-dir "$release" --no-tests=error --output-on-failure -j "$jobs"

# The cross-platform suites, each when its tools are installed: the trees
# for other processors and systems run under an emulator, and their bits
# are compared with the Release tree's.
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64-static >/dev/null; then
  "$root/tools/cross_test.sh" "$root/cmake/toolchains/aarch64-linux-gnu.cmake" "$root/build-aarch64" \
    "$release"
else
  echo "Skipping the aarch64 suite: aarch64-linux-gnu-g++ or qemu-aarch64-static not found"
fi
# Debian's wine64 package puts its loader in /usr/lib/wine, off the search path.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
  { command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; }; then
  "$root/tools/cross_test.sh" "$root/cmake/toolchains/x86_64-w64-mingw32.cmake" "$root/build-mingw" \
    "$release"
else
  echo "Skipping the Windows suite: x86_64-w64-mingw32-g++-posix or wine64 not found"
fi

# The closest stand-in for Apple's toolchain: clang with libc++ instead of
# libstdc++, the C++ tests (GoogleTest built from source against libc++).
libcxx=-stdlib=libc++
CC=clang CXX=clang++ "$root/tools/build.sh" "$root/build-libcxx" "${common[@]}" \
  -DKT_BUILD_BENCHMARKS=OFF -DKT_BUILD_OCTAVE=OFF -DKT_BUILD_PYTHON=OFF -DKT_SANITIZE= \
  -DCMAKE_CXX_FLAGS=$libcxx -DCMAKE_EXE_LINKER_FLAGS=$libcxx -DCMAKE_SHARED_LINKER_FLAGS=$libcxx \
  -DCMAKE_MODULE_LINKER_FLAGS=$libcxx
# Not its packages: a .deb built against libc++ is no package of ours; nor the
# cluster of namespaces, which the Release tree runs.
ctest --test-dir "$root/build-libcxx" --no-tests=error --output-on-failure -j "$jobs" -LE "package|cluster"

"$root/tools/build.sh" "$root/build-sanitize" "${common[@]}" -DKT_BUILD_BENCHMARKS=OFF \
  -DKT_BUILD_OCTAVE=OFF -DKT_BUILD_PYTHON=OFF -DKT_SANITIZE=address,undefined
ctest --test-dir "$root/build-sanitize" --no-tests=error --output-on-failure -j "$jobs"

# The concurrency test and the modules it loads, the thread team with the
# threaded trainers (on the native wait and on the portable one) and their
# teams shrinking and growing mid-run on every target, the
# trainers spanning processes (threads in the test), the wait itself, the
# threaded predictions, the parallel cross-validation, the cholesky
# factor's team and the conjugate-gradient trainer's products, set-up and runs (one
# target and many, computed and stored tiles), under ThreadSanitizer.
cmake -S "$root" -B "$root/build-tsan" "${common[@]}" -DKT_BUILD_BENCHMARKS=OFF \
  -DKT_BUILD_OCTAVE=OFF -DKT_BUILD_PYTHON=OFF -DKT_SANITIZE=thread >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target reliability_concurrent_tests team_tests \
  team_portable_wait_tests platform_tests cli_cv_tests fast_prediction_tests cholesky_tests \
  cholesky_loo_tests pcg_tests gateway_tests
ctest --test-dir "$root/build-tsan" --no-tests=error --output-on-failure -j "$jobs" \
  -R '^(PortableWait\.)?(ConcurrentCalls|Team|TeamRange|ThreadCount|ChunkScans|ThreadedTrainers|SpannedTrainers|ThreadedKrylov|EveryTarget/TeamResize|WaitWord|WaitPath|ThreadSlot)\.|^Threads\.|^Folds\.Scores|^EveryTarget/FastPrediction\.|^Targets/FastMatchesReference\.|^Targets/LooMatchesReference\.|^Loo(BruteForce|Reuse|Monitor)\.|^CholeskyLoo(Ridges|Gateway)\.|^Folds\.LeaveOneOut|^Cholesky(Targets|Ridges)\.|^Targets/Pcg(Product|SymmetricProduct|Run|StoredTiles)MatchesReference\.|^Targets/PcgTargetsMatchLoneFits\.|^EveryTarget/NystromFactorMatchesPlainLoops\.|^Pcg(Accuracy|Monitor|Targets|AcrossProcesses)\.'

# The fuzzers and what they call, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, each run for KT_FUZZ_SECONDS on the stored corpus.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Release \
  -DKT_BUILD_TESTS=ON -DKT_BUILD_BENCHMARKS=OFF -DKT_BUILD_OCTAVE=OFF -DKT_BUILD_PYTHON=OFF -DKT_FUZZ=ON \
  -DKT_SANITIZE=address,undefined >/dev/null
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz_mex_calls fuzz_cli_parsers
ctest --test-dir "$root/build-fuzz" --no-tests=error --output-on-failure -V -j 2 -R '^fuzz\.'
