#!/usr/bin/env bash
# tools/check_format.sh [--fix]: holds the product's C++ (everything but the
# tests) to .clang-format, as clang-format --dry-run -Werror; with --fix it
# rewrites the files instead.  Tables laid out by hand sit between
# "// clang-format off" and "// clang-format on".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
folders=(benchmarks cli core io mex mexhost mpfr_reference mpi platform python/src tools trainers)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]}" | grep -E '\.(h|cpp)$')
else
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
  echo "${#files[@]} files as .clang-format lays them out"
fi
