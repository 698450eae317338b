#!/usr/bin/env bash
# tools/make_octave_package.sh DIR: writes DIR/kernel-trainers-VERSION.tar.gz,
# the Octave package of the MEX files, for
#   pkg install kernel-trainers-VERSION.tar.gz
#   pkg load kernel-trainers
#   pkg test kernel-trainers
# VERSION is the CMake project's (project(kernel_trainers VERSION ...) in the
# root CMakeLists.txt).  The package holds DESCRIPTION, INDEX and COPYING;
# src/ with the MEX files' sources, their help texts and
# packaging/octave/Makefile, which pkg runs; inst/ with kernel_cv.m,
# kernel_trainers_version.m and the tests in inst/test/ that "pkg test" runs.  The same tree gives the same
# archive, byte for byte.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
out_dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
packaging=$root/packaging/octave

version=$(sed -n 's/^[[:space:]]*project([[:space:]]*kernel_trainers[[:space:]][[:space:]]*VERSION[[:space:]][[:space:]]*\([0-9][0-9.]*\).*/\1/p' \
          "$root/CMakeLists.txt")
if [[ -z $version ]]; then
  echo "$0: no project(kernel_trainers VERSION x.y.z ...) in $root/CMakeLists.txt" >&2
  exit 1
fi

# The date and the archive's timestamps: SOURCE_DATE_EPOCH, else the last
# commit's, so that the archive depends on the tree alone.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
date=$(date -u -d "@$epoch" +%Y-%m-%d)

name=kernel-trainers-$version
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
pkg=$staging/$name
mkdir -p "$pkg/src" "$pkg/inst/test"

sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@DATE@/$date/g" "$packaging/DESCRIPTION.in" > "$pkg/DESCRIPTION"
cp "$packaging/INDEX" "$pkg/INDEX"
cp "$root/COPYING" "$pkg/COPYING"

# src/: the sources of the MEX files, with their headers, and the build.
# The table of trainers by name, and cholesky_fit's entries beyond one
# training (many targets, many ridges, leave-one-out over both), are for the
# programs, not the MEX files.
for folder in core platform mex trainers; do
  [[ -d $root/$folder ]] || continue
  (cd "$root" && find "$folder" -type f \( -name '*.cpp' -o -name '*.h' \) ! -name 'trainer_table.*' \
     ! -name 'cholesky_runs.*' -print0 |
     xargs -0 cp --parents -t "$pkg/src")
done
cp "$root/mex/mex_exports.map" "$packaging/Makefile" "$pkg/src/"
version_header=$root/core/version/project_version.h.in
if [[ -f $version_header ]]; then
  sed "s/@PROJECT_VERSION@/$version/g" "$version_header" > "$pkg/src/core/version/project_version.h"
fi

# Every source copied must be built, or the package's MEX files would not be
# the CMake build's: a source new to the tree needs its line in the Makefile.
built=$(make -s --no-print-directory -C "$pkg/src" list-sources | sort)
copied=$(cd "$pkg/src" && find . -name '*.cpp' | sed 's|^\./||' | sort)
if [[ $built != "$copied" ]]; then
  echo "$0: packaging/octave/Makefile does not build exactly the copied sources:" >&2
  diff <(echo "$built") <(echo "$copied") | sed -n 's/^[<>] /  /p' >&2
  exit 1
fi

# The MEX files' help texts, which the Makefile puts beside the MEX files.
mkdir -p "$pkg/src/help"
for mex_name in pairfit_maxviol pairfit_maxgain krylov_fit cholesky_fit cholesky_loo pcg_fit kernel_predict; do
  cp "$root/help/$mex_name.m" "$pkg/src/help/"
done

# inst/: the functions in m-files, the version function, and the tests.
cp "$root/help/kernel_cv.m" "$pkg/inst/"
version_template=$root/help/kernel_trainers_version.m.in
if [[ -f $version_template ]]; then
  sed "s/@PROJECT_VERSION@/$version/g" "$version_template" > "$pkg/inst/kernel_trainers_version.m"
  printf 'Version\n kernel_trainers_version\n' >> "$pkg/INDEX"
  cp "$packaging/test_version.m" "$pkg/inst/test/"
fi
cp "$packaging"/test/*.m "$pkg/inst/test/"

mkdir -p "$out_dir"
archive=$out_dir/$name.tar.gz
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
    --mode='u+rwX,go+rX,go-w' -C "$staging" -cf - "$name" | gzip -n -9 > "$archive.partial"
mv "$archive.partial" "$archive"
echo "$archive"
