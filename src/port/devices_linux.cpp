// The COMn mapping, lock files and the sessions' terminals on Linux: what
// ComPort refuses a port for, and what the list of ports shows.
#include "port/devices_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quendal::linux_devices {
namespace {

// Where UUCP lock files live, in the order they are looked for and made.
constexpr std::array<const char*, 2> kLockDirectories = {"/var/lock", "/run/lock"};
constexpr const char* kLockPrefix = "LCK..";

// The tty drivers and the device numbers of each.
constexpr const char* kTtyDrivers = "/proc/tty/drivers";

// /dev/tty: whoever opens it gets their own controlling terminal.
constexpr unsigned kTtyMajor = 5;
constexpr unsigned kTtyMinor = 0;

// The process a lock's text names. Its id is written in ASCII; older
// programs wrote it as a binary int of exactly 4 bytes, whose top byte is
// zero for any process id the kernel gives.
long LockPid(const char* text, ssize_t length) {
    if (length == static_cast<ssize_t>(sizeof(std::int32_t)) && text[3] == '\0') {
        std::int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary;
    }
    return std::strtol(text, nullptr, 10);
}

// A lock name that holds something no program makes as a lock: a folder,
// or any file that is no regular one. True when `reading` says so.
bool NoLockFileThere(const std::string& lock, LockReading& reading) {
    struct stat there {};
    if (lstat(lock.c_str(), &there) != 0 || S_ISREG(there.st_mode)) {
        return false;
    }
    reading.seen = there;
    reading.state = S_ISDIR(there.st_mode) ? LockReading::Folder : LockReading::Stale;
    return true;
}

// Whether a file of `owner` may have been made by the process `pid`: root
// made it, or one of the process's users (real, effective, saved, file
// system). A process whose users cannot be told (a /proc mounted with
// hidepid) is given the benefit of the doubt.
bool MadeByUserOf(uid_t owner, long pid) {
    if (owner == 0) {
        return true;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long users[4];
        if (std::sscanf(line.c_str(), "Uid: %lu %lu %lu %lu", &users[0], &users[1], &users[2], &users[3]) == 4) {
            return std::find(std::begin(users), std::end(users), static_cast<unsigned long>(owner)) !=
                   std::end(users);
        }
    }
    return !status.is_open();
}

}  // namespace

std::string TtyDriverOf(dev_t device, const std::string& drivers) {
    std::ifstream in(drivers);
    std::string line;
    while (std::getline(in, line)) {
        // "serial  /dev/ttyS  4  64-111  serial"
        char name[64], node[256], range[64];
        unsigned major = 0, first = 0, last = 0;
        if (std::sscanf(line.c_str(), "%63s %255s %u %63s", name, node, &major, range) != 4 || major != ::major(device)) {
            continue;
        }
        const int n = std::sscanf(range, "%u-%u", &first, &last);
        const unsigned minor = ::minor(device);
        if (n == 2 ? minor >= first && minor <= last : n == 1 && minor == first) {
            return name;
        }
    }
    return {};
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const auto first = line.find_first_not_of(" \t\r");
    return first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::string ProgramOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string GroupThatMayOpen(const struct stat& node) {
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    if ((node.st_mode & kGroupReadWrite) != kGroupReadWrite || node.st_gid == 0) {
        return {};
    }
    const group* g = getgrgid(node.st_gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(node.st_gid);
}

std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string resolved = real;
    std::free(real);
    return resolved;
}

std::string DevicePath(const char* portName) {
    const std::string name = portName;
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos && name[3] != '0' &&
        name.size() <= 6) {
        const std::string variable = "QUENDAL_" + name;
        if (const char* mapped = std::getenv(variable.c_str()); mapped != nullptr && *mapped != '\0') {
            return mapped;
        }
        return "/dev/ttyS" + std::to_string(std::stoi(name.substr(3)) - 1);
    }
    return name;
}

// --- Lock files --------------------------------------------------------------

std::string LockNameOf(std::string device) {
    const std::string dev = "/dev/";
    if (device.compare(0, dev.size(), dev) == 0) {
        device.erase(0, dev.size());
    } else if (const auto slash = device.rfind('/'); slash != std::string::npos) {
        device.erase(0, slash + 1);
    }
    std::replace(device.begin(), device.end(), '/', '_');
    return kLockPrefix + device;
}

// Programs that open a port by a link (/dev/serial/by-id/...) name their
// lock after the link.
std::vector<std::string> LockNames(const std::string& path, const std::string& resolved) {
    std::vector<std::string> names = {LockNameOf(resolved.empty() ? path : resolved)};
    const auto slash = path.rfind('/');
    const std::string given = kLockPrefix + path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (std::find(names.begin(), names.end(), given) == names.end()) {
        names.push_back(given);
    }
    return names;
}

