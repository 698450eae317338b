#!/usr/bin/env bash
# check_wheel.sh PYTHON SOURCE_DIR VERSION [OCTAVE_CLI OCTAVE_MEX_DIR]
#
# The Python wheel as a user makes it: in a scratch copy of the source tree
# (so that pip's build leaves the real one alone), without the network,
# `PYTHON -m pip wheel --no-build-isolation --no-deps ./python` (without
# --no-deps pip wants a wheel file of numpy as well, from the network, even
# where Debian's numpy is installed); then the wheel
# installed into a fresh virtual environment (--system-site-packages, for
# numpy and scikit-learn), its metadata and __version__ checked against
# VERSION, and the Python tests run against that installed copy, from a
# folder that holds nothing else to import.  With OCTAVE_CLI, the tests
# hold its bits against the MEX files in OCTAVE_MEX_DIR as well.
set -euo pipefail
python=$1 source=$2 version=$3 octave_cli=${4:-} mex_dir=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset PYTHONPATH
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

mkdir "$scratch/source"
tar -C "$source" --exclude=./.git --exclude='./build' --exclude='./build-*' \
  --exclude=./python/build --exclude='*.egg-info' --exclude=__pycache__ --exclude=./.venv -cf - . |
  tar -C "$scratch/source" -xf -
(cd "$scratch/source" && "$python" -m pip wheel --no-build-isolation --no-deps -q -w "$scratch/dist" ./python)
wheel=$(ls "$scratch"/dist/kernel_trainers-"$version"-*.whl 2>/dev/null || true)
[ -n "$wheel" ] || fail "no kernel_trainers-$version wheel in: $(ls "$scratch/dist")"
echo "ok: pip wheel wrote $(basename "$wheel")"

"$python" -m venv --system-site-packages "$scratch/venv"
venv_python="$scratch/venv/bin/python"
"$venv_python" -m pip install -q "$wheel"
"$venv_python" - "$scratch/venv" "$version" <<'PY'
import importlib.metadata
import os
import sys

import kernel_trainers

venv, version = sys.argv[1:]
where = os.path.realpath(kernel_trainers.__file__)
core = os.path.realpath(kernel_trainers._core.__file__)
assert where.startswith(os.path.realpath(venv) + os.sep), f"kernel_trainers imported from {where}"
assert core.startswith(os.path.realpath(venv) + os.sep), f"kernel_trainers._core imported from {core}"
assert kernel_trainers.__version__ == version, kernel_trainers.__version__
meta = importlib.metadata.metadata("kernel_trainers")
assert meta["Version"] == version, meta["Version"]
assert meta["License"] == "BSD-3-Clause", meta["License"]
assert "License :: OSI Approved :: BSD License" in meta.get_all("Classifier"), meta.get_all("Classifier")
assert meta["Requires-Python"] == ">=3.9", meta["Requires-Python"]
assert "numpy" in meta.get_all("Requires-Dist"), meta.get_all("Requires-Dist")
files = [str(f) for f in importlib.metadata.files("kernel_trainers")]
assert any(f.endswith(".dist-info/COPYING") for f in files), files
print(f"ok: the venv imports kernel_trainers {version} from {os.path.dirname(where)}, "
      "with its licence, classifiers and requirements")
PY

mkdir "$scratch/tests"
cp "$source"/python/tests/test_*.py "$source"/tests/support/memory_sizes.csv "$scratch/tests/"
if [ -n "$octave_cli" ]; then
  export KT_OCTAVE_CLI="$octave_cli" KT_OCTAVE_MEX_DIR="$mex_dir"
fi
(cd "$scratch/tests" && "$venv_python" -m pytest -q -p no:cacheprovider .)
echo "ok: the Python tests pass against the installed wheel"
