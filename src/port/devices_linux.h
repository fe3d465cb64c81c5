// The Linux side of naming and holding a port, for ComPort and for the
// list of ports alike: which device COMn is, the UUCP lock files that mark
// a device as held, and the processes whose controlling terminal it is.
// Nothing here opens a device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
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
// device's own (`resolved`, `path` with its links followed, as they were
// followed when the device was looked at; empty: not known), which ours
// takes, and the name of the link it was given by.
std::vector<std::string> LockNames(const std::string& path, const std::string& resolved);

// The lock directories that exist, each once (/var/lock is often a link
// to /run/lock), in the order they are looked for and made.
std::vector<std::string> LockDirectories();

// What a lock file says, read without following a link and never removed
// here. No program makes a lock that is no regular file: a symbolic link,
// a FIFO, a socket or a device at a lock's name is stale (removing it
// removes the link itself, never what it leads to), and so is a lock that
// names this very process. A folder there is left alone. Lock folders are
// open to every user: a lock is believed only when root owns it or the
// user of the process it names does; any other is stale (`foreign`).
struct LockReading {
    enum State {
        Absent,      // no lock file there
        Unreadable,  // there, but not to be read: root's, so it may be a live one
        Live,        // it names a live process
        Stale,       // it names no live process, is no lock file at all, or is not believed
        Folder,      // a folder at the lock's name: it holds nothing, and stays
    } state = Absent;
    long pid = 0;           // the process it names (Live, Stale)
    bool foreign = false;   // Stale: made by a user who is neither root nor the one of that process
    struct stat seen {};    // the file that was read (Live, Stale)
};
LockReading ReadLock(const std::string& lock);

// --- Terminals -------------------------------------------------------------------

// Whether `node` (a stat of the device) is a terminal, told without opening
// it: a character device of the tty class in `sysRoot` (/sys/dev/char), or
// of a tty driver's numbers in /proc/tty/drivers (pseudo-terminals have no
// sysfs entry). A regular file, a folder, /dev/null are none.
bool IsTerminalDevice(const struct stat& node, const std::string& sysRoot = "/sys");

// The first line of a small file (a sysfs attribute), blanks at its ends
// taken off; empty when it cannot be read.
std::string FirstLine(const std::string& path);

// The name of the tty driver that has `device`'s numbers in `drivers`
// (/proc/tty/drivers: "serial", "usbserial", "pty_slave"); empty when none
// has.
std::string TtyDriverOf(dev_t device, const std::string& drivers = "/proc/tty/drivers");

// The group that may open a device (`node`) the user may not: its name,
// for the command that makes the user one of it; empty when the group may
// not either, or is root's.
std::string GroupThatMayOpen(const struct stat& node);

// --- Processes ---------------------------------------------------------------------

// The device number that a tty_nr field of /proc/PID/stat stands for, as
// the kernel encodes it: the major in bits 8-19, the minor's low byte in
// bits 0-7 and the rest of it from bit 20 (/dev/pts/300 has minor 300).
dev_t TerminalOfTtyNr(unsigned long ttyNr);

// The command name of the process `pid` as the kernel keeps it (outside
// text, raw); empty when it cannot be read.
std::string ProgramOf(long pid);

// The most CPU one pass over /proc may use. Others decide how many
// processes and descriptors there are: past this, the pass stops and says
// so, and what holds a port is left to flock and the exclusive flag. It
// counts CPU, not the wall clock, so that a machine busy with other work
// does not cut a pass short; the wall clock has a wider bound of its own,
// for the waits the pass's calls make.
constexpr std::chrono::milliseconds kHolderScanBudget{150};
constexpr std::chrono::milliseconds kHolderScanWallLimit{1000};

// A process that holds a terminal device: it has the device open, or as
// its controlling terminal.
struct Holder {
    long pid = 0;              // 0: none seen
    std::string name;          // its command name as the kernel keeps it (raw: outside text)
    bool controlling = false;  // the device is its controlling terminal
    bool cutShort = false;     // the pass ran out of time before it saw every process
};

// One pass over /proc, within kHolderScanBudget: `each` is called with the
// index in `devices` (st_rdev values) and the process, for every process
// that has one of them open or as its controlling terminal (a process
// with both, twice), until `each` returns false. A descriptor counts by the device it leads to (S_ISCHR
// and st_rdev of /proc/PID/fd/N, which are looked at, never opened), not
// by its name, so that a bind mount or a link does not hide it. Only the
// processes whose descriptors may be looked at are seen: one's own, or all
// for root; every process's controlling terminal is seen. Returns true
// when the pass was cut short: it used `budget` of CPU, or
// kHolderScanWallLimit passed, before it saw every process.
bool ScanHolders(const std::vector<dev_t>& devices,
                 const std::function<bool(std::size_t device, const Holder& holder)>& each,
                 std::chrono::steady_clock::duration budget = kHolderScanBudget);

// Who holds the terminal device `device` (an st_rdev): a process that has
// it open or as its controlling terminal, as far as one pass over /proc
// within its time budget shows. /dev/tty is always this process's own.
Holder FindHolder(dev_t device);

// The device number of /dev/tty: whoever opens it gets their own
// controlling terminal.
dev_t OwnTerminalDevice();

}  // namespace quendal::linux_devices
