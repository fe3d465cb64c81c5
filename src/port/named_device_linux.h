// The device behind a port's name on Linux, reached and looked at without
// opening it: the name walked one part at a time, following only the links
// that root or the user owns; the kernel's console; the tty driver and the
// USB identity of a device number.
#pragma once

#include <sys/types.h>

#include <string>

namespace quendal::linux_devices {

// Where a walk of a device's name ended.
enum class WalkEnd {
    Reached,      // `folder` holds `last`, which is no link
    NoDevice,     // a part of the name is missing, or no folder
    ForeignLink,  // a link on the way belongs to neither root nor the user
    TooManyLinks, // more links than the kernel follows (a loop)
};

struct WalkedName {
    WalkEnd end = WalkEnd::NoDevice;
    int folder = -1;       // Reached: an O_PATH descriptor of the folder, the caller's to close
    std::string last;      // Reached: the name in it
    std::string resolved;  // the path as walked, links followed ("/dev/ttyUSB0")
};

// Walks `path` part by part, its last part too: a symbolic link is followed
// only when root or the user owns it, and never more than the kernel's
// bound of links. Nothing is opened but folders (O_PATH).
WalkedName WalkName(const std::string& path);

// Whether `device` is one of the kernel's consoles (`consoles`, as
// /proc/consoles lists them: "ttyS0 -W- (EC p a) 4:64").
bool IsKernelConsole(dev_t device, const std::string& consoles = "/proc/consoles");

// The USB device above the tty `device` in `sysRoot`: its vendor and
// product ids and its serial number, each as sysfs gives it (outside
// text); all empty when it is no USB device.
struct UsbIdentity {
    std::string vendor, product, serial;
};
UsbIdentity UsbIdentityOf(dev_t device, const std::string& sysRoot = "/sys");

}  // namespace quendal::linux_devices
