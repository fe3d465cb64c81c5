#!/bin/sh
# The guest's first process: file systems, the USB serial drivers, then the
# agent that runs the host's commands. Reports go to the console, ttyS0, as
# "@@ boot ...".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t debugfs debugfs /sys/kernel/debug  # usbmon's requests
# The host reads the console; nothing it types is echoed back.
stty -echo

# The chips' guest ("chips=ch341,cp210x" on the kernel's command line, and
# "paced=1" for a transmitter paced at the line's rate): one device
# controller of dummy_hcd per chip, at full speed as the chips are, and a
# gadget on each (guest-chip), on which the chip's own driver binds.
if [ -n "${chips:-}" ]; then
  IFS=,
  set -- $chips
  unset IFS
  for module in $(cat /modules/order); do
    case "$module" in
      g_serial) continue ;;
      dummy_hcd) insmod "/modules/$module.ko" num=$# is_high_speed=0 ;;
      *) insmod "/modules/$module.ko" ;;
    esac || echo "@@ boot failed insmod $module"
  done
  mount -t configfs configfs /sys/kernel/config
  n=0
  for chip in "$@"; do
    /bin/guest-chip "$chip" "dummy_udc.$n" ${paced:+paced} &
    n=$((n + 1))
  done
  for chip in "$@"; do
    waited=0
    while [ ! -e "/run/chips/$chip" ] && [ "$waited" -lt 150 ]; do
      sleep 0.2
      waited=$((waited + 1))
    done
    if read -r tty far <"/run/chips/$chip"; then
      echo "@@ boot line chip=$chip tty=$tty far=$far"
    else
      echo "@@ boot failed no $chip"
    fi
  done
  echo "@@ boot ready"
  exec /bin/guest-agent serve
fi

# The USB gadget's serial function (usb_f_acm) is loaded by name, which
# the guest cannot do: it comes first, the gadget (g_serial, with its
# options) last, on the emulated host controller (dummy_hcd), where the
# kernel's cdc_acm driver takes it as ttyACM0.
for module in $(cat /modules/order); do
  [ "$module" = g_serial ] && continue
  insmod "/modules/$module.ko" || echo "@@ boot failed insmod $module"
done
insmod /modules/g_serial.ko use_acm=1 n_ports=1 || echo "@@ boot failed insmod g_serial"
waited=0
while { [ ! -e /dev/ttyUSB0 ] || [ ! -e /dev/ttyACM0 ] || [ ! -e /dev/ttyGS0 ]; } && [ "$waited" -lt 100 ]; do
  sleep 0.2
  waited=$((waited + 1))
done

for line in /dev/ttyS1 /dev/ttyUSB0 /dev/ttyACM0 /dev/ttyGS0; do
  [ -e "$line" ] || echo "@@ boot failed no $line"
done
echo "@@ boot ready"
exec /bin/guest-agent serve
