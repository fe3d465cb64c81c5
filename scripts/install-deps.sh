#!/usr/bin/env bash
# Installs, with apt-get, what the build and the tests need and this
# machine lacks. Without root it only names what is missing. The 32-bit
# Windows build runs under 32-bit Wine, a package of the i386 architecture,
# which dpkg is told about first. qemu-system-x86, busybox-static, cpio and
# kmod (modinfo) are the driver tests' (tests/drivers), for their guest.
set -euo pipefail

packages=(
  cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 tmux clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine32:i386
  dpkg-dev devscripts man-db lintian locales unzip strace
  qemu-system-x86 busybox-static cpio kmod
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
