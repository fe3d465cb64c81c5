// quendal-update-timing: runs whole updates of the built updater over a
// pseudo-terminal and prints, in one table, what the program adds to the
// time the line itself takes.
//
// The driver plays the panel's loader on the master end itself, so that
// every byte on the line gets a CLOCK_MONOTONIC timestamp where it is
// written or where it arrives. Runs:
//
//   unpaced   the loader answers as fast as the pseudo-terminal goes; gives
//             the updater's CPU time (wait4), its wall time and the
//             turnaround from an answer to the next page number;
//   paced     the same at 9600 baud, 10 bits a byte: the loader sends one
//             byte per 1.0417 ms and acts on the updater's bytes only once
//             a real wire would have delivered them;
//   silent    no greeting ever comes: the CPU the updater burns waiting;
//   floor     a trivial peer that echoes on a line of its own: what the
//             pseudo-terminal and the scheduler cost by themselves, back to
//             back, and (during the paced run) after the same idle time as
//             the updater has before each turnaround.
//
// Usage: quendal-update-timing --image FILE [--updater PATH] [--runs N]
//        [--wait-seconds S] [--floor-rounds N] [--no-paced]
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialogue/messages.h"
#include "image/update_image.h"
#include "protocol/fixed_values.h"
#include "protocol/protocol.h"

#ifndef QUENDAL_UPDATER_PATH
#define QUENDAL_UPDATER_PATH "quendal-update"
#endif

extern char** environ;

namespace {

using namespace quendal;
using Nanos = std::int64_t;

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;
// One byte on the wire: start bit, 8 data bits, stop bit at 9600 baud.
constexpr Nanos kByteTime = (10 * kSecond + kBaudRate / 2) / kBaudRate;

// The wire time of a whole 248-page microcode update: 248 pages and the
// closing frame at 260 bytes each (page number and frame) and the 248
// one-byte answers, 10 bits a byte at 9600 baud.
constexpr double kWireLimitSeconds = 67.7;

// Targets.
constexpr double kTurnaroundP99TargetMs = 0.2;
constexpr double kUpdateCpuTargetMs = 10.0;
constexpr double kWaitCpuTargetMs = 0.5;
constexpr double kPacedRatioTarget = 1.01;

// How long the loader stays off after the updater configured the line.
constexpr Nanos kPowerOnDelay = 100 * kMs;
// How long the silent loader lets the updater settle into its wait before
// the measured interval starts.
constexpr Nanos kSettle = 200 * kMs;

Nanos Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

void SleepUntil(Nanos when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / kSecond);
    ts.tv_nsec = static_cast<long>(when % kSecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double Ms(Nanos n) { return static_cast<double>(n) / 1e6; }

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Errno() { return std::strerror(errno); }

// ---------------------------------------------------------------- the line

class Line {
public:
    Line() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            Fail("cannot create a pseudo-terminal: " + Errno());
        }
        slave_ = ptsname(master_);
    }
    ~Line() { ::close(master_); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int Master() const { return master_; }
    const std::string& SlavePath() const { return slave_; }

    // Waits until the updater has opened the slave end raw at 9600 baud.
    // A master's termios calls act on the slave's settings.
    void AwaitConfigured(Nanos deadline) const {
        for (;;) {
            termios tio{};
            if (tcgetattr(master_, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0 &&
                cfgetospeed(&tio) == B9600) {
                return;
            }
            if (Now() > deadline) {
                Fail("the updater did not configure the line");
            }
            SleepUntil(Now() + kMs);
        }
    }

private:
    int master_ = -1;
    std::string slave_;
};

// The wire at 9600 baud, or none. Bytes the loader sends go out one per
// byte time; bytes from the updater count as arrived one byte time after
// the one before them (or after they were read, if later).
class Wire {
public:
    explicit Wire(bool paced) : paced_(paced) {}
    bool Paced() const { return paced_; }

    void Received(Nanos at, std::size_t count) {
        rx_free_ = std::max(rx_free_, at) + kByteTime * static_cast<Nanos>(count);
    }
    // When the last byte read so far is on the loader's side of the wire.
    Nanos Arrived() const { return rx_free_; }

    // When byte `k` (from 0) of a message that the loader starts sending at
    // `start` has reached the updater's side.
    Nanos Due(Nanos start, std::size_t k) const { return start + kByteTime * static_cast<Nanos>(k + 1); }

    // How late the loader's own sends were, in all: the driver's share of
    // the time over the wire time.
    void AddLate(Nanos late) { late_ += late; }
    Nanos Late() const { return late_; }

private:
    bool paced_;
    Nanos rx_free_ = 0;
    Nanos late_ = 0;
};

enum class Got { Ok, HungUp, TimedOut };

// Reads exactly `count` bytes from the master. `firstAt` gets the moment
// the first of them was seen (poll returned).
Got ReadExactly(int fd, std::uint8_t* into, std::size_t count, Nanos deadline, Wire& wire, Nanos* firstAt = nullptr) {
    std::size_t got = 0;
    while (got < count) {
        const Nanos left = deadline - Now();
        if (left <= 0) {
            return Got::TimedOut;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>((left + kMs - 1) / kMs));
        const Nanos at = Now();
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            Fail("poll on the line: " + Errno());
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, into + got, count - got);
        if (n > 0) {
            if (got == 0 && firstAt != nullptr) {
                *firstAt = at;
            }
            got += static_cast<std::size_t>(n);
            wire.Received(at, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return Got::HungUp;  // EIO: the updater closed its end
    }
    return Got::Ok;
}

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            Fail("write to the line: " + Errno());
        }
    }
}

