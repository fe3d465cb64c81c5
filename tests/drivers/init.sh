#!/bin/sh
# The guest's first process: file systems, the USB serial driver, then the
# agent that runs the host's commands. Reports go to the console, ttyS0, as
# "@@ boot ...".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
# The host reads the console; nothing it types is echoed back.
stty -echo

for module in $(cat /modules/order); do
  insmod "/modules/$module.ko" || echo "@@ boot failed insmod $module"
done
waited=0
while [ ! -e /dev/ttyUSB0 ] && [ "$waited" -lt 100 ]; do
  sleep 0.2
  waited=$((waited + 1))
done

for line in /dev/ttyS1 /dev/ttyUSB0; do
  [ -e "$line" ] || echo "@@ boot failed no $line"
done
echo "@@ boot ready"
exec /bin/guest-agent serve
