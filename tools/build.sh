#!/usr/bin/env bash
# tools/build.sh BUILD_DIR [cmake options...]: configures and builds one tree.
set -euo pipefail
build_dir=$1
shift
cmake -S "$(dirname "$0")/.." -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
