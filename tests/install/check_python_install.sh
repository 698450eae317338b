#!/usr/bin/env bash
# check_python_install.sh SOURCE_DIR VERSION PYTHON BUILD_PYTHON_DIR
#
# The README's Python install, run exactly as it stands: the indented block
# after the line "<!-- tests/install/check_python_install.sh runs this block -->"
# in README.md, run by bash from the root of a scratch copy of the source
# tree, without the network (PIP_NO_INDEX) and without PYTHONPATH.  Then the
# virtual environment it made imports kernel_trainers VERSION from itself,
# and a cholesky_fit and an estimator's fit there give the bits of the
# build tree's package (BUILD_PYTHON_DIR, run by PYTHON).
set -euo pipefail
source=$1 version=$2 python=$3 build_python=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset PYTHONPATH
# A fresh machine has no pip configuration: this one's is not read.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1 PIP_CONFIG_FILE=/dev/null

marker='<!-- tests/install/check_python_install.sh runs this block -->'
block=$(awk -v marker="$marker" '
  $0 == marker { found = 1; next }
  found && /^    / { sub(/^    /, ""); print; started = 1; next }
  found && started { exit }
  found && !/^$/ { exit }' "$source/README.md")
[ -n "$block" ] || fail "README.md has no indented block after '$marker'"
printf 'The README'"'"'s block:\n%s\n' "$block"

mkdir "$scratch/source"
tar -C "$source" --exclude=./.git --exclude='./build' --exclude='./build-*' \
  --exclude=./python/build --exclude='*.egg-info' --exclude=__pycache__ --exclude=./.venv -cf - . |
  tar -C "$scratch/source" -xf -
(cd "$scratch/source" && bash -euo pipefail -c "$block") || fail "the README's block failed"

venv_python=$(find "$scratch/source" -mindepth 3 -maxdepth 3 -path '*/bin/python' | head -n 1)
[ -n "$venv_python" ] || fail "the README's block made no virtual environment in the repository's root"
probe='
import os, sys
import numpy as np
import kernel_trainers as kt
from kernel_trainers import KernelMachineRegressor
print(os.path.realpath(kt.__file__), kt.__version__)
rng = np.random.default_rng(7)
X = rng.standard_normal((60, 3))
y = np.sin(X[:, 0]) + 0.1 * X[:, 1]
r = kt.cholesky_fit(X, y, 0.5, 0.1, 0.0, float("inf"))
f = KernelMachineRegressor(trainer="maxgain", kernel_scale=0.5, ridge=0.1).fit(X, y).predict(X)
print(np.concatenate([r.alpha, [r.bias], f]).tobytes().hex())
'
installed=$("$venv_python" -c "$probe")
built=$(PYTHONPATH=$build_python "$python" -c "$probe")
where=$(head -n 1 <<<"$installed")
venv=$(cd "$(dirname "$venv_python")/.." && pwd -P)
case $where in
  "$venv"/*" $version") ;;
  *) fail "the virtual environment imports kernel_trainers as '$where', not version $version from $venv" ;;
esac
[ "$(tail -n 1 <<<"$installed")" = "$(tail -n 1 <<<"$built")" ] ||
  fail "the installed package's fits differ from the build tree's"
echo "ok: the README's block installs kernel_trainers $version into $(basename "$venv"), with the build tree's bits"