std::vector<std::string> LockDirectories() {
    std::vector<std::string> dirs;
    for (const char* dir : kLockDirectories) {
        const std::string resolved = RealPath(dir);
        if (!resolved.empty() && std::find(dirs.begin(), dirs.end(), resolved) == dirs.end()) {
            dirs.push_back(resolved);
        }
    }
    return dirs;
}

LockReading ReadLock(const std::string& lock) {
    LockReading reading;
    if (NoLockFileThere(lock, reading)) {
        return reading;
    }
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A lock that is there but cannot be read may be a live one, when
        // root made it: whom it names cannot be told, so nobody else's is
        // believed. A lock directory that cannot even be looked into shows
        // no lock at all.
        if (errno == ENOENT || lstat(lock.c_str(), &reading.seen) != 0) {
            reading.state = LockReading::Absent;
        } else if (reading.seen.st_uid == 0) {
            reading.state = LockReading::Unreadable;
        } else {
            reading.state = LockReading::Stale;
            reading.foreign = true;
        }
        return reading;
    }
    char text[32] = {};
    ssize_t n = -1;
    if (fstat(fd, &reading.seen) == 0 && S_ISREG(reading.seen.st_mode)) {
        do {
            n = ::read(fd, text, sizeof text - 1);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n < 0) {
        reading.state = reading.seen.st_uid == 0 ? LockReading::Unreadable : LockReading::Stale;
        reading.foreign = reading.seen.st_uid != 0;
        return reading;
    }
    reading.pid = LockPid(text, n);
    // Our own id: left by a process before us that had it, as no lock of
    // ours is ever looked at.
    const bool live = reading.pid > 0 && reading.pid <= INT_MAX && reading.pid != getpid() &&
                      (kill(static_cast<pid_t>(reading.pid), 0) == 0 || errno == EPERM);
    // Where every user may write, a lock is believed only from root or
    // from the user of the process it names.
    reading.foreign = live && !MadeByUserOf(reading.seen.st_uid, reading.pid);
    reading.state = live && !reading.foreign ? LockReading::Live : LockReading::Stale;
    return reading;
}

// --- Terminals -----------------------------------------------------------------

bool IsTerminalDevice(const struct stat& node, const std::string& sysRoot) {
    if (!S_ISCHR(node.st_mode)) {
        return false;
    }
    const unsigned major = ::major(node.st_rdev);
    const unsigned minor = ::minor(node.st_rdev);
    const std::string entry = sysRoot + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor) + "/subsystem";
    if (const std::string cls = RealPath(entry); !cls.empty()) {
        return cls.ends_with("/class/tty");
    }
    return !TtyDriverOf(node.st_rdev, kTtyDrivers).empty();
}

// --- Processes -----------------------------------------------------------------

dev_t TerminalOfTtyNr(unsigned long ttyNr) {
    return makedev(static_cast<unsigned>((ttyNr >> 8) & 0xfff),
                   static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00)));
}

namespace {

using ScanClock = std::chrono::steady_clock;

// A kernel thread: it has no files and no terminal (PF_KTHREAD).
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// What /proc/PID/stat tells of a process: its name, its controlling
// terminal, whether it is a kernel thread.
struct ProcessStat {
    std::string name;
    dev_t terminal = 0;  // 0: none
    bool kernelThread = false;
};

// "pid (name) state ppid pgrp session tty_nr tpgid flags ...": the name
// may hold anything, ')' too, so the fields count from the last ')'.
// `path` is the stat file, relative to `dir`.
bool ReadProcessStat(int dir, const char* path, ProcessStat& stat) {
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    const char* open = std::strchr(text, '(');
    const char* close = std::strrchr(text, ')');
    unsigned long ttyNr = 0;
    unsigned long flags = 0;
    if (open == nullptr || close == nullptr || close < open ||
        std::sscanf(close + 1, " %*c %*d %*d %*d %lu %*d %lu", &ttyNr, &flags) != 2) {
        return false;
    }
    stat.name.assign(open + 1, close);
    stat.terminal = ttyNr == 0 ? 0 : TerminalOfTtyNr(ttyNr);
    stat.kernelThread = (flags & kKernelThreadFlag) != 0;
    return true;
}

// What a descriptor of a process leads to, looked at through its link in
// /proc/PID/fd without opening it. Cached attributes only, so that a
// descriptor on a network or FUSE file system that does not answer cannot
// hold the pass up.
enum class Descriptor { Device, Other, Hidden };
Descriptor DeviceOfDescriptor(int fdDir, const char* name, dev_t& device) {
    struct statx target {};
    if (statx(fdDir, name, AT_STATX_DONT_SYNC, STATX_TYPE, &target) != 0) {
        // Not ours to look at: the same for every descriptor of the process.
        return errno == EACCES || errno == EPERM ? Descriptor::Hidden : Descriptor::Other;
    }
    if (!S_ISCHR(target.stx_mode)) {
        return Descriptor::Other;
    }
    device = makedev(target.stx_rdev_major, target.stx_rdev_minor);
    return Descriptor::Device;
}

// The CPU this thread has used.
ScanClock::duration ThreadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time a pass has had: the CPU it used, against its budget, as what
// others hold costs it CPU and a busy machine does not; and the wall
// clock against kHolderScanWallLimit, for the waits its calls make. The
// CPU clock is read at the first look and every kLooksPerCpuCheck after.
class ScanTime {
public:
    explicit ScanTime(ScanClock::duration budget)
        : budget_(budget), cpuAtStart_(ThreadCpu()), wallDeadline_(ScanClock::now() + kHolderScanWallLimit) {}

