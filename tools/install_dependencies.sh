#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Runs apt-get only when something is missing; needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmpfr-dev libgmp-dev libhwy-dev
  octave liboctave-dev gnuplot-nox ghostscript fonts-freefont-otf fontconfig
  liblinear-tools
  clang libclang-rt-14-dev valgrind
  python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-sklearn
  python3-pandas python3-matplotlib python3-pytest python3-pip python3-setuptools
  python3-wheel python3-venv python3-scipy libopenblas0-pthread
  libopenmpi-dev openmpi-bin nftables iproute2
  g++-aarch64-linux-gnu qemu-user-static libc++-14-dev libc++abi-14-dev
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
