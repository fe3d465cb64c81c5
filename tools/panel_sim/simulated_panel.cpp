#include "panel_sim/simulated_panel.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace quendal::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kConfigurePollMs = 10;
constexpr unsigned kNotConnectedPollMs = 10;

enum class ReadResult { Ok, Closed, Silent };

// The termios speed of a baud rate; one the far end does not know does not
// compile.
constexpr speed_t SpeedOf(unsigned baudRate) {
    switch (baudRate) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: throw "no termios speed for this baud rate";
    }
}

constexpr tcflag_t DataBitsOf(unsigned bits) {
    switch (bits) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        case 8: return CS8;
        default: throw "no termios size for these data bits";
    }
}

constexpr speed_t kLineSpeed = SpeedOf(kBaudRate);
constexpr tcflag_t kLineFrame = DataBitsOf(kDataBits) | (kStopBits == 2 ? CSTOPB : 0);

// A wait that no byte on the line can end.
void Pause(milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

// One end of the serial line, with the time a real wire would take for
// each byte when pacing is on.
class Line {
public:
    Line(int fd, unsigned paceBaud) : fd_(fd) {
        if (paceBaud > 0) {
            byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / paceBaud));
        }
    }

    // From here on a hang-up on the line means the updater closed it.
    void SetConnected() { connected_ = true; }

    // Whether the updater has set the line up; `failed` when the line is
    // gone.
    bool Configured(bool& failed) const {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) {
            failed = errno != EINTR;
            return false;
        }
        return IsLoaderLine(tio);
    }

    // Throws away what has come and not been read.
    void DropInput() { tcflush(fd_, TCIFLUSH); }

    // Reads what has come, at least one byte and at most `size`. With a
    // deadline, gives up with Silent when no byte has come by then.
    ReadResult ReadSome(std::uint8_t* into, std::size_t size, std::size_t& got,
                        std::optional<Clock::time_point> by = std::nullopt) {
        got = 0;
        for (;;) {
            int timeout = -1;
            if (by) {
                const auto left = std::chrono::ceil<milliseconds>(*by - Clock::now()).count();
                if (left <= 0) {
                    return ReadResult::Silent;
                }
                timeout = static_cast<int>(left);
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ReadResult::Closed;
            }
            if (ready == 0) {
                continue;  // the deadline is checked above
            }
            if (p.revents & POLLNVAL) {
                return ReadResult::Closed;
            }
            const ssize_t n = ::read(fd_, into, size);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                connected_ = true;
                // On the wire the bytes queue up behind those before them.
                rx_free_ = std::max(rx_free_, Clock::now()) + byte_time_ * n;
                return ReadResult::Ok;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // A pseudo-terminal master reads EIO (and polls POLLHUP) both
            // before the updater opens the line and after it closed it.
            if (!connected_) {
                Pause(milliseconds(kNotConnectedPollMs));
                continue;
            }
            return ReadResult::Closed;
        }
    }

    // Waits until what was read so far would have arrived on a real wire.
    void AwaitArrival() const {
        if (byte_time_ > Clock::duration::zero()) {
            std::this_thread::sleep_until(rx_free_);
        }
    }

    // Writes byte by byte at the wire's pace; false when the line is gone.
    bool Write(std::span<const std::uint8_t> bytes) {
        if (byte_time_ == Clock::duration::zero()) {
            return WriteAll(bytes);
        }
        auto due = std::max(tx_free_, Clock::now());
        for (const std::uint8_t b : bytes) {
            due += byte_time_;
            std::this_thread::sleep_until(due);
            if (!WriteAll(std::span<const std::uint8_t>(&b, 1))) {
                return false;
            }
        }
        tx_free_ = due;
        return true;
    }

    // Closes the line. The descriptor number stays taken (on /dev/null), so
    // that its owner's own close cannot hit a descriptor opened meanwhile.
    void Unplug() {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            ::close(fd_);
            return;
        }
        while (::dup2(null, fd_) < 0 && errno == EINTR) {
        }
        ::close(null);
    }

private:
    bool WriteAll(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
    Clock::duration byte_time_{0};
    Clock::time_point rx_free_{};
    Clock::time_point tx_free_{};
};

