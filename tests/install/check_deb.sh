#!/usr/bin/env bash
# check_deb.sh CPACK BUILD_DIR VERSION OCTAVE_SUBDIR LIBRARY_FORM_SCRIPT CMAKE [OCTAVE_CLI]
#
# cpack -G DEB from the build tree into a scratch folder, then: the file is
# kernel-trainers_VERSION_ARCH.deb; its fields name the package, the
# version and the dependencies; apt would install it here (a simulation,
# which changes nothing); and its contents, unpacked with dpkg-deb -x in a
# scratch root, pass check_installed_copy.sh and the MEX files' library-form
# check after cpack stripped them.
set -euo pipefail
cpack=$1 build=$2 version=$3 octave_subdir=$4 library_form=$5 cmake=$6 octave_cli=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
deb="$scratch/out/kernel-trainers_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack wrote $(ls "$scratch/out"), not $(basename "$deb")"
echo "ok: cpack -G DEB wrote $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kernel-trainers ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
depends=$(field Depends)
expected=(libc6 libstdc++6)
[ -x "$build/bin/pairfit-mpi" ] && expected+=(libopenmpi3 openmpi-bin)
for package in "${expected[@]}"; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done
[ "$(field Recommends)" = octave ] || fail "Recommends: $(field Recommends), expected octave"
echo "ok: Depends: $depends; Recommends: octave"

# apt resolves the dependencies against this machine's packages and lists
# the install it would make; -s (simulate) changes nothing.
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" 2>&1 | grep -q "^Inst kernel-trainers ($version " ||
    fail "apt-get install -s $deb: $(apt-get install -s "$deb" 2>&1 | tail -5)"
  echo "ok: apt-get install -s would install it"
fi

dpkg-deb -x "$deb" "$scratch/root"
for mex in "$scratch/root/usr/$octave_subdir"/*.mex; do
  [ -f "$mex" ] || continue
  "$cmake" -DMODULE="$mex" -DVERSION="$version" -P "$library_form" >/dev/null ||
    fail "library form of $mex"
done
[ -f "$scratch/root/usr/share/doc/kernel-trainers/copyright" ] || fail "no copyright file"
"$here/check_installed_copy.sh" "$scratch/root/usr" "$octave_subdir" "$build" "$version" "$octave_cli"
