#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Tarnok needs; with --run only
# those that building and running the flash writer needs (./run-flash-writer).
# Safe to run again: apt is asked only when a package is missing. Runs as root (CI) or
# through sudo.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make binutils python3
  # the install stage: a program built against the installed package with pkg-config
  pkgconf
  # test suites and benchmarks (googletest: the sources, for the -m32 build)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Linux i386: -m32 compilers, and qemu-i386 to run the 32-bit programs
  g++-multilib qemu-user
  # Windows: the mingw-w64 cross compilers with POSIX threads, and wine64 to run the
  # x86-64 DLL (never wine32: it does not run here and takes over /usr/bin/wine)
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine
  # the flash writer (Qt 6 Widgets and Qt Test) and its display-less runs
  qt6-base-dev xvfb xauth fonts-dejavu-core
)
if [ "${1:-}" = --run ]; then
  packages=(cmake g++ make python3 qt6-base-dev xvfb xauth fonts-dejavu-core)
fi

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing ${missing[*]}; run this as root or install sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -y
     -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
# No recommended packages: wine64 would bring wine32, which cannot be installed here.
"${apt[@]}" install --no-install-recommends "${missing[@]}"
