#!/usr/bin/env bash
# check_versions.sh BUILD_DIR VERSION [PYTHON] [OCTAVE_CLI]
#
# Every place that shows the release shows VERSION, the CMake project's:
# pairfit --version, pairfit-mpi --version (when built), the m-file
# kernel_trainers_version beside the MEX files (read, and called in Octave
# when there is one) and the Python package's __version__ (when built).
# The text inside each MEX file is checked with its library form
# (tests/library_form).
set -euo pipefail
build=$1 version=$2 python=${3:-} octave_cli=${4:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # expect_line WHAT EXPECTED ACTUAL
  [ "$3" = "$2" ] || fail "$1 gave '$3', expected '$2'"
  echo "ok: $1 -> $3"
}

expect_line "pairfit --version" "pairfit $version" "$("$build/bin/pairfit" --version)"
if [ -x "$build/bin/pairfit-mpi" ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  expect_line "pairfit-mpi --version" "pairfit-mpi $version" "$("$build/bin/pairfit-mpi" --version)"
fi

mfile="$build/mex/octave/kernel_trainers_version.m"
expect_line "$mfile" "  v = '$version';" "$(grep "^  v = " "$mfile")"
if [ -n "$octave_cli" ]; then
  expect_line "kernel_trainers_version() in Octave" "$version" \
    "$("$octave_cli" --norc --no-history --no-gui --quiet \
        --eval "addpath('$build/mex/octave'); disp(kernel_trainers_version())")"
fi
if [ -n "$python" ]; then
  expect_line "kernel_trainers.__version__" "$version" \
    "$(PYTHONPATH="$build/python" "$python" -c 'import kernel_trainers; print(kernel_trainers.__version__)')"
fi
