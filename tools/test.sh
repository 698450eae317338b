#!/usr/bin/env bash
# Sets up everything, then builds and runs every test: the Release tree
# (C++ tests, library form, Octave suite, Python tests, memcheck run, long Octave
# session), a tree under AddressSanitizer and UndefinedBehaviorSanitizer
# (C++ tests through our own host), the concurrency test under
# ThreadSanitizer, and the fuzzers (clang) for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_dependencies.sh"

"$root/tools/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

"$root/tools/build.sh" "$root/build-sanitize" -DKT_BUILD_OCTAVE=OFF -DKT_SANITIZE=address,undefined
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$(nproc)"

# The concurrency test and the modules it loads, the thread team with the
# threaded trainers, and the parallel cross-validation, under ThreadSanitizer.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_OCTAVE=OFF \
  -DKT_SANITIZE=thread >/dev/null
cmake --build "$root/build-tsan" -j "$(nproc)" --target reliability_concurrent_tests team_tests \
  cli_cv_tests
ctest --test-dir "$root/build-tsan" --output-on-failure --no-tests=error -j "$(nproc)" \
  -R '^(ConcurrentCalls|Team|TeamRange|ThreadCount|ChunkScans|ThreadedTrainers|ThreadedKrylov)\.|^Folds\.Scores'

# The fuzzers and what they call, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, each run for KT_FUZZ_SECONDS on the stored corpus.
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Release \
  -DKT_BUILD_OCTAVE=OFF -DKT_FUZZ=ON -DKT_SANITIZE=address,undefined >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target fuzz_mex_calls fuzz_cli_parsers
ctest --test-dir "$root/build-fuzz" --output-on-failure -V -j 2 -R '^fuzz\.'
