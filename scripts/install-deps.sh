#!/usr/bin/env bash
# Installs, with apt-get, what the build and the tests need and this
# machine lacks; with package names as arguments, only those (the package
# check names what it needs). Without root it only names what is missing.
# The 32-bit Windows build runs under 32-bit Wine, a package of the i386
# architecture, which dpkg is told about first. qemu-system-x86,
# busybox-static, cpio and kmod (modinfo) are the driver tests'
# (tests/drivers), for their guest; debhelper builds the Debian package
# from debian/.
#
# A package counts as installed once dpkg has configured it, its triggers
# still pending or awaited included (another install may leave man-db so
# for a while). apt-get waits for another apt or dpkg, such as the
# unattended upgrades of a fresh machine's first boot, up to lock_wait
# seconds.
set -euo pipefail

lock_wait=600

packages=(
  cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 tmux clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine32:i386
  dpkg-dev debhelper devscripts man-db lintian locales unzip strace
  qemu-system-x86 busybox-static cpio kmod
)
if [ $# -gt 0 ]; then
  packages=("$@")
fi

installed() {
  case "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" in
    installed | triggers-pending | triggers-awaited) return 0 ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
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
# waiting COMMAND...: the command, run again while it fails because another
# holds a lock of apt or dpkg, up to lock_wait seconds in all. apt-get
# install waits for dpkg's lock itself (DPkg::Lock::Timeout); this covers
# the lists' lock of apt-get update and dpkg, which does not wait.
waiting() {
  local waited=0 err
  err="$(mktemp)"
  until "$@" 2>"$err"; do
    if ! grep -qi 'lock' "$err" || [ "$waited" -ge "$lock_wait" ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    echo "waiting for another apt or dpkg: $(grep -i -m1 lock "$err")"
    sleep 5
    waited=$((waited + 5))
  done
  cat "$err" >&2
  rm -f "$err"
}
apt_get() {
  waiting apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@"
}

add_i386() {
  dpkg --add-architecture i386
}
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  waiting add_i386
fi
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
