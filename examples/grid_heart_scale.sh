#!/usr/bin/env bash
# A 10-fold cross-validation grid over kernel_scale and ridge on LIBSVM's
# example data heart_scale (270 patterns, 13 features, +1/-1 labels), which
# Debian's liblinear-tools ships; prints the table and the best pair and
# saves the heat map.
#
#   examples/grid_heart_scale.sh [PLOT.png]     (default: grid_heart_scale.png)
#
# PAIRFIT names the program (default build/bin/pairfit); THREADS the threads
# (default all: every CPU this process may use).  The scores do not depend
# on the number of threads.
set -euo pipefail
pairfit=${PAIRFIT:-build/bin/pairfit}
plot=${1:-grid_heart_scale.png}
examples=/usr/share/doc/liblinear-tools/examples
data=$examples/heart_scale
if [ ! -e "$data" ] && [ -e "$data.gz" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  gunzip -c "$data.gz" >"$scratch/heart_scale"
  data=$scratch/heart_scale
fi
[ -e "$data" ] || { echo "no $data: install liblinear-tools" >&2; exit 1; }

"$pairfit" grid --trainer maxgain --folds 10 --threads "${THREADS:-all}" \
  --kernel-scale '2^-12:2^2:1' --ridge '2^-8:2^6:1' --plot "$plot" "$data"
