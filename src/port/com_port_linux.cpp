// ComPort on Linux: a termios device opened non-blocking, waits done with
// poll() against deadlines on the monotonic clock.
#include "port/com_port.h"
#include "protocol/fixed_values.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quendal {
namespace {

using Clock = std::chrono::steady_clock;

// Where UUCP lock files live, in the order they are looked for and made.
constexpr std::array<const char*, 2> kLockDirectories = {"/var/lock", "/run/lock"};
constexpr const char* kLockPrefix = "LCK..";

// "COMn" names the device in QUENDAL_COMn, else /dev/ttyS(n-1). Any other
// name is a device path.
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

bool SpeedOf(unsigned baudRate, speed_t& speed) {
    switch (baudRate) {
        case 1200: speed = B1200; return true;
        case 2400: speed = B2400; return true;
        case 4800: speed = B4800; return true;
        case 9600: speed = B9600; return true;
        case 19200: speed = B19200; return true;
        case 38400: speed = B38400; return true;
        case 57600: speed = B57600; return true;
        case 115200: speed = B115200; return true;
        default: return false;
    }
}

// Raw 8N1, receiver on, modem control lines ignored, no flow control.
bool Configure(int fd, unsigned baudRate) {
    speed_t speed;
    termios tio{};
    if (!SpeedOf(baudRate, speed) || tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VSTART] = kXonChar;
    tio.c_cc[VSTOP] = kXoffChar;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    // tcsetattr succeeds when any one change took: read the settings back.
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetospeed(&now) == speed && cfgetispeed(&now) == speed &&
           (now.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 && (now.c_cflag & CREAD) &&
           (now.c_cflag & CLOCAL) && (now.c_iflag & (IXON | IXOFF)) == 0 &&
           (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// DTR and RTS off. A device without modem lines (a pseudo-terminal) has
// nothing to switch off.
bool ModemLinesOff(int fd) {
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
        return true;
    }
    int off = TIOCM_DTR | TIOCM_RTS;
    return ioctl(fd, TIOCMBIC, &off) == 0;
}

// --- Lock files --------------------------------------------------------------

// The lock file's name for a device: LCK.. and the device's name below
// /dev, with any further '/' made '_' (/dev/ttyUSB0: LCK..ttyUSB0,
// /dev/pts/3: LCK..pts_3). Links are followed first, so every path to one
// device gives one name.
std::string LockName(const std::string& path) {
    std::string device = path;
    if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
        device = real;
        std::free(real);
    }
    const std::string dev = "/dev/";
    if (device.compare(0, dev.size(), dev) == 0) {
        device.erase(0, dev.size());
    } else if (const auto slash = device.rfind('/'); slash != std::string::npos) {
        device.erase(0, slash + 1);
    }
    for (char& c : device) {
        if (c == '/') {
            c = '_';
        }
    }
    return kLockPrefix + device;
}

// Whether the lock file at `lock` holds the port: it names a live process,
// or it cannot be read (so it may). One that is absent or names no live
// process (a stale lock, removed here) holds nothing. The process id is
// written in ASCII; very old programs wrote it as a binary int.
bool LockHeld(const std::string& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A lock that is there but cannot be read may be a live one; a lock
        // directory that cannot even be looked into shows no lock at all.
        struct stat there {};
        return errno != ENOENT && lstat(lock.c_str(), &there) == 0;
    }
    char text[32] = {};
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) {
        return true;
    }
    long pid = 0;
    if (n == static_cast<ssize_t>(sizeof(int)) && (text[0] < ' ' || text[0] > '~')) {
        int binary = 0;
        std::copy(text, text + sizeof binary, reinterpret_cast<char*>(&binary));
        pid = binary;
    } else {
        pid = std::strtol(text, nullptr, 10);
    }
    if (pid > 0 && pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        return true;
    }
    ::unlink(lock.c_str());
    return false;
}

// False when a lock file names a live process (or cannot be read).
bool NoLiveLock(const std::string& name) {
    for (const char* dir : kLockDirectories) {
        if (LockHeld(std::string(dir) + "/" + name)) {
            return false;
        }
    }
    return true;
}

// Makes our own lock file in the first directory that takes it: written
// under a name of our own first, then linked to its real name, so nobody
// ever reads half a lock. Its path goes to `made`, which stays empty when
// no directory takes it (the port is used all the same). Fails only when
// another program's lock appeared meanwhile.
bool MakeLock(const std::string& name, std::string& made) {
    made.clear();
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    for (const char* dir : kLockDirectories) {
        const std::string lock = std::string(dir) + "/" + name;
        const std::string mine = std::string(dir) + "/LTMP." + std::to_string(getpid());
        const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            continue;
        }
        const bool written = ::write(fd, content, static_cast<std::size_t>(length)) == length;
        const bool closed = ::close(fd) == 0;
        bool linked = false;
        bool taken = false;  // another program's lock is in the way
        if (written && closed) {
            linked = ::link(mine.c_str(), lock.c_str()) == 0;
            if (!linked && errno == EEXIST) {
                // A stale lock that appeared meanwhile is removed by the look.
                taken = LockHeld(lock);
                linked = !taken && ::link(mine.c_str(), lock.c_str()) == 0;
                taken = taken || (!linked && errno == EEXIST);
            }
        }
        ::unlink(mine.c_str());
        if (linked) {
            made = lock;
            return true;
        }
        if (taken) {
            return false;
        }
    }
    return true;
}

