// ComPort on Linux: a termios device opened non-blocking, waits done with
// poll() against deadlines on the monotonic clock.
#include "port/com_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace quendal {
namespace {

using Clock = std::chrono::steady_clock;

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
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Held by another program: refuse, as a busy COM port is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    if (!Configure(fd, baudRate) || !ModemLinesOff(fd) || !SetTimeouts(timeoutMs)) {
        Close();
        return false;
    }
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
    // Only the receive side: every Write has drained before it returned,
    // so none of our output is waiting. Flushing output as well would, on
    // drivers that count handed-on bytes as unsent (pseudo-terminals among
    // them), throw away what a completed Write had just sent.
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
    // Return only once the bytes have left, as a synchronous write does.
    while (tcdrain(fd_) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool ComPort::Read(std::uint8_t* buffer, std::size_t count) {
    if (!IsOpen()) {
        return false;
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
        ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
    return true;
}

}  // namespace quendal
