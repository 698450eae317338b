#!/usr/bin/env bash
# tools/install_dependencies.sh [--demo | --python]
#
# Installs the Debian packages that the demo, the Python package or the
# tests need, running apt-get only when something is missing; needs root
# (or sudo).  With --demo: what tools/demo.sh builds and runs (the
# compiler, CMake, Highway, Octave with its headers, and gnuplot,
# Ghostscript and a font for the plot).  With --python: the demo's list
# and what the README's Python install builds and imports.  Without an
# argument: everything tools/test.sh builds and runs, which includes both.
set -euo pipefail

demo_packages=(
  build-essential cmake libhwy-dev
  octave liboctave-dev
  gnuplot-nox ghostscript fonts-freefont-otf fontconfig
)
python_packages=(
  python3 python3-dev pybind11-dev python3-numpy python3-sklearn
  python3-setuptools python3-wheel python3-venv
)
test_packages=(
  pkg-config binutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmpfr-dev libgmp-dev
  liblinear-tools
  clang libclang-rt-14-dev clang-format valgrind
  python3-pybind11 python3-pandas python3-matplotlib python3-pytest python3-pip
  python3-scipy libopenblas0-pthread
  libopenmpi-dev openmpi-bin nftables iproute2
  g++-aarch64-linux-gnu qemu-user-static libc++-14-dev libc++abi-14-dev
  g++-mingw-w64-x86-64-posix wine64
)

case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  --python) packages=("${demo_packages[@]}" "${python_packages[@]}") ;;
  "") packages=("${demo_packages[@]}" "${python_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: tools/install_dependencies.sh [--demo | --python]" >&2
    exit 2
    ;;
esac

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