// Sends a message that starts on the wire at `start` (ignored unpaced).
// Returns the moment its last byte was handed to the master.
Nanos Send(int fd, const std::uint8_t* bytes, std::size_t count, Nanos start, Wire& wire) {
    if (!wire.Paced()) {
        const Nanos at = Now();
        WriteAll(fd, bytes, count);
        return at;
    }
    Nanos at = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Nanos due = wire.Due(start, k);
        SleepUntil(due);
        at = Now();
        wire.AddLate(at - due);
        WriteAll(fd, bytes + k, 1);
    }
    return at;
}

// ----------------------------------------------------------- the updater

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

struct Ended {
    int status = 0;
    rusage usage{};
    Nanos at = 0;  // when it was reaped
    std::string output;
};

std::string g_updater = QUENDAL_UPDATER_PATH;

// Starts the updater as a technician does, with COM1 on `slave`, "1" and
// Enter on standard input, and no controlling terminal.
Child Launch(const std::string& image, const std::string& slave) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        Fail("pipe: " + Errno());
    }
    std::vector<std::string> env{"QUENDAL_COM1=" + slave};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QUENDAL_COM1=", 13) != 0) {
            env.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = g_updater;
    std::string imageArg = image;
    char* argv[] = {program.data(), imageArg.data(), nullptr};

    const pid_t pid = fork();
    if (pid < 0) {
        Fail("fork: " + Errno());
    }
    if (pid == 0) {
        prctl(PR_SET_TIMERSLACK, 0UL);  // the default slack, not the driver's
        setsid();
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    static const char kAnswer[] = "1\n";
    if (::write(in[1], kAnswer, 2) != 2) {
        Fail("cannot give the updater its port number");
    }
    ::close(in[1]);
    return Child{pid, out[0]};
}

// Collects the output until it ends (the process exited), killing the
// process at `deadline`, then reaps it with its resource usage.
Ended Reap(Child& child, Nanos deadline) {
    Ended ended;
    for (;;) {
        const Nanos left = deadline - Now();
        if (left <= 0) {
            kill(-child.pid, SIGKILL);  // its process group: whatever it started too
            break;
        }
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((left + kMs - 1) / kMs)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        ended.output.append(buffer, static_cast<std::size_t>(n));
    }
    while (wait4(child.pid, &ended.status, 0, &ended.usage) < 0 && errno == EINTR) {
    }
    ended.at = Now();
    ::close(child.out);
    child = Child{};
    return ended;
}

