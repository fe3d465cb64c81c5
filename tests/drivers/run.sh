#!/usr/bin/env bash
# The updater on the kernel's own serial drivers: a small QEMU guest boots
# Debian's kernel with a 16550A on the 8250 driver (ttyS1), an FTDI
# adapter on the ftdi_sio driver (ttyUSB0) and a USB gadget's serial port
# on the cdc_acm driver (ttyACM0); a static build of the updater runs in
# it, and the simulated panel plays the loader on the host side of the
# first two lines and on the gadget's side (ttyGS0) of the third. A second
# guest (two where the machine has the cores) carries the USB serial chips
# technicians buy, each emulated by a USB gadget (FunctionFS over dummy_hcd)
# on its own kernel driver: ch341, cp210x and pl2303 (two types).
# tests/drivers/harness.py runs the cases and says PASS or FAIL for each.
# The static builds and the guest's file system are in build/drivers; the
# kernel and the few modules taken from Debian's kernel package are kept
# outside the clone, keyed by the package's version, where the next run
# (from any clone) finds them.
#
#   bash tests/drivers/run.sh           the table of cases on every line
#   bash tests/drivers/run.sh --paced   one 248-page update on each chip, its
#                                       transmitter paced at the line's rate,
#                                       and on cdc_acm, with the time each took;
#                                       then a 3-page one on each chip, whose
#                                       closing frame must leave it whole
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=table
case "${1:-}" in
  "") ;;
  --paced) mode=paced ;;
  *) echo "usage: $0 [--paced]" >&2; exit 2 ;;
esac
work=build/drivers
cache="${QUENDAL_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}}/quendal-update"
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8
mkdir -p "$work"

fail() {
  echo "driver tests: $*" >&2
  exit 1
}

bash scripts/install-deps.sh || fail "the packages they need could not be installed (see above)"
for tool in qemu-system-x86_64 cpio modinfo apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is missing and could not be installed"
done
busybox=/bin/busybox
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" ||
  fail "busybox-static is missing and could not be installed"

# QEMU is ended on every way out, also when the harness itself is killed
# (it names each QEMU's process in qemu-GUEST.pid while that QEMU runs).
stop_qemu() {
  local file pid
  for file in "$work"/qemu-*.pid; do
    [ -f "$file" ] || continue
    pid="$(cat "$file" 2>/dev/null)" || continue
    if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == qemu-system* ]]; then
      kill -KILL "$pid"
    fi
    rm -f "$file"
  done
}
trap stop_qemu EXIT

# --- the programs: the tools on the host, static ones for the guest ---------
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DQUENDAL_WERROR=ON
fi
cmake --build build -j"$jobs" --target quendal-panel-sim quendal-image
if [ ! -f "$work/static/CMakeCache.txt" ] || ! grep -q '^QUENDAL_BUILD_TOOLS:BOOL=ON' "$work/static/CMakeCache.txt"; then
  cmake -S . -B "$work/static" -DCMAKE_BUILD_TYPE=Release -DQUENDAL_WERROR=ON \
    -DQUENDAL_BUILD_TESTS=OFF -DQUENDAL_BUILD_TOOLS=ON -DCMAKE_EXE_LINKER_FLAGS=-static
