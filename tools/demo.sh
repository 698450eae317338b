#!/usr/bin/env bash
# Installs what it needs, builds the Octave MEX files and pairfit, and
# trains all five trainers on a noisy sinc curve: in Octave, with a plot of
# the fits, and with pairfit on the same points written as a CSV file.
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
"$root/tools/install_dependencies.sh" --demo
"$root/tools/build.sh" "$tree" "${options[@]}"
# gnuplot, which draws the plot, warns that it cannot convert the degree
# sign when the locale's characters are not UTF-8 (the C locale of a fresh
# machine); C.UTF-8 is always there on Debian.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
cd "$root/examples"
octave=(octave-cli --norc --no-history --no-gui --quiet --eval)
"${octave[@]}" "addpath('$tree/mex/octave'); demo_sinc"
"${octave[@]}" "addpath('$tree/mex/octave'); png_file='$tree/fit_sinc_plot.png'; fit_sinc_plot"
"${octave[@]}" "[x, y] = noisy_sinc(400); dlmwrite('$tree/sinc.csv', [x(:), y], 'precision', '%.17g')"

# The same points through the command line, as the README shows it.
cd "$root"
echo "pairfit on build/sinc.csv"
build/bin/pairfit train --kernel-scale 2 --ridge 0.05 build/sinc.csv build/sinc.model
build/bin/pairfit predict build/sinc.model build/sinc.csv build/sinc.predictions
