#!/usr/bin/env bash
# missing_dependencies.sh CMAKE SOURCE_DIR CC CXX: configures the sources
# with one dependency hidden at a time (its CMake package disabled, its
# pkg-config file left out of the search path, or its program pointed
# elsewhere) and checks what the configure step says.
set -uo pipefail
cmake=$1 source=$2 cc=$3 cxx=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A pkg-config search path holding every .pc file but the one named.
pc_path_without() {
  local dir="$scratch/pc-without-$1"
  mkdir -p "$dir"
  local IFS=:
  for searched in $(pkg-config --variable pc_path pkg-config); do
    for pc in "$searched"/*.pc; do
      [ -e "$pc" ] && [ "$(basename "$pc")" != "$1.pc" ] && ln -sf "$pc" "$dir/"
    done
  done
  echo "$dir"
}

failures=0
case_number=0
# expect fails|skips PACKAGE [env VAR=VALUE ...] -- [cmake options...]
expect() {
  local outcome=$1 package=$2
  shift 2
  local environment=()
  while [ "$1" != -- ]; do environment+=("$1"); shift; done
  shift
  case_number=$((case_number + 1))
  local tree="$scratch/tree-$case_number"
  env "${environment[@]}" "$cmake" -S "$source" -B "$tree" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$scratch/out" 2>"$scratch/err"
  local status=$?
  local what="[${environment[*]} $*]"
  if [ "$outcome" = fails ]; then
    if [ "$status" = 0 ]; then
      echo "FAIL $what: the configure step succeeded"; failures=$((failures + 1))
    elif [ "$(grep -c "Debian package $package needed: " "$scratch/err")" != 1 ]; then
      echo "FAIL $what: no single line naming $package:"; cat "$scratch/err"; failures=$((failures + 1))
    else
      echo "ok   $what: $(grep "Debian package" "$scratch/err" | sed 's/^ *//')"
    fi
  else
    if [ "$status" != 0 ]; then
      echo "FAIL $what: the configure step failed:"; cat "$scratch/err"; failures=$((failures + 1))
    elif [ "$(grep -c "^-- Skipping .*(Debian package $package)$" "$scratch/out")" != 1 ]; then
      echo "FAIL $what: no single notice naming $package"; cat "$scratch/out"; failures=$((failures + 1))
    else
      echo "ok   $what: $(grep "^-- Skipping" "$scratch/out")"
    fi
  fi
  rm -rf "$tree"
}

expect fails libhwy-dev PKG_CONFIG_LIBDIR="$(pc_path_without libhwy)" -- -DCMAKE_DISABLE_FIND_PACKAGE_hwy=TRUE
expect fails libgtest-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE
expect fails libmpfr-dev PKG_CONFIG_LIBDIR="$(pc_path_without mpfr)" --
expect fails libgmp-dev PKG_CONFIG_LIBDIR="$(pc_path_without gmp)" --
expect skips libbenchmark-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE
expect fails libbenchmark-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE -DKT_BUILD_BENCHMARKS=ON
expect skips liboctave-dev -- -DKT_MKOCTFILE=/nonexistent/mkoctfile
expect fails liboctave-dev -- -DKT_MKOCTFILE=/nonexistent/mkoctfile -DKT_BUILD_OCTAVE=ON
expect skips octave -- -DKT_OCTAVE_CLI=/nonexistent/octave-cli
expect skips libopenmpi-dev -- -DCMAKE_DISABLE_FIND_PACKAGE_MPI=TRUE
# Without the tests, neither GoogleTest nor MPFR is looked for.
expect skips libbenchmark-dev PKG_CONFIG_LIBDIR="$(pc_path_without mpfr)" -- \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE -DKT_BUILD_TESTS=OFF
[ "$failures" = 0 ]