// The completion message, as the console writes it (CR LF line ends), at
// the end of the output: the exit status is 1 on every way out.
bool EndsWithCompletion(const std::string& output) {
    std::string tail;
    for (const char c : messages::kUpdateComplete.view()) {
        tail += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return output.size() >= tail.size() && output.compare(output.size() - tail.size(), tail.size(), tail) == 0;
}

Nanos CpuOf(const rusage& u) {
    auto ns = [](const timeval& tv) { return Nanos{tv.tv_sec} * kSecond + Nanos{tv.tv_usec} * 1000; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

// ------------------------------------------------------------ the image

struct Image {
    std::string path;
    unsigned firstPage = 0;
    std::vector<std::array<std::uint8_t, kPageSize>> pages;
};

Image LoadImage(const std::string& path) {
    UpdateImage reader;
    if (reader.Open(path.c_str()) != ImageStatus::Ok) {
        Fail("cannot load the image " + path);
    }
    Image image{path, reader.FirstPageNumber(), {}};
    std::array<std::uint8_t, kPageSize> page{};
    while (reader.NextPage(page)) {
        image.pages.push_back(page);
    }
    return image;
}

// ---------------------------------------------------------- the floor

// A peer on a line of its own that reads one byte and writes two back, in
// blocking mode: the least any program can do for one turnaround. What it
// takes is what the pseudo-terminal and the scheduler take by themselves.
class EchoPeer {
public:
    EchoPeer() {
        const std::string slave = line_.SlavePath();
        pid_ = fork();
        if (pid_ < 0) {
            Fail("fork: " + Errno());
        }
        if (pid_ == 0) {
            Echo(slave);
        }
        std::uint8_t ready = 0;
        if (ReadExactly(line_.Master(), &ready, 1, Now() + 10 * kSecond, wire_) != Got::Ok) {
            Fail("the echo peer did not start");
        }
    }
    ~EchoPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // One byte out, two back: from writing the byte to the reply seen.
    Nanos Ping() {
        const std::uint8_t b = 0x06;
        const Nanos at = Now();
        WriteAll(line_.Master(), &b, 1);
        std::uint8_t two[2];
        Nanos seen = 0;
        if (ReadExactly(line_.Master(), two, 2, Now() + 10 * kSecond, wire_, &seen) != Got::Ok) {
            Fail("the echo peer stopped");
        }
        ++rounds_;
        return seen - at;
    }

    // Ends the peer; its CPU time (user + sys) per round.
    Nanos Stop() {
        const std::uint8_t stop = 0xFF;
        WriteAll(line_.Master(), &stop, 1);
        int status = 0;
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return rounds_ > 0 ? CpuOf(usage) / rounds_ : 0;
    }

private:
    [[noreturn]] static void Echo(const std::string& slave) {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        if (fd < 0 || tcgetattr(fd, &tio) != 0) {
            _exit(1);
        }
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
        std::uint8_t b = 0x55;
        if (::write(fd, &b, 1) != 1) {  // ready
            _exit(1);
        }
        while (::read(fd, &b, 1) == 1 && b != 0xFF) {
            const std::uint8_t two[2] = {0, b};
            if (::write(fd, two, 2) != 2) {
                _exit(1);
            }
        }
        _exit(0);
    }

    Line line_;
    Wire wire_{false};
    pid_t pid_ = -1;
    Nanos rounds_ = 0;
};

struct FloorFigures {
    std::vector<Nanos> turnaround;
    Nanos cpuPerRound = 0;
};

// Pings back to back.
FloorFigures MeasureFloor(int rounds) {
    EchoPeer peer;
    FloorFigures figures;
    for (int i = 0; i < rounds; ++i) {
        figures.turnaround.push_back(peer.Ping());
    }
    figures.cpuPerRound = peer.Stop();
    return figures;
}

// ------------------------------------------------------------ an update

struct UpdateFigures {
    Nanos cpu = 0;   // user + sys of the updater, the whole process
    Nanos wall = 0;  // first greeting byte to the updater reaped
    std::vector<Nanos> turnaround;  // answer written -> next page number seen
    std::vector<Nanos> toFrame;     // answer written -> that page's frame seen
    std::size_t lineBytes = 0;      // both ways, greeting included
    long waits = 0;                 // the updater's voluntary context switches
    long preempted = 0;             // and its involuntary ones
    Nanos loaderLate = 0;           // paced: the driver's sends late, in all
    FloorFigures idleFloor;         // paced: the echo peer between pages
};

// One whole update, the driver playing the loader: greeting, device
// information, then every page checked against the image and answered 6.
// Paced, the echo peer is pinged half way through each frame's wire time,
// when both the updater and the driver have been idle for 135 ms, as they
// are at each turnaround.
UpdateFigures RunUpdate(const Image& image, bool paced) {
    Line line;
    const int fd = line.Master();
    Wire wire(paced);
    std::optional<EchoPeer> peer;
    if (paced) {
        peer.emplace();
    }
    Child child = Launch(image.path, line.SlavePath());
    const Nanos deadline = Now() + (paced ? 180 : 30) * kSecond;
    UpdateFigures figures;
    try {
        line.AwaitConfigured(Now() + 10 * kSecond);
        SleepUntil(Now() + kPowerOnDelay);

        LoaderGreeting greeting;
        greeting.bytes[6] = 1;
        const Nanos start = Now();
        Send(fd, greeting.bytes.data(), greeting.bytes.size(), start, wire);
        figures.lineBytes += greeting.bytes.size();

        std::uint8_t request = 0;
        do {
            if (ReadExactly(fd, &request, 1, deadline, wire) != Got::Ok) {
                Fail("no information request");
            }
            ++figures.lineBytes;
        } while (request != kInfoRequest);
        DeviceInfo info;
        info.bytes = {0x39, 0x30, 17, 3, 15, 0, 0, 0x02, 7};  // serial 12345, 15-3-17, version 2.07
        Send(fd, info.bytes.data(), info.bytes.size(), wire.Arrived(), wire);
        figures.lineBytes += info.bytes.size();

        std::optional<Nanos> answeredAt;
        Nanos txFree = 0;
        for (std::size_t index = 0;; ++index) {
            PageNumber number{};
            Nanos numberAt = 0;
            const Got g = ReadExactly(fd, number.data(), number.size(), deadline, wire, &numberAt);
            if (g == Got::HungUp && index == image.pages.size()) {
                break;  // the image filled the last page: no closing frame
            }
            if (g != Got::Ok) {
                Fail("the line went quiet or closed before page " + std::to_string(index));
            }
            PageFrame frame{};
            Nanos frameAt = 0;
            if (ReadExactly(fd, frame.data(), frame.size(), deadline, wire, &frameAt) != Got::Ok) {
                Fail("frame " + std::to_string(index) + " cut short");
            }
            figures.lineBytes += number.size() + frame.size();
            if (answeredAt) {
                figures.turnaround.push_back(numberAt - *answeredAt);
                figures.toFrame.push_back(frameAt - *answeredAt);
            }
            const unsigned page = (unsigned{number[0]} << 8) | number[1];
            if (page != image.firstPage + index || !FrameCheckMatches(page, frame)) {
                Fail("frame " + std::to_string(index) + " has a wrong page number or check");
            }
            const bool closing = index == image.pages.size();
            const bool dataRight =
                closing ? std::all_of(frame.begin(), frame.begin() + kPageSize, [](std::uint8_t b) { return b == 0xFF; })
                        : std::equal(image.pages[index].begin(), image.pages[index].end(), frame.begin());
            if (!dataRight) {
                Fail("page " + std::to_string(page) + " does not carry the image's data");
            }
            if (closing) {
                break;  // the updater reads no answer to the closing frame
            }
            const auto accepted = static_cast<std::uint8_t>(Response::Accepted);
            const Nanos answerStart = std::max(txFree, wire.Arrived());
            if (peer) {
                SleepUntil(Now() + (wire.Due(answerStart, 0) - Now()) / 2);
                figures.idleFloor.turnaround.push_back(peer->Ping());
            }
            answeredAt = Send(fd, &accepted, 1, answerStart, wire);
            txFree = wire.Due(answerStart, 0);
            ++figures.lineBytes;
        }
        const Ended ended = Reap(child, deadline);
        if (!WIFEXITED(ended.status) || !EndsWithCompletion(ended.output)) {
            Fail("the updater did not report the update complete");
        }
        figures.cpu = CpuOf(ended.usage);
        figures.waits = ended.usage.ru_nvcsw;
        figures.preempted = ended.usage.ru_nivcsw;
        figures.wall = ended.at - start;
        figures.loaderLate = wire.Late();
        if (peer) {
            figures.idleFloor.cpuPerRound = peer->Stop();
        }
    } catch (...) {
        if (child.pid > 0) {
            kill(-child.pid, SIGKILL);  // its process group: whatever it started too
            Reap(child, Now() + kSecond);
        }
        throw;
    }
    return figures;
}

// ------------------------------------------------------ the silent loader

struct WaitFigures {
    Nanos cpu = 0;
    long wakeups = 0;  // context switches of the updater in the interval
};

long ContextSwitches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

Nanos ProcessCpu(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        Fail("the updater ended while it should wait for the greeting");
    }
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

WaitFigures MeasureSilentWait(const Image& image, Nanos interval) {
    Line line;
    Child child = Launch(image.path, line.SlavePath());
    WaitFigures figures;
    try {
        line.AwaitConfigured(Now() + 10 * kSecond);
        SleepUntil(Now() + kSettle);
        const Nanos cpu0 = ProcessCpu(child.pid);
        const long switches0 = ContextSwitches(child.pid);
        SleepUntil(Now() + interval);
        figures.cpu = ProcessCpu(child.pid) - cpu0;
        figures.wakeups = ContextSwitches(child.pid) - switches0;
    } catch (...) {
        kill(-child.pid, SIGKILL);  // its process group: whatever it started too
        Reap(child, Now() + kSecond);
        throw;
    }
    kill(-child.pid, SIGKILL);  // its process group: whatever it started too
    Reap(child, Now() + kSecond);
    return figures;
}

// ------------------------------------------------------------ the table

// Nearest rank: the smallest sample with at least q of all at or below it.
Nanos Quantile(std::vector<Nanos> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// "p50 / p99 / max unit"
std::string Spread(const std::vector<Nanos>& v, bool inMs) {
    const double scale = inMs ? 1e6 : 1e3;
    auto f = [&](Nanos n) { return Fixed(static_cast<double>(n) / scale, inMs ? 2 : 1); };
    return f(Quantile(v, 0.5)) + " / " + f(Quantile(v, 0.99)) + " / " + f(Quantile(v, 1.0)) + (inMs ? " ms" : " us");
}

struct Row {
    std::string measure, figure, target, result;
};

std::string Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

void PrintTable(const std::vector<Row>& rows) {
    std::size_t w[3] = {7, 6, 6};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.measure.size());
        w[1] = std::max(w[1], r.figure.size());
        w[2] = std::max(w[2], r.target.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                    static_cast<int>(w[2]), c.c_str(), d.c_str());
    };
    line("measure", "figure", "target", "");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "----");
    for (const Row& r : rows) {
        line(r.measure, r.figure, r.target, r.result);
    }
}

std::string Machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, Linux " + u.release;
}

