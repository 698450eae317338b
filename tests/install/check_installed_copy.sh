#!/usr/bin/env bash
# check_installed_copy.sh PREFIX OCTAVE_SUBDIR BUILD_DIR VERSION [OCTAVE_CLI]
#
# Checks an installed copy under PREFIX (a cmake --install prefix, or the
# usr/ of an unpacked .deb) against the build tree BUILD_DIR it came from:
# the programs answer --version with VERSION, the installed pairfit trains a
# small problem to the bits of the build tree's, the Octave folder
# PREFIX/OCTAVE_SUBDIR holds the MEX files, their m-files and the version
# m-file, the MEX files load from there after a plain addpath and give the
# build tree's bits, and no test-only file was installed.
set -euo pipefail
prefix=$1 octave_subdir=$2 build=$3 version=$4 octave_cli=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expect_line() {  # expect_line WHAT EXPECTED ACTUAL
  [ "$3" = "$2" ] || fail "$1 printed '$3', expected '$2'"
  echo "ok: $1 -> $3"
}

expect_line "installed pairfit --version" "pairfit $version" "$("$prefix/bin/pairfit" --version)"
if [ -x "$build/bin/pairfit-mpi" ]; then
  [ -x "$prefix/bin/pairfit-mpi" ] || fail "pairfit-mpi is built but not installed"
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  expect_line "installed pairfit-mpi --version" "pairfit-mpi $version" \
    "$("$prefix/bin/pairfit-mpi" --version)"
fi

# A small problem; the installed pairfit must write the build tree's model.
awk 'BEGIN { for (j = 0; j < 60; ++j)
               printf "%.6f,%.6f,%.6f\n", (j * 3 % 11) / 8 - 0.5, (j * 5 % 7) / 4 - 0.75, (j * 5 % 13) / 4 - 1.5 }' \
  >"$scratch/data.csv"
for trainer in maxviol maxgain krylov cholesky pcg; do
  for side in build installed; do
    program="$build/bin/pairfit"
    [ "$side" = installed ] && program="$prefix/bin/pairfit"
    "$program" train --trainer "$trainer" --kernel-scale 0.5 --ridge 0.1 --tol 1e-6 --quiet \
      "$scratch/data.csv" "$scratch/$side.$trainer.model" >/dev/null
  done
  cmp "$scratch/build.$trainer.model" "$scratch/installed.$trainer.model" ||
    fail "the installed pairfit's $trainer model differs from the build tree's"
  echo "ok: installed pairfit train --trainer $trainer gives the build tree's model"
done

# Nothing test-only: no host-layer MEX build, no test program.
test_only=$(find "$prefix" \( -path '*/mex/host*' -o -name '*.so' -o -name '*_tests' \) -print)
[ -z "$test_only" ] || fail "test-only files installed: $test_only"

octave_dir="$prefix/$octave_subdir"
if [ ! -d "$build/mex/octave" ] || ! ls "$build"/mex/octave/*.mex >/dev/null 2>&1; then
  echo "skipped: the Octave MEX files are not built"
  exit 0
fi
for file in pairfit_maxviol.mex pairfit_maxgain.mex krylov_fit.mex cholesky_fit.mex cholesky_loo.mex \
            pcg_fit.mex kernel_predict.mex pairfit_maxviol.m pairfit_maxgain.m krylov_fit.m \
            cholesky_fit.m cholesky_loo.m pcg_fit.m kernel_predict.m kernel_cv.m \
            kernel_trainers_version.m; do
  [ -f "$octave_dir/$file" ] || fail "$octave_dir/$file is not installed"
done
for mex in "$octave_dir"/*.mex; do
  strings "$mex" | grep -x "kernel-trainers version $version" >/dev/null ||
    fail "$mex does not carry 'kernel-trainers version $version'"
done
echo "ok: $octave_dir holds the MEX files, their m-files and kernel_trainers_version.m"
if [ -z "$octave_cli" ]; then
  echo "skipped: no octave-cli to load the installed MEX files"
  exit 0
fi
results() {  # results MEXDIR OUT: every line but the timings
  "$octave_cli" --norc --no-history --no-gui --quiet \
    --eval "addpath('$here'); mex_results('$1')" | grep -v '^Elapsed time is' >"$2"
}
results "$octave_dir" "$scratch/installed.txt"
results "$build/mex/octave" "$scratch/build.txt"
for name in pairfit_maxviol pairfit_maxgain krylov_fit cholesky_fit cholesky_loo pcg_fit \
            kernel_predict kernel_cv kernel_trainers_version; do
  found=$(awk -v n="$name" '$1 == n { print $2 }' "$scratch/installed.txt")
  case "$found" in
    "$octave_dir"/"$name".*) ;;
    *) fail "Octave found $name at '$found', not in $octave_dir" ;;
  esac
done
expect_line "installed kernel_trainers_version()" "version $version" \
  "$(grep '^version ' "$scratch/installed.txt")"
diff <(grep -v "$octave_dir" "$scratch/installed.txt") \
     <(grep -v "$build/mex/octave" "$scratch/build.txt") ||
  fail "the installed MEX files' results differ from the build tree's"
echo "ok: the installed MEX files load after addpath and give the build tree's bits"
