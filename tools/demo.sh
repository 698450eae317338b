#!/usr/bin/env bash
# Sets up everything, builds the Octave MEX files and trains on a noisy sinc curve.
#
# The demo builds in build/ and gives every option it relies on, so that it
# neither takes nor leaves settings for the test command, which has trees of
# its own.  KT_CONFIGURE_ONLY=1 stops after the configure step and prints
# the tree (tools/check_build_trees.sh uses it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build"
options=(-DKT_BUILD_TESTS=OFF -DKT_BUILD_BENCHMARKS=OFF -DKT_BUILD_OCTAVE=ON -DKT_BUILD_PYTHON=OFF
  -DKT_SANITIZE= -DKT_FUZZ=OFF)
if [ "${KT_CONFIGURE_ONLY:-0}" = 1 ]; then
  cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
  echo "demo tree: $tree"
  exit 0
fi
"$root/tools/install_dependencies.sh"
"$root/tools/build.sh" "$tree" "${options[@]}"
cd "$root/examples"
octave-cli --norc --no-history --no-gui --quiet --eval "addpath('$tree/mex/octave'); demo_sinc"
octave-cli --norc --no-history --no-gui --quiet --eval "addpath('$tree/mex/octave'); png_file='$tree/fit_sinc_plot.png'; fit_sinc_plot"
