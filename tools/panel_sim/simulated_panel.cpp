#include "panel_sim/simulated_panel.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace quendal::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMemorySize = std::size_t{kPageBound} * kPageSize;
constexpr unsigned kConfigurePollMs = 10;
constexpr unsigned kNotConnectedPollMs = 10;

enum class ReadResult { Ok, Closed, Silent };

// A wait that no byte on the line can end.
void Pause(milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

bool LineConfigured(int fd, bool& failed) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        failed = errno != EINTR;
        return false;
    }
    return (tio.c_lflag & (ICANON | ECHO)) == 0 && cfgetospeed(&tio) == B9600;
}

// One end of the serial line, with the time a real 9600-baud wire would
// take for each byte when pacing is on.
class Line {
public:
    Line(int fd, unsigned paceBaud, std::size_t& bytesReceived)
        : fd_(fd), received_(bytesReceived) {
        if (paceBaud > 0) {
            byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / paceBaud));
        }
    }

    // From here on a hang-up on the line means the updater closed it.
    void SetConnected() { connected_ = true; }

    // Reads exactly `count` bytes. With a deadline, gives up with Silent
    // when not even the first byte has come by then. `got` tells how many
    // bytes arrived before the line closed.
    ReadResult Read(std::uint8_t* into, std::size_t count, std::size_t& got,
                    std::optional<Clock::time_point> firstByteBy = std::nullopt) {
        got = 0;
        while (got < count) {
            int timeout = -1;
            if (firstByteBy && got == 0) {
                const auto left = std::chrono::ceil<milliseconds>(*firstByteBy - Clock::now()).count();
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
            const ssize_t n = ::read(fd_, into + got, count - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                received_ += static_cast<std::size_t>(n);
                connected_ = true;
                // On the wire the bytes queue up behind those before them.
                rx_free_ = std::max(rx_free_, Clock::now()) + byte_time_ * n;
                continue;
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
        return ReadResult::Ok;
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
    std::size_t& received_;
    bool connected_ = false;
    Clock::duration byte_time_{0};
    Clock::time_point rx_free_{};
    Clock::time_point tx_free_{};
};

bool AllErased(const PageFrame& frame) {
    return std::all_of(frame.begin(), frame.begin() + kPageSize, [](std::uint8_t b) { return b == 0xFF; });
}

// A frame of 256 bytes 0xFF that was answered (or left unanswered) and may
// yet turn out to be the closing frame.
struct PendingErased {
    bool active = false;
    std::size_t frameIndex = 0;
    unsigned page = 0;
    bool writeIfPage = false;  // answered 6: a page to write if more follows
};

class Session {
public:
    Session(const PanelOptions& options, int fd)
        : o_(options), fd_(fd), line_(fd, options.paceBaud, report_.bytesReceived), random_(options.seed) {
        report_.memory = o_.memory;
        report_.memory.resize(kMemorySize, 0xFF);
    }

    PanelReport Play() {
        if (!PowerOn()) {
            return Finish(SessionEnd::LineClosed);
        }
        const LoaderGreeting greeting = Greeting();
        if (!line_.Write(greeting.bytes)) {
            return Finish(SessionEnd::LineClosed);
        }
        report_.greeted = true;
        greeted_at_ = Clock::now();
        last_byte_at_ = greeted_at_;
        if (o_.noLoader) {
            // Keep the line up until the updater has read the greeting and
            // closed it: closing first would throw away the unread greeting.
            std::uint8_t byte = 0;
            std::size_t got = 0;
            while (line_.Read(&byte, 1, got) == ReadResult::Ok) {
            }
            return Finish(SessionEnd::NoLoader);
        }
        if (!Identify()) {
            return Finish(SessionEnd::LineClosed);
        }
        return Finish(TakePages());
    }

private:
    bool PowerOn() {
        if (o_.waitForConfiguredLine) {
            bool failed = false;
            while (!LineConfigured(fd_, failed)) {
                if (failed) {
                    return false;
                }
                Pause(milliseconds(kConfigurePollMs));
            }
            line_.SetConnected();
        }
        Pause(milliseconds(o_.powerOnDelayMs));
        // Whatever came while the panel was off is lost.
        tcflush(fd_, TCIFLUSH);
        return true;
    }

    LoaderGreeting Greeting() const {
        LoaderGreeting g;
        g.bytes[6] = o_.noLoader ? 0 : 1;
        return g;
    }

    DeviceInfo Info() const {
        DeviceInfo info;
        info.bytes[0] = static_cast<std::uint8_t>(o_.serial & 0xFF);
        info.bytes[1] = static_cast<std::uint8_t>(o_.serial >> 8);
        info.bytes[2] = o_.dateThird;
        info.bytes[3] = o_.dateSecond;
        info.bytes[4] = o_.dateFirst;
        info.bytes[7] = o_.versionMajor;
        info.bytes[8] = o_.versionMinor;
        return info;
    }

    // Waits for the information request, skipping any other byte, and
    // answers it.
    bool Identify() {
        std::uint8_t byte = 0;
        do {
            std::size_t got = 0;
            if (line_.Read(&byte, 1, got) != ReadResult::Ok) {
                return false;
            }
        } while (byte != kInfoRequest);
        Arrived();
        report_.infoRequested = true;
        return line_.Write(Info().bytes);
    }

    SessionEnd TakePages() {
        PendingErased pending;
        for (;;) {
            PageNumber number{};
            std::size_t got = 0;
            std::optional<Clock::time_point> silenceBy;
            if (pending.active) {
                silenceBy = Clock::now() + milliseconds(kClosingSilenceMs);
            }
            const ReadResult r = line_.Read(number.data(), number.size(), got, silenceBy);
            if (pending.active) {
                if (got == 0) {
                    // Nothing followed: that was the closing frame.
                    MarkClosing(pending.frameIndex);
                    return r == ReadResult::Silent ? SessionEnd::Silence : SessionEnd::LineClosed;
                }
                if (pending.writeIfPage) {
                    WritePage(pending.page, report_.frames[pending.frameIndex].frame);
                }
                pending.active = false;
            }
            if (r != ReadResult::Ok) {
                return SessionEnd::LineClosed;
            }
            const unsigned page = (unsigned{number[0]} << 8) | number[1];

            ReceivedFrame received;
            received.pageNumber = page;
            if (line_.Read(received.frame.data(), received.frame.size(), got) != ReadResult::Ok) {
                return SessionEnd::LineClosed;
            }
            Arrived();
            const std::size_t index = report_.frames.size();
            MaybeCorrupt(received);
            received.checkGood = FrameCheckMatches(page, received.frame);
            if (!received.checkGood) {
                ++report_.badChecks;
            }
            if (page >= kPageBound) {
                ++report_.badPageNumbers;
            }

            if (o_.unplugAfter && index >= *o_.unplugAfter) {
                report_.frames.push_back(received);
                Unplug();
                return SessionEnd::Unplugged;
            }
            if (!o_.silentAfter || index < *o_.silentAfter) {
                received.answer = AnswerTo(index, received);
            }
            if (received.answer == static_cast<std::uint8_t>(Response::Repeat)) {
                ++report_.repeats;
            }
            report_.frames.push_back(received);
            // A page of 0xFF may be the closing frame: it is written only
            // when a further page number shows that it was not.
            const bool accepted = received.answer == static_cast<std::uint8_t>(Response::Accepted);
            const bool erased = page < kPageBound && received.checkGood && AllErased(received.frame) &&
                                (accepted || !received.answer);
            if (received.answer && !line_.Write(std::span<const std::uint8_t>(&*received.answer, 1))) {
                if (erased) {
                    MarkClosing(index);
                }
                return SessionEnd::LineClosed;
            }
            if (erased) {
                pending = PendingErased{true, index, page, accepted};
            } else if (page < kPageBound && accepted) {
                WritePage(page, received.frame);
            }
        }
    }

    void MarkClosing(std::size_t frameIndex) {
        report_.frames[frameIndex].closing = true;
        report_.closedGood = true;
    }

    std::uint8_t AnswerTo(std::size_t index, const ReceivedFrame& received) const {
        if (index < o_.answers.size()) {
            return o_.answers[index];
        }
        if (received.pageNumber >= kPageBound) {
            return static_cast<std::uint8_t>(Response::TransferError);
        }
        return static_cast<std::uint8_t>(received.checkGood ? Response::Accepted : Response::Repeat);
    }

    // Two draws per frame whatever the rate, so that the same seed gives the
    // same faults at the same frame indices.
    void MaybeCorrupt(ReceivedFrame& received) {
        const auto roll = static_cast<std::uint32_t>(random_());
        const auto where = static_cast<std::uint32_t>(random_());
        if (o_.corruptRate <= 0.0 || static_cast<double>(roll) / 4294967296.0 >= o_.corruptRate) {
            return;
        }
        const unsigned bit = where % static_cast<unsigned>(kFrameSize * 8);
        received.frame[bit / 8] = static_cast<std::uint8_t>(received.frame[bit / 8] ^ (1u << (bit % 8)));
        received.flippedBit = bit;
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

    void WritePage(unsigned page, const PageFrame& frame) {
        std::copy(frame.begin(), frame.begin() + kPageSize,
                  report_.memory.begin() + static_cast<std::ptrdiff_t>(std::size_t{page} * kPageSize));
        ++report_.pagesWritten;
        report_.firstPage = std::min(report_.firstPage.value_or(page), page);
        report_.lastPage = std::max(report_.lastPage.value_or(page), page);
    }

    // A message is complete: act on it once a real wire would have
    // delivered it.
    void Arrived() {
        line_.AwaitArrival();
        last_byte_at_ = Clock::now();
    }

    PanelReport Finish(SessionEnd end) {
        report_.end = end;
        if (report_.greeted) {
            report_.elapsedSeconds = std::chrono::duration<double>(last_byte_at_ - greeted_at_).count();
        }
        return std::move(report_);
    }

    const PanelOptions& o_;
    int fd_;
    PanelReport report_;
    Line line_;
    std::mt19937 random_;
    Clock::time_point greeted_at_{};
    Clock::time_point last_byte_at_{};
};

}  // namespace

SimulatedPanel::SimulatedPanel(PanelOptions options) : options_(std::move(options)) {}

PanelReport SimulatedPanel::Run(int lineFd) { return Session(options_, lineFd).Play(); }

}  // namespace quendal::sim