    bool Over() {
        if (looks_++ % kLooksPerCpuCheck != 0) {
            return false;
        }
        return ThreadCpu() - cpuAtStart_ >= budget_ || ScanClock::now() >= wallDeadline_;
    }

private:
    static constexpr unsigned kLooksPerCpuCheck = 32;
    ScanClock::duration budget_;
    ScanClock::duration cpuAtStart_;
    ScanClock::time_point wallDeadline_;
    unsigned looks_ = 0;
};

}  // namespace

bool ScanHolders(const std::vector<dev_t>& devices,
                 const std::function<bool(std::size_t device, const Holder& holder)>& each,
                 ScanClock::duration budget) {
    ScanTime time(budget);
    const auto late = [&] { return time.Over(); };
    const auto indexOf = [&](dev_t device) {
        return static_cast<std::size_t>(std::find(devices.begin(), devices.end(), device) - devices.begin());
    };
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const int procFd = dirfd(proc);
    bool cutShort = false;
    bool more = true;
    std::vector<bool> seen(devices.size());  // each device once a process
    char path[32];
    alignas(dirent64) char entries[8192];
    while (more) {
        if (late()) {
            cutShort = true;
            break;
        }
        const dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
            std::snprintf(path, sizeof path, "%s/stat", entry->d_name) >= static_cast<int>(sizeof path)) {
            continue;
        }
        ProcessStat stat;
        if (!ReadProcessStat(procFd, path, stat) || stat.kernelThread) {
            continue;  // gone meanwhile, or holds nothing
        }
        Holder holder;
        holder.pid = std::strtol(entry->d_name, nullptr, 10);
        holder.name = std::move(stat.name);
        if (const std::size_t i = indexOf(stat.terminal); stat.terminal != 0 && i < devices.size()) {
            holder.controlling = true;
            more = each(i, holder);
            holder.controlling = false;
        }
        std::memcpy(std::strrchr(path, '/'), "/fd", sizeof "/fd");  // PID/stat made PID/fd
        const int fdDir = more ? ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (fdDir < 0) {
            continue;
        }
        std::fill(seen.begin(), seen.end(), false);
        bool hidden = false;
        while (more && !hidden) {
            const ssize_t n = getdents64(fdDir, entries, sizeof entries);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n && more && !hidden;) {
                const auto* fd = reinterpret_cast<const dirent64*>(entries + at);
                at += fd->d_reclen;
                if (late()) {
                    cutShort = true;
                    more = false;
                    break;
                }
                dev_t device = 0;
                if (fd->d_name[0] == '.') {
                    continue;
                }
                switch (DeviceOfDescriptor(fdDir, fd->d_name, device)) {
                    case Descriptor::Hidden: hidden = true; continue;
                    case Descriptor::Other: continue;
                    case Descriptor::Device: break;
                }
                if (const std::size_t i = indexOf(device); i < devices.size() && !seen[i]) {
                    seen[i] = true;
                    more = each(i, holder);
                }
            }
        }
        ::close(fdDir);
    }
    closedir(proc);
    return cutShort;
}

dev_t OwnTerminalDevice() { return makedev(kTtyMajor, kTtyMinor); }

// Taking over a session's terminal as a serial line would break the
// session at its next key; taking one that a process has open would mix
// two programs' bytes on one line.
Holder FindHolder(dev_t device) {
    Holder found;
    if (device == OwnTerminalDevice()) {
        found.pid = getpid();
        found.controlling = true;
        if (ProcessStat self; ReadProcessStat(AT_FDCWD, "/proc/self/stat", self)) {
            found.name = std::move(self.name);
        }
        return found;
    }
    const bool cutShort = ScanHolders({device}, [&](std::size_t, const Holder& holder) {
        found = holder;
        return false;
    });
    found.cutShort = found.pid == 0 && cutShort;
    return found;
}

}  // namespace quendal::linux_devices
