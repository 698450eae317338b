#!/usr/bin/env bash
# check_cmake_install.sh CMAKE BUILD_DIR VERSION OCTAVE_SUBDIR [OCTAVE_CLI]
#
# cmake --install of the build tree into a scratch prefix, then the checks
# of check_installed_copy.sh on what landed there.
set -euo pipefail
cmake=$1 build=$2 version=$3 octave_subdir=$4 octave_cli=${5:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for doc in README.md CHANGELOG.md COPYING docs/cli.md; do
  [ -f "$prefix/share/doc/kernel-trainers/$doc" ] || { echo "FAIL: $doc not installed" >&2; exit 1; }
done
"$(dirname "$0")/check_installed_copy.sh" "$prefix" "$octave_subdir" "$build" "$version" "$octave_cli"
