// The COMn mapping, lock files and the sessions' terminals on Linux: what
// ComPort refuses a port for, and what the list of ports shows.
#include "port/devices_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The device number of a tty_nr field of /proc/<pid>/stat.
dev_t TerminalDevice(unsigned long ttyNr) {
    return makedev(static_cast<unsigned>((ttyNr >> 8) & 0xfff),
                   static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00)));
}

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

// Whether a line of /proc/tty/drivers ("serial  /dev/ttyS  4  64-111
// serial") takes in the device `major`:`minor`.
bool DriverTakes(const std::string& line, unsigned major, unsigned minor) {
    char name[64], node[256], range[64];
    unsigned driverMajor = 0;
    if (std::sscanf(line.c_str(), "%63s %255s %u %63s", name, node, &driverMajor, range) != 4 ||
        driverMajor != major) {
        return false;
    }
    unsigned first = 0, last = 0;
    const int n = std::sscanf(range, "%u-%u", &first, &last);
    return n == 2 ? minor >= first && minor <= last : n == 1 && minor == first;
}

}  // namespace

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
std::vector<std::string> LockNames(const std::string& path) {
    const std::string real = RealPath(path);
    std::vector<std::string> names = {LockNameOf(real.empty() ? path : real)};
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
        // A lock that is there but cannot be read may be a live one; a lock
        // directory that cannot even be looked into shows no lock at all.
        struct stat there {};
        reading.state = errno != ENOENT && lstat(lock.c_str(), &there) == 0 ? LockReading::Unreadable
                                                                            : LockReading::Absent;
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
        reading.state = LockReading::Unreadable;
        return reading;
    }
    reading.pid = LockPid(text, n);
    // Our own id: left by a process before us that had it, as no lock of
    // ours is ever looked at.
    const bool live = reading.pid > 0 && reading.pid <= INT_MAX && reading.pid != getpid() &&
                      (kill(static_cast<pid_t>(reading.pid), 0) == 0 || errno == EPERM);
    reading.state = live ? LockReading::Live : LockReading::Stale;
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
    std::ifstream drivers(kTtyDrivers);
    std::string line;
    while (std::getline(drivers, line)) {
        if (DriverTakes(line, major, minor)) {
            return true;
        }
    }
    return false;
}

// --- Processes -----------------------------------------------------------------

void ForEachProcess(const std::function<bool(const char* pid)>& each) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && !each(entry->d_name)) {
            break;
        }
    }
    closedir(proc);
}

dev_t ControllingTerminalOf(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) {
        return 0;
    }
    stat[n] = '\0';
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold
    // anything, so the fields count from its last ')'.
    const char* field = std::strrchr(stat, ')');
    unsigned long ttyNr = 0;
    if (field == nullptr || std::sscanf(field + 1, " %*c %*d %*d %*d %lu", &ttyNr) != 1 || ttyNr == 0) {
        return 0;
    }
    return TerminalDevice(ttyNr);
}

void ForEachOpenFile(const char* pid, const std::function<void(const char* path)>& each) {
    const std::string fdFolder = std::string("/proc/") + pid + "/fd";
    DIR* dir = opendir(fdFolder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink((fdFolder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        each(target);
    }
    closedir(dir);
}

bool IsHeldOpen(const std::string& path) {
    const std::string device = RealPath(path);
    if (device.empty()) {
        return false;
    }
    bool found = false;
    ForEachProcess([&](const char* pid) {
        ForEachOpenFile(pid, [&](const char* target) { found = found || device == target; });
        return !found;
    });
    return found;
}

dev_t OwnTerminalDevice() { return makedev(kTtyMajor, kTtyMinor); }

// Taking it over as a serial line would break the session at its next key.
bool IsSomeonesTerminal(dev_t device) {
    if (device == OwnTerminalDevice()) {
        return true;
    }
    bool found = false;
    ForEachProcess([&](const char* pid) {
        found = ControllingTerminalOf(pid) == device;
        return !found;
    });
    return found;
}

}  // namespace quendal::linux_devices