// Power-on: once the updater has set up the line, where the line shows it,
// then the delay and the greeting. Whatever came while the panel was off
// is lost. False when the line went first.
bool PowerOn(const PanelOptions& options, Line& line, const LoaderSession& session) {
    if (options.pseudoTerminalLine) {
        bool failed = false;
        while (!line.Configured(failed)) {
            if (failed) {
                return false;
            }
            Pause(milliseconds(kConfigurePollMs));
        }
        line.SetConnected();
    }
    Pause(milliseconds(options.powerOnDelayMs));
    line.DropInput();
    return line.Write(session.Greeting().bytes);
}

bool LastPageAccepted(const LoaderSession& session) {
    const std::vector<ReceivedFrame>& frames = session.Report().frames;
    return !frames.empty() && frames.back().pageNumber == kPageBound - 1 &&
           frames.back().answer == static_cast<std::uint8_t>(Response::Accepted);
}

// Until when the line may stay quiet before the quiet ends the session:
// after a frame that may be the closing frame, and on a serial device,
// whose far end never shows its close, after page 247 was accepted, as no
// page can follow it. No limit otherwise.
std::optional<Clock::time_point> QuietLimit(const PanelOptions& options, const LoaderSession& session,
                                            Clock::time_point takenAt) {
    if (session.AwaitsClosingSilence() || (!options.pseudoTerminalLine && LastPageAccepted(session))) {
        return takenAt + milliseconds(kClosingSilenceMs);
    }
    return std::nullopt;
}

// The session after the greeting: the bytes that come are taken at the
// wire's pace and answered until the session ends. Without a loader the
// line stays up until the updater has read the greeting and closed it:
// closing first would throw the greeting away. Returns when the last byte
// came, `greetedAt` when none came.
Clock::time_point Converse(const PanelOptions& options, Line& line, LoaderSession& session,
                           Clock::time_point greetedAt) {
    auto lastByteAt = greetedAt;
    auto takenAt = greetedAt;  // the last bytes were taken and answered
    std::uint8_t buffer[512];
    while (!session.Ended()) {
        std::size_t got = 0;
        const ReadResult read = line.ReadSome(buffer, sizeof buffer, got, QuietLimit(options, session, takenAt));
        if (read == ReadResult::Silent) {
            if (session.AwaitsClosingSilence()) {
                session.Quiet();
            } else {
                session.Close();  // page 247 accepted: the updater is done
            }
            continue;
        }
        if (read == ReadResult::Closed) {
            session.Close();
            break;
        }
        // The bytes are acted on once a real wire would have delivered them.
        line.AwaitArrival();
        lastByteAt = Clock::now();
        const std::vector<std::uint8_t> replies = session.Feed(std::span<const std::uint8_t>(buffer, got));
        if (!replies.empty() && !line.Write(replies)) {
            session.Close();
            break;
        }
        takenAt = Clock::now();
        if (session.Unplugged()) {
            line.Unplug();
        }
    }
    return lastByteAt;
}

}  // namespace

void SetLoaderLine(termios& tio) {
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= kLineFrame | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, kLineSpeed);
    cfsetospeed(&tio, kLineSpeed);
}

bool IsLoaderLine(const termios& tio) {
    return (tio.c_lflag & (ICANON | ECHO)) == 0 && cfgetospeed(&tio) == kLineSpeed;
}

SimulatedPanel::SimulatedPanel(PanelOptions options) : options_(std::move(options)) {}

PanelReport SimulatedPanel::Run(int lineFd) {
    LoaderSession session(options_);
    Line line(lineFd, options_.paceBaud);
    if (!PowerOn(options_, line, session)) {
        PanelReport report = session.Report();
        report.end = SessionEnd::LineClosed;
        return report;
    }
    const auto greetedAt = Clock::now();
    const auto lastByteAt = Converse(options_, line, session, greetedAt);
    PanelReport report = session.Report();
    report.greeted = true;
    report.elapsedSeconds = std::chrono::duration<double>(lastByteAt - greetedAt).count();
    return report;
}

}  // namespace quendal::sim
