#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quendal::test {

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    slave_path_ = ptsname(master_);
}

PseudoTerminal::~PseudoTerminal() { Unplug(); }

void PseudoTerminal::Unplug() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void PseudoTerminal::Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to the pseudo-terminal failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

void PseudoTerminal::Send(const std::string& bytes) { Send(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

std::vector<std::uint8_t> PseudoTerminal::Receive(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{master_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        std::uint8_t buffer[512];
        const std::size_t want = std::min(sizeof buffer, count - got.size());
        const ssize_t n = ::read(master_, buffer, want);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // EIO before the slave is opened, or after it closed.
            if (p.revents & POLLHUP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

bool PseudoTerminal::WaitForRawMode(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        termios tio{};
        if (tcgetattr(master_, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0 && cfgetospeed(&tio) == B9600) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

HeldLine::HeldLine(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        Release();
    }
}

void HeldLine::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace quendal::test
