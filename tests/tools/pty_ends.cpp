/*
 * Runs a simulated panel and a small updater against each other over a pseudo-terminal. The panel
 * works on the master end in a thread of its own and leaves its report for whoever joins that
 * thread; the updater opens the slave by path, sets it raw and exchanges bytes under a deadline. A
 * session starts with Identify, goes on with page frames and perhaps a closing frame, and is read
 * back with Finish, which blocks until the panel has ended.
 */
#include "pty_ends.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quendal::test {
namespace {

int OpenRawLine(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, where a hang-up would
    // raise SIGHUP.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // A read blocks until at least one byte is there, so a result of 0 means a hang-up and not an
    // idle line.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

}  // namespace

PanelOnPty::PanelOnPty(sim::PanelOptions options) {
    // Started in the body, when line_ and report_ exist. The thread writes report_ through this,
    // so nobody may read it before the join.
    thread_ = std::thread([this, o = std::move(options)] { report_ = sim::SimulatedPanel(o).Run(line_.Master()); });
}

PanelOnPty::~PanelOnPty() {
    // Finish has already joined if it was called, and then nothing is left to do here.
    if (thread_.joinable()) {
        // A panel still waiting for its updater powers on into a line
        // that is already closed again, and ends.
        try {
            ::close(OpenRawLine(line_.SlavePath()));
        } catch (const std::runtime_error&) {
            // Unplugged: the session has ended already.
        }
        thread_.join();
    }
}

sim::PanelReport PanelOnPty::Finish() {
    thread_.join();
    return report_;
}

UpdaterEnd::UpdaterEnd(const std::string& path) : fd_(OpenRawLine(path)) {}

void UpdaterEnd::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the end as closed, so the destructor after an explicit Close does not close a
        // descriptor number that has since been reused.
        fd_ = -1;
    }
}

void UpdaterEnd::Send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to the line failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

UpdaterEnd::Received UpdaterEnd::Receive(std::size_t count, std::chrono::milliseconds timeout) {
    Received r;
    // Fixed once, so interrupted calls and bytes arriving in pieces do not stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (r.bytes.size() < count) {
        // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        std::uint8_t buffer[512];
        // Never takes more than was asked for; later bytes stay in the line for the next Receive.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - r.bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            r.lineFailed = true;
            break;
        }
        r.bytes.insert(r.bytes.end(), buffer, buffer + n);
    }
    return r;
}

UpdaterEnd::Identity UpdaterEnd::Identify() {
    Identity id;
    id.greeting = Receive(LoaderGreeting::kSize).bytes;
    if (id.greeting.size() == LoaderGreeting::kSize) {
        Send(std::span<const std::uint8_t>(&kInfoRequest, 1));
        id.info = Receive(DeviceInfo::kSize).bytes;
    }
    return id;
}

std::optional<std::uint8_t> UpdaterEnd::SendFrame(unsigned pageNumber, const PageFrame& frame,
                                                  std::chrono::milliseconds timeout) {
    // The number sent and the number the frame was made for are separate, so a test can make them
    // disagree.
    const PageNumber number = EncodePageNumber(pageNumber);
    Bytes message(number.begin(), number.end());
    message.insert(message.end(), frame.begin(), frame.end());
    Send(message);
    const Received answer = Receive(1, timeout);
    // A time-out and a failed line both end up here as no answer; Receive tells them apart.
    if (answer.bytes.empty()) {
        return std::nullopt;
    }
    return answer.bytes[0];
}

void UpdaterEnd::SendClosing(unsigned pageNumber) {
    const PageNumber number = EncodePageNumber(pageNumber);
    Bytes message(number.begin(), number.end());
    const PageFrame frame = MakeClosingFrame(pageNumber);
    message.insert(message.end(), frame.begin(), frame.end());
    Send(message);
}

}  // namespace quendal::test