struct Options {
    std::string image;
    int runs = 20;
    double waitSeconds = 5.0;
    int floorRounds = 2000;
    bool paced = true;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Fail(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--image") {
            o.image = value();
        } else if (a == "--updater") {
            g_updater = value();
        } else if (a == "--runs") {
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--wait-seconds") {
            o.waitSeconds = std::max(0.1, std::stod(value()));
        } else if (a == "--floor-rounds") {
            o.floorRounds = std::max(1, std::stoi(value()));
        } else if (a == "--no-paced") {
            o.paced = false;
        } else {
            Fail("unknown argument " + a +
                 "\nusage: quendal-update-timing --image FILE [--updater PATH] [--runs N] [--wait-seconds S]"
                 " [--floor-rounds N] [--no-paced]");
        }
    }
    if (o.image.empty()) {
        Fail("--image FILE is needed");
    }
    return o;
}

int Main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // The loader's own sleeps end on time; the updater gets the default.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const Image image = LoadImage(o.image);

    std::fprintf(stderr, "floor: %d echo round trips\n", o.floorRounds);
    const FloorFigures floor = MeasureFloor(o.floorRounds);

    std::fprintf(stderr, "unpaced: %d whole updates\n", o.runs);
    std::vector<Nanos> cpu, wall, turnaround, toFrame;
    for (int i = 0; i < o.runs; ++i) {
        const UpdateFigures f = RunUpdate(image, false);
        cpu.push_back(f.cpu);
        wall.push_back(f.wall);
        turnaround.insert(turnaround.end(), f.turnaround.begin(), f.turnaround.end());
        toFrame.insert(toFrame.end(), f.toFrame.begin(), f.toFrame.end());
    }

    std::fprintf(stderr, "silent loader: %.1f s of waiting\n", o.waitSeconds);
    const WaitFigures waiting = MeasureSilentWait(image, static_cast<Nanos>(o.waitSeconds * 1e9));

    std::optional<UpdateFigures> paced;
    if (o.paced) {
        std::fprintf(stderr, "paced: one whole update at %u baud (about %.0f s)\n", kBaudRate, kWireLimitSeconds);
        paced = RunUpdate(image, true);
    }

    const double pages = static_cast<double>(image.pages.size());
    const std::string p99Target = "p99 <= " + Fixed(kTurnaroundP99TargetMs, 1) + " ms";
    auto cpuRound = [](Nanos n) { return ", " + Fixed(static_cast<double>(n) / 1e3, 1) + " us CPU a round"; };

    std::vector<Row> rows;
    const double cpuMedianMs = Ms(Quantile(cpu, 0.5));
    rows.push_back({"CPU, whole update, unpaced (p50 / p99 / max of " + std::to_string(o.runs) + ")", Spread(cpu, true),
                    "p50 <= " + Fixed(kUpdateCpuTargetMs, 0) + " ms", Verdict(cpuMedianMs <= kUpdateCpuTargetMs)});
    if (paced) {
        // Paced, the updater wakes from idle for every page, and the same
        // work costs more cold: the target grows by what idling costs the
        // echo peer on this machine (its CPU a round idle over back to back).
        const double coldFactor = floor.cpuPerRound > 0
                                      ? std::max(1.0, static_cast<double>(paced->idleFloor.cpuPerRound) /
                                                          static_cast<double>(floor.cpuPerRound))
                                      : 1.0;
        const double allowed = kUpdateCpuTargetMs * coldFactor;
        rows.push_back({"CPU, whole update, paced 9600 baud",
                        Fixed(Ms(paced->cpu), 2) + " ms; switches " + std::to_string(paced->waits) + " vol + " +
                            std::to_string(paced->preempted) + " invol",
                        "<= " + Fixed(allowed, 1) + " ms (10 ms x " + Fixed(coldFactor, 1) + " cold)",
                        Verdict(Ms(paced->cpu) <= allowed)});
    }
    rows.push_back({"wall, whole update, unpaced (p50 / p99 / max)", Spread(wall, true), "-", "info"});
    rows.push_back({"answer -> next page number, unpaced (p50 / p99 / max)", Spread(turnaround, false), p99Target,
                    Verdict(Ms(Quantile(turnaround, 0.99)) <= kTurnaroundP99TargetMs)});
    rows.push_back({"  floor: echo peer, back to back", Spread(floor.turnaround, false) + cpuRound(floor.cpuPerRound),
                    "-", "info"});
    if (paced) {
        rows.push_back({"answer -> next page number, paced (p50 / p99 / max)", Spread(paced->turnaround, false),
                        p99Target, Verdict(Ms(Quantile(paced->turnaround, 0.99)) <= kTurnaroundP99TargetMs)});
        rows.push_back({"  floor: echo peer, idle between paced pages",
                        Spread(paced->idleFloor.turnaround, false) + cpuRound(paced->idleFloor.cpuPerRound), "-",
                        "info"});
    }
    rows.push_back({"answer -> frame's first byte, unpaced (p50 / p99 / max)", Spread(toFrame, false), "-", "info"});
    const double waitCpuMs = Ms(waiting.cpu);
    rows.push_back({"CPU while waiting " + Fixed(o.waitSeconds, 1) + " s for a silent loader",
                    Fixed(waitCpuMs, 3) + " ms, " + std::to_string(waiting.wakeups) + " wakeups",
                    "<= " + Fixed(kWaitCpuTargetMs, 1) + " ms", Verdict(waitCpuMs <= kWaitCpuTargetMs)});
    if (paced) {
        const double wallS = static_cast<double>(paced->wall) / 1e9;
        const double ratio = wallS / kWireLimitSeconds;
        rows.push_back({"wall, paced 9600 baud, / " + Fixed(kWireLimitSeconds, 1) + " s wire limit",
                        Fixed(wallS, 3) + " s = " + Fixed(ratio, 4), "<= " + Fixed(kPacedRatioTarget, 2),
                        Verdict(ratio <= kPacedRatioTarget)});
        const double ownWire = static_cast<double>(paced->lineBytes) * static_cast<double>(kByteTime) / 1e9;
        const double overMs = (wallS - ownWire) * 1e3;
        const double lateMs = Ms(paced->loaderLate);
        rows.push_back({"  over the wire time of its " + std::to_string(paced->lineBytes) + " bytes, " +
                            Fixed(ownWire, 3) + " s",
                        Fixed(overMs, 1) + " ms: " + Fixed((overMs - lateMs) * 1e3 / pages, 0) + " us a page, driver " +
                            Fixed(lateMs, 1) + " ms",
                        "-", "info"});
    }

    std::printf("\nquendal-update timing: %zu-page image %s, pseudo-terminal line\n", image.pages.size(),
                o.image.c_str());
    std::printf("updater %s\nmachine %s\n\n", g_updater.c_str(), Machine().c_str());
    PrintTable(rows);
    const bool missed = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.result == "MISS"; });
    std::printf("\n%s\n", missed ? "some targets MISSED" : "every target met");
    return missed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quendal-update-timing: %s\n", e.what());
        return 2;
    }
}