// --- Low-latency mode ----------------------------------------------------------

// Asks the driver to hand on each received byte at once instead of
// collecting bytes for a while (USB adapters). True when the flag was
// turned on here; drivers without the request (pseudo-terminals) or that
// refuse it are used as they are.
bool LowLatencyOn(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) {
        return false;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void LowLatencyOff(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
}

// Waits until everything written has left the port.
bool Drain(int fd) {
    while (tcdrain(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// --- Ports open at exit ----------------------------------------------------------

// A port still open when the process ends through exit() is closed then,
// so that its lock file and the driver's flags do not outlive us.
std::array<ComPort*, 8> open_ports{};

void CloseOpenPorts() {
    for (ComPort*& port : open_ports) {
        if (port != nullptr) {
            ComPort* const closing = port;
            port = nullptr;
            closing->Close();
        }
    }
}

void Remember(ComPort* port) {
    static const bool registered = std::atexit(CloseOpenPorts) == 0;
    (void)registered;
    for (ComPort*& slot : open_ports) {
        if (slot == nullptr) {
            slot = port;
            return;
        }
    }
}

void Forget(ComPort* port) {
    for (ComPort*& slot : open_ports) {
        if (slot == port) {
            slot = nullptr;
        }
    }
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Round up, so that a wait never ends just short of its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

ComPort::~ComPort() { Close(); }

bool ComPort::IsOpen() const { return fd_ >= 0; }

bool ComPort::Open(const char* portName, unsigned baudRate, unsigned timeoutMs) {
    if (IsOpen()) {
        return false;
    }
    const std::string path = DevicePath(portName);
    // Held by another program: refuse, as a busy COM port is refused. A
    // lock file is looked at before the device is opened, as opening it
    // already touches the modem lines of a real port.
    const std::string lock = LockName(path);
    if (!NoLiveLock(lock)) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Root may open a port whose exclusive flag is set: the flag is read,
    // not just relied on.
    int exclusive = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    Remember(this);
    if (!MakeLock(lock, lock_path_) || ioctl(fd, TIOCEXCL) != 0) {
        Close();
        return false;
    }
    exclusive_set_ = true;
    if (!Configure(fd, baudRate) || !ModemLinesOff(fd) || !SetTimeouts(timeoutMs)) {
        Close();
        return false;
    }
    low_latency_set_ = LowLatencyOn(fd);
    return true;
}

bool ComPort::SetTimeouts(unsigned timeoutMs) {
    timeout_ms_ = timeoutMs;
    return true;
}

bool ComPort::Purge() {
    if (!IsOpen()) {
        return false;
    }
    // Only the receive side. What Write handed on is ours to send: flushing
    // output would throw away the page number written just before, and on
    // drivers that count handed-on bytes as unsent (pseudo-terminals among
    // them) even bytes that had left.
    return tcflush(fd_, TCIFLUSH) == 0;
}

bool ComPort::Write(const std::uint8_t* bytes, std::size_t count) {
    if (!IsOpen()) {
        return false;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            unsent_ = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The output queue is full; writes have no time-out.
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return false;
            }
            continue;
        }
        return false;
    }
    // No wait for the line here: the next Write follows on the wire without
    // a gap, and the next Read (or Close) waits for the bytes to leave.
    return true;
}

bool ComPort::Read(std::uint8_t* buffer, std::size_t count) {
    if (!IsOpen()) {
        return false;
    }
    // The time-outs count from the moment our output has left, as after a
    // synchronous write. Bytes already waiting show that the far end got
    // it: then the drain, which a UART driver ends only on its next tick,
    // is left to a later Read or to Close.
    if (unsent_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) {
            if (!Drain(fd_)) {
                return false;
            }
            unsent_ = false;
        }
    }
    const auto interval = std::chrono::milliseconds(timeout_ms_);
    const Clock::time_point total = Clock::now() + interval * static_cast<long>(count) + interval;
    std::size_t got = 0;
    Clock::time_point last_byte{};
    while (got < count) {
        Clock::time_point deadline = total;
        if (got > 0 && last_byte + interval < deadline) {
            deadline = last_byte + interval;
        }
        const int wait = MillisecondsUntil(deadline);
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (p.revents & (POLLERR | POLLNVAL)) {
            return false;
        }
        if ((p.revents & POLLIN) == 0) {
            return false;  // hung up, nothing left to read
        }
        const ssize_t n = ::read(fd_, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            last_byte = Clock::now();
        } else if (n == 0) {
            return false;  // end of file: the line is gone
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;  // EIO: the device went away
        }
    }
    return true;
}

bool ComPort::Close() {
    if (IsOpen()) {
        // The last frame must reach the line whole.
        if (unsent_) {
            Drain(fd_);
            unsent_ = false;
        }
        if (low_latency_set_) {
            LowLatencyOff(fd_);
            low_latency_set_ = false;
        }
        // Only our own exclusive flag is cleared.
        if (exclusive_set_) {
            ioctl(fd_, TIOCNXCL);
            exclusive_set_ = false;
        }
        ::close(fd_);
        fd_ = -1;
        if (!lock_path_.empty()) {
            ::unlink(lock_path_.c_str());
            lock_path_.clear();
        }
        Forget(this);
    }
    return true;
}

}  // namespace quendal
