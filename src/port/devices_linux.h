// The Linux side of naming and holding a port, for ComPort and for the
// list of ports alike: which device COMn is, the UUCP lock files that mark
// a device as held, and the processes whose controlling terminal it is.
// Nothing here opens a device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quendal::linux_devices {

// "COMn" names the device in QUENDAL_COMn, else /dev/ttyS(n-1). Any other
// name is a device path.
std::string DevicePath(const char* portName);

// `path` with every link followed, as an absolute path; empty when it
// leads nowhere.
std::string RealPath(const std::string& path);

// --- Lock files ------------------------------------------------------------------

// A device's name for a lock file: LCK.. and its path below /dev, any
// further '/' made '_' (/dev/ttyUSB0: LCK..ttyUSB0, /dev/pts/3:
// LCK..pts_3); elsewhere the last part of the path.
std::string LockNameOf(std::string device);

// The lock names under which a holder may have marked the device: the
// device's own (links followed), which ours takes, and the name of the
// link it was given by.
std::vector<std::string> LockNames(const std::string& path);

// The lock directories that exist, each once (/var/lock is often a link
// to /run/lock), in the order they are looked for and made.
std::vector<std::string> LockDirectories();

// What a lock file says, read without following a link and never removed
// here. No program makes a lock that is no regular file: a symbolic link,
// a FIFO, a socket or a device at a lock's name is stale (removing it
// removes the link itself, never what it leads to), and so is a lock that
// names this very process. A folder there is left alone.
struct LockReading {
    enum State {
        Absent,      // no lock file there
        Unreadable,  // there, but not to be read: it may be a live one
        Live,        // it names a live process
        Stale,       // it names no live process, or is no lock file at all
        Folder,      // a folder at the lock's name: it holds nothing, and stays
    } state = Absent;
    long pid = 0;           // the process it names (Live, Stale)
    struct stat seen {};    // the file that was read (Live, Stale)
};
LockReading ReadLock(const std::string& lock);

// --- Terminals -------------------------------------------------------------------

// Whether `node` (a stat of the device) is a terminal, told without opening
// it: a character device of the tty class in `sysRoot` (/sys/dev/char), or
// of a tty driver's numbers in /proc/tty/drivers (pseudo-terminals have no
// sysfs entry). A regular file, a folder, /dev/null are none.
bool IsTerminalDevice(const struct stat& node, const std::string& sysRoot = "/sys");

// --- Processes ---------------------------------------------------------------------

// Calls `each` with the id of every process under /proc, as its entry's
// name, until `each` returns false.
void ForEachProcess(const std::function<bool(const char* pid)>& each);

// The device number of the controlling terminal of the process whose /proc
// entry is `pid`; 0 when it has none or its entry cannot be read.
dev_t ControllingTerminalOf(const char* pid);

// Calls `each` with the path of every file that the process whose /proc
// entry is `pid` holds open, as the system names it. Only the processes
// whose descriptors may be looked at are seen: one's own, or all for root.
void ForEachOpenFile(const char* pid, const std::function<void(const char* path)>& each);

// Some process (this one too) holds the device at `path` open, as far as
// can be seen.
bool IsHeldOpen(const std::string& path);

// A terminal that a process has as its controlling terminal (a login, a
// shell, our own) belongs to that session. /dev/tty is always one.
bool IsSomeonesTerminal(dev_t device);

// The device number of /dev/tty: whoever opens it gets their own
// controlling terminal.
dev_t OwnTerminalDevice();

}  // namespace quendal::linux_devices
