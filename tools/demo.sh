#!/usr/bin/env bash
# Sets up everything, builds the Octave MEX files and trains on a noisy sinc curve.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_dependencies.sh"
"$root/tools/build.sh" "$root/build" -DKT_BUILD_TESTS=OFF
cd "$root/examples"
octave-cli --norc --no-history --no-gui --quiet --eval "addpath('$root/build/mex/octave'); demo_sinc"
octave-cli --norc --no-history --no-gui --quiet --eval "addpath('$root/build/mex/octave'); png_file='$root/build/fit_sinc_plot.png'; fit_sinc_plot"
