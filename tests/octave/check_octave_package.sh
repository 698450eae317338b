#!/usr/bin/env bash
# check_octave_package.sh OCTAVE_CLI MEX_DIR SCRATCH
# Makes the Octave package with tools/make_octave_package.sh, installs it into
# a package prefix under SCRATCH (HOME there too, so that nothing outside
# SCRATCH changes), loads it, runs "pkg test kernel-trainers", and compares
# the package's functions bit for bit with the CMake build's MEX files in
# MEX_DIR on the problems of package_outputs.m.
set -euo pipefail
octave=$1
mex_dir=$2
scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/work"
export HOME=$scratch/home
# pkg install runs make with this many jobs.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-4}
unset KT_THREADS

archive=$("$root/tools/make_octave_package.sh" "$scratch")
packages=$scratch/packages
run_octave() {
  (cd "$scratch/work" &&
   "$octave" --norc --no-history --no-gui --quiet --eval \
     "pkg prefix '$packages' '$packages'; pkg local_list '$scratch/local_list'; pkg global_list '$scratch/global_list'; $1")
}
fail() {
  echo "FAILED: $1" >&2
  [[ $# -gt 1 ]] && cat "$2" >&2
  exit 1
}

run_octave "pkg install -local '$archive'" > "$scratch/install.log" 2>&1 ||
  fail "pkg install $archive" "$scratch/install.log"
echo "installed $archive"
ls "$packages"/kernel-trainers-*/*/*.mex > /dev/null 2>&1 || fail "no MEX file under $packages" "$scratch/install.log"

run_octave "pkg load kernel-trainers; pkg test kernel-trainers" > "$scratch/test.log" 2>&1 ||
  fail "pkg test kernel-trainers" "$scratch/test.log"
passed=$(sed -n 's/^ *PASS *\([0-9][0-9]*\)$/\1/p' "$scratch/test.log")
failed=$(sed -n 's/^ *FAIL *\([0-9][0-9]*\)$/\1/p' "$scratch/test.log")
[[ -n $passed && $passed -gt 0 && $failed == 0 ]] || fail "pkg test kernel-trainers" "$scratch/test.log"
echo "pkg test kernel-trainers: $passed passed, $failed failed"

run_octave "pkg load kernel-trainers; addpath('$here'); package_outputs('$scratch/package_bits.txt', '$packages')" ||
  fail "the package's outputs"
(cd "$scratch/work" &&
 "$octave" --norc --no-history --no-gui --quiet --eval \
   "addpath('$mex_dir'); addpath('$here'); package_outputs('$scratch/build_bits.txt', '$mex_dir')") ||
  fail "the CMake build's outputs"
cmp -s "$scratch/package_bits.txt" "$scratch/build_bits.txt" ||
  fail "the package's bits differ from the CMake build's" \
       <(diff "$scratch/package_bits.txt" "$scratch/build_bits.txt" | cut -c1-200)
echo "the package gives the CMake build's bits: $(wc -l < "$scratch/build_bits.txt") result lines compared"