fi
cmake --build "$work/static" -j"$jobs" --target quendal-update quendal-panel-sim
agent="$work/guest-agent"
chip="$work/guest-chip"
for program in agent chip; do
  source_file="tests/drivers/guest_$program.cpp"
  binary="${!program}"
  if [ ! -x "$binary" ] || [ "$source_file" -nt "$binary" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror -static \
      -pthread "$source_file" -o "$binary"
  fi
done

# --- the kernel: Debian's current one, and only the modules the lines need ---
metapackage=linux-image-amd64
package="$(apt-cache depends "$metapackage" 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')"
if [ -z "$package" ]; then
  apt-get update -q >/dev/null || true
  package="$(apt-cache depends "$metapackage" 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')"
fi
[ -n "$package" ] || fail "apt knows no $metapackage: the kernel cannot be fetched"
version="$(apt-cache show --no-all-versions "$package" 2>/dev/null | awk '/^Version:/ { print $2; exit }')"
[ -n "$version" ] || fail "apt knows no version of $package"
kernel="$cache/kernel/${package}_$version"
rm -rf "$work/kernel"  # where the kernel was kept before, in the clone
# The lines' drivers: the USB host controller and ftdi_sio; the USB gadget
# (dummy_hcd, g_serial with its ACM function), cdc_acm and usbmon; the
# gadget made through configfs with a FunctionFS function (usb_f_fs) and
# the chips' drivers. The cache holds the list it was made for.
modules="usbcore xhci-hcd xhci-pci usbserial ftdi_sio dummy_hcd usb_f_acm g_serial cdc-acm usbmon"
modules+=" configfs libcomposite usb_f_fs ch341 cp210x pl2303"
if [ "$(cat "$kernel/done" 2>/dev/null)" != "$modules" ]; then
  # Made aside and put in place whole, so that a run from another clone
  # at the same time never sees half of it.
  made="$cache/kernel/.making-$$"
  download="$made/download"
  rm -rf "$made" && mkdir -p "$made/modules" "$download"
  trap 'rm -rf "$made"; stop_qemu' EXIT
  (cd "$download" && apt-get download -q -o APT::Sandbox::User=root "$package") ||
    fail "apt-get download $package failed"
  deb="$(ls "$download"/*.deb)"
  [ "$(stat -c %s "$deb")" -lt $((100 * 1024 * 1024)) ] || fail "$deb is larger than 100 MB"
  listing="$(dpkg-deb --fsys-tarfile "$deb" | tar -t)"
  vmlinuz="$(grep -m1 -E '^\./boot/vmlinuz-' <<<"$listing")" || fail "no kernel in $deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -O "$vmlinuz" >"$made/vmlinuz"

  # The modules, and those they depend on (modinfo), taken out of the
  # package in rounds until none is missing.
  declare -A depends=()
  read -r -a wanted <<<"$modules"
  while [ ${#wanted[@]} -gt 0 ]; do
    paths=()
    for module in "${wanted[@]}"; do
      pattern="/${module//[-_]/[-_]}\\.ko$"
      path="$(grep -m1 -E "$pattern" <<<"$listing")" || fail "no module $module in $deb"
      paths+=("$path")
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$download" "${paths[@]}"
    next=()
    for n in "${!wanted[@]}"; do
      module="${wanted[$n]}"
      cp "$download/${paths[$n]}" "$made/modules/$module.ko"
      depends[$module]="$(modinfo -F depends "$made/modules/$module.ko" | tr ',' ' ')"
      for dependency in ${depends[$module]}; do
        [ -n "${depends[$dependency]+known}" ] || [[ " ${next[*]} " == *" $dependency "* ]] || next+=("$dependency")
      done
    done
    wanted=("${next[@]}")
  done
  # The order to load them in: each after those it depends on.
  placed=" "
  while [ "$(wc -w <<<"$placed")" -lt ${#depends[@]} ]; do
    progress=no
    for module in "${!depends[@]}"; do
      [[ "$placed" == *" $module "* ]] && continue
      ready=yes
      for dependency in ${depends[$module]}; do
        [[ "$placed" == *" $dependency "* ]] || ready=no
      done
      if [ "$ready" = yes ]; then
        placed+="$module "
        echo "$module" >>"$made/modules/order"
        progress=yes
      fi
    done
    [ "$progress" = yes ] || fail "the modules' dependencies go round in a circle"
  done
  rm -rf "$download"
  echo "$modules" >"$made/done"
  rm -rf "$kernel.old-$$"
  [ ! -e "$kernel" ] || mv "$kernel" "$kernel.old-$$"
  mv -T "$made" "$kernel" 2>/dev/null || [ "$(cat "$kernel/done" 2>/dev/null)" = "$modules" ] || fail "$kernel could not be put in place"
  rm -rf "$kernel.old-$$" "$made"
  trap stop_qemu EXIT
fi

timeout -k 10 290 python3 tests/drivers/harness.py --mode "$mode" --work "$work" --kernel "$kernel/vmlinuz" \
  --modules "$kernel/modules" --busybox "$busybox" --updater "$work/static/quendal-update" \
  --agent "$agent" --chip "$chip" --init tests/drivers/init.sh --panel build/tools/panel_sim/quendal-panel-sim \
  --guest-panel "$work/static/tools/panel_sim/quendal-panel-sim" \
  --image-tool build/tools/image_tool/quendal-image
