// quendal-update-timing: runs whole updates of the built updater over a
// pseudo-terminal and prints, in one table, what the program adds to the
// time the line itself takes.
//
// The driver runs the simulated panel's loader (LoaderSession) on the
// master end itself, so that every byte on the line gets a CLOCK_MONOTONIC
// timestamp where it is written or where it arrives (wire.h); the loader
// decides every answer, and its verdict says whether the update took.
// Runs:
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
//             the updater has before each turnaround;
//   a page    the unpaced updates taken in turns with the minimal program
//             (quendal-minimal-updater: page number, purge, frame, answer,
//             dot, nothing else) and, for both, with updates of the image's
//             first 8 pages: the CPU of a page is the whole update's less
//             the short one's, over the pages between; and the turnaround
//             of both;
//   previous  with --previous PATH, another build of the updater (the
//             previous release) run unpaced the same number of times, each
//             run right after one of this updater's, so that both share the
//             machine's load: their CPU a page side by side;
//   start     the updater's CPU from its start to its first page number,
//             in turns with that of the minimal program (the same
//             yardstick as for a page), which only opens the line, greets,
//             asks for the device information and reads the image;
//   hoard     other processes holding many descriptors (--hoard N, a
//             million unless told; as many processes as their limit of open
//             files asks for): the time from the updater's start to
//             its «COM1 открыт», whether its log says the look for holders
//             was cut short, and the time of --ports; beside them, the
//             previous release's where one is given.
//
// Usage: quendal-update-timing --image FILE [--updater PATH] [--minimal PATH]
//        [--previous PATH] [--runs N] [--wait-seconds S] [--floor-rounds N]
//        [--hoard N] [--no-paced]
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/update_image.h"
#include "panel_sim/loader_session.h"
#include "protocol/protocol.h"
#include "support/child_process.h"
#include "support/expected.h"
#include "support/pty.h"
#include "support/updater_process.h"
#include "table.h"
#include "wire.h"

#ifndef QUENDAL_UPDATER_PATH
#define QUENDAL_UPDATER_PATH "quendal-update"
#endif
#ifndef QUENDAL_MINIMAL_PATH
#define QUENDAL_MINIMAL_PATH "quendal-minimal-updater"
#endif

namespace {

using namespace quendal;
using namespace quendal::bench;

// The wire time of a whole 248-page microcode update: 248 pages and the
// closing frame at 260 bytes each (page number and frame) and the 248
// one-byte answers, 10 bits a byte at 9600 baud.
constexpr double kWireLimitSeconds = 67.7;

// Targets.
constexpr double kTurnaroundP99TargetMs = 0.2;
constexpr double kUpdateCpuTargetMs = 10.0;
constexpr double kWaitCpuTargetMs = 0.5;
constexpr double kPacedRatioTarget = 1.01;
constexpr double kStartRatioTarget = 3.0;   // the updater's start over the floor's
constexpr double kHoardOpenTargetS = 0.3;   // start to «COM1 открыт», a million descriptors held elsewhere

// The updater against the minimal program: its CPU a page, and its
// turnaround (p50).
constexpr double kPageCpuRatioTarget = 1.2;
constexpr double kTurnaroundRatioTarget = 1.1;

// The pages of the short update whose CPU is taken from the whole one's.
constexpr std::size_t kShortImagePages = 8;

// How long the loader stays off after the updater configured the line.
constexpr Nanos kPowerOnDelay = 100 * kMs;
// How long the silent loader lets the updater settle into its wait before
// the measured interval starts.
constexpr Nanos kSettle = 200 * kMs;

// ----------------------------------------------------------- the updater

std::string g_updater = QUENDAL_UPDATER_PATH;
std::string g_minimal = QUENDAL_MINIMAL_PATH;
std::string g_previous;  // the previous release's updater; empty: none

// Starts `updater` as a technician does, with COM1 on `slave`, "1" and
// Enter on standard input, and no controlling terminal.
test::ChildOptions UpdaterRun(const std::string& updater, const std::string& image, const std::string& slave) {
    test::ChildOptions o;
    o.argv = {updater, image};
    o.input = "1\n";
    // The texts in CP866, as the completion text is compared.
    o.environment = {{"QUENDAL_COM1", slave}, {"LC_ALL", test::kTextsLocale}};
    return o;
}

// Collects the output until it ends (the process exited), killing the
// process at `deadline`, then reaps it with its resource usage.
test::ChildResult Reap(test::ChildProcess& child, Nanos deadline) {
    const Nanos left = std::max<Nanos>(deadline - Now(), kSecond);
    return child.Wait(static_cast<int>(left / kSecond));
}

Nanos At(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The completion message at the end of the output: the exit status is 1
// on every way out.
bool EndsWithCompletion(const std::string& output) { return output.ends_with(test::kComplete); }

Nanos CpuOf(const rusage& u) {
    auto ns = [](const timeval& tv) { return Nanos{tv.tv_sec} * kSecond + Nanos{tv.tv_usec} * 1000; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

// The CPU the live process `pid` has used so far.
Nanos ProcessCpu(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        Fail("the updater ended while it should wait for the greeting");
    }
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

// ------------------------------------------------------------ the image

struct Image {
    std::string path;
    unsigned firstPage = 0;
    std::vector<std::array<std::uint8_t, kPageSize>> pages;
};

Image LoadImage(const std::string& path);

// The image's header and its first `pages` pages, written to `path`.
Image ShortImage(const std::string& from, std::size_t pages, const std::string& path) {
    std::ifstream file(from, std::ios::binary);
    std::vector<char> bytes(kImageHeaderSize + pages * kPageSize);
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        Fail("the image " + from + " holds fewer than " + std::to_string(pages) + " pages");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
        Fail("cannot write " + path);
    }
    return LoadImage(path);
}

Image LoadImage(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    UpdateImage reader;
    if (!file.is_open() || reader.Load(bytes) != ImageStatus::Ok) {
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
        Write(&b);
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
        Write(&stop);
        int status = 0;
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return rounds_ > 0 ? CpuOf(usage) / rounds_ : 0;
    }

private:
    void Write(const std::uint8_t* byte) {
        if (!Send(line_.Master(), byte, 1, 0, wire_)) {
            Fail("the echo peer hung up");
        }
    }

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

    test::PseudoTerminal line_;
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

// One whole update, the driver running the loader: greeting, device
// information, then every frame answered as the loader decides; at the
// end its verdict and memory are checked against the image. Paced, the
// echo peer is pinged half way through each frame's wire time, when both
// the updater and the driver have been idle for 135 ms, as they are at
// each turnaround.
class UpdateRun {
public:
    UpdateRun(const Image& image, bool paced, const std::string& program)
        : image_(image),
          wire_(paced),
          peer_(PeerIf(paced)),
          child_(UpdaterRun(program, image.path, line_.SlavePath())),
          deadline_(Now() + (paced ? 180 : 30) * kSecond) {}

    // Once the updater has set up the line, after the power-on delay.
    void PowerOn() {
        if (!line_.WaitForRawMode(std::chrono::seconds(10))) {
            Fail("the updater did not configure the line");
        }
        SleepUntil(Now() + kPowerOnDelay);
    }

    // The greeting, the information request and the device information.
    void Identify() {
        const LoaderGreeting greeting = loader_.Greeting();
        start_ = Now();
        if (!Send(fd_, greeting.bytes.data(), greeting.bytes.size(), start_, wire_)) {
            Fail("the line hung up before the greeting");
        }
        figures_.lineBytes += greeting.bytes.size();

        std::vector<std::uint8_t> info;
        while (info.empty()) {
            std::uint8_t request = 0;
            if (ReadExactly(fd_, &request, 1, deadline_, wire_) != Got::Ok) {
                Fail("no information request");
            }
            ++figures_.lineBytes;
            info = loader_.Feed(std::span<const std::uint8_t>(&request, 1));
        }
        if (!Send(fd_, info.data(), info.size(), wire_.Arrived(), wire_)) {
            Fail("the line hung up before the device information");
        }
        figures_.lineBytes += info.size();
    }

    // Page numbers and frames until the updater closes the line: after the
    // closing frame, or after page 247 when the image fills it.
    void TakePages() {
        for (std::size_t index = 0; TakeFrame(index); ++index) {
        }
    }

    // The updater's CPU once its first page number has arrived, the image
    // read and the first frame on its way: what its start cost.
    Nanos CpuAtFirstPage() {
        std::array<std::uint8_t, kPageNumberSize> number{};
        if (ReadExactly(fd_, number.data(), number.size(), deadline_, wire_) != Got::Ok) {
            Fail("no first page number");
        }
        return ProcessCpu(child_.Pid());
    }

    // The updater's end and the loader's verdict checked; the figures.
    UpdateFigures Finish() {
        const test::ChildResult ended = Reap(child_, deadline_);
        if (ended.status != 1 || !EndsWithCompletion(ended.output)) {
            Fail("the updater did not report the update complete");
        }
        if (!LoaderHoldsImage()) {
            Fail("the loader did not take the image whole");
        }
        figures_.cpu = CpuOf(ended.usage);
        figures_.waits = ended.usage.ru_nvcsw;
        figures_.preempted = ended.usage.ru_nivcsw;
        figures_.wall = At(ended.endedAt) - start_;
        figures_.loaderLate = wire_.Late();
        if (peer_) {
            figures_.idleFloor.cpuPerRound = peer_->Stop();
        }
        return figures_;
    }

private:
    static std::optional<EchoPeer> PeerIf(bool paced) {
        if (!paced) {
            return std::nullopt;
        }
        return std::optional<EchoPeer>(std::in_place);
    }

    // One page number and its frame, answered; false once the updater has
    // closed the line.
    bool TakeFrame(std::size_t index) {
        std::array<std::uint8_t, kPageNumberSize + kFrameSize> message{};
        Nanos numberAt = 0;
        const Got g = ReadExactly(fd_, message.data(), kPageNumberSize, deadline_, wire_, &numberAt);
        if (g == Got::HungUp) {
            loader_.Close();
            return false;
        }
        if (g != Got::Ok) {
            Fail("the line went quiet before frame " + std::to_string(index));
        }
        Nanos frameAt = 0;
        if (ReadExactly(fd_, message.data() + kPageNumberSize, kFrameSize, deadline_, wire_, &frameAt) != Got::Ok) {
            Fail("frame " + std::to_string(index) + " cut short");
        }
        figures_.lineBytes += message.size();
        if (answeredAt_) {
            figures_.turnaround.push_back(numberAt - *answeredAt_);
            figures_.toFrame.push_back(frameAt - *answeredAt_);
        }
        const std::vector<std::uint8_t> answer = loader_.Feed(message);
        if (answer.size() != 1) {
            Fail("the loader did not answer frame " + std::to_string(index));
        }
        return Answer(answer);
    }

    // Sends the loader's answer when the wire is free; false when the
    // updater is gone. The loader answers the closing frame as any page,
    // not knowing it yet; the updater reads no answer to it and may be
    // gone.
    bool Answer(const std::vector<std::uint8_t>& answer) {
        const Nanos answerStart = std::max(txFree_, wire_.Arrived());
        if (peer_) {
            SleepUntil(Now() + (wire_.Due(answerStart, 0) - Now()) / 2);
            figures_.idleFloor.turnaround.push_back(peer_->Ping());
        }
        const std::optional<Nanos> sent = Send(fd_, answer.data(), answer.size(), answerStart, wire_);
        if (!sent) {
            loader_.Close();
            return false;
        }
        answeredAt_ = sent;
        txFree_ = wire_.Due(answerStart, 0);
        ++figures_.lineBytes;
        return true;
    }

    // The update complete by the loader's verdict, without a repeat, and
    // every page of the image in its memory.
    bool LoaderHoldsImage() const {
        const sim::PanelReport& report = loader_.Report();
        if (!report.complete || report.repeats != 0) {
            return false;
        }
        for (std::size_t n = 0; n < image_.pages.size(); ++n) {
            const auto at = report.memory.begin() + static_cast<std::ptrdiff_t>((image_.firstPage + n) * kPageSize);
            if (!std::equal(image_.pages[n].begin(), image_.pages[n].end(), at)) {
                return false;
            }
        }
        return true;
    }

    const Image& image_;
    test::PseudoTerminal line_;
    const int fd_ = line_.Master();
    Wire wire_;
    std::optional<EchoPeer> peer_;
    test::ChildProcess child_;
    const Nanos deadline_;
    sim::LoaderSession loader_{sim::LoaderOptions{}};
    UpdateFigures figures_;
    Nanos start_ = 0;
    std::optional<Nanos> answeredAt_;
    Nanos txFree_ = 0;
};

UpdateFigures RunUpdate(const Image& image, bool paced, const std::string& updater = g_updater) {
    UpdateRun run(image, paced, updater);
    run.PowerOn();
    run.Identify();
    run.TakePages();
    return run.Finish();
}

// ------------------------------------------------------------ the start

// A program's CPU up to its first page: the updater's, or the minimal
// program's for the floor of it.
Nanos StartCpu(const Image& image, const std::string& program = g_updater) {
    UpdateRun run(image, false, program);
    run.PowerOn();
    run.Identify();
    return run.CpuAtFirstPage();  // the program is ended as the run goes
}

// How many processes there are: what the updater's look for holders goes through.
std::size_t ProcessCount() {
    std::size_t count = 0;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
        }
        closedir(proc);
    }
    return count;
}

// ------------------------------------------------------------ the hoard

struct HoardFigures {
    Nanos toOpen = 0;         // the updater's start to «COM1 открыт»
    bool logSaysCutShort = false;
    Nanos ports = 0;          // a whole --ports
    bool portsSayCutShort = false;
};

// The updater of `updater` opening COM1 while whatever holds descriptors
// now holds them, and its --ports.
HoardFigures MeasureOpen(const std::string& updater, const std::string& logPath) {
    HoardFigures figures;
    test::PseudoTerminal line;
    test::ChildOptions o = UpdaterRun(updater, "/nonexistent/image.dat", line.SlavePath());
    std::remove(logPath.c_str());
    o.environment.push_back({"QUENDAL_LOG", logPath});
    const Nanos start = Now();
    {
        test::ChildProcess child(o);
        if (!child.WaitForOutput(test::PortOpen("COM1"), 60)) {
            Fail("the updater did not open COM1");
        }
        figures.toOpen = Now() - start;
    }
    std::ifstream log(logPath);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    figures.logSaysCutShort = text.find("просмотр процессов прерван") != std::string::npos;
    std::remove(logPath.c_str());

    test::ChildOptions ports;
    ports.argv = {updater, "--ports"};
    const Nanos portsStart = Now();
    test::ChildProcess list(ports);
    const test::ChildResult ended = list.Wait(120);
    figures.ports = At(ended.endedAt) - portsStart;
    figures.portsSayCutShort = ended.output.find(test::Console("Просмотр процессов прерван")) != std::string::npos;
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


WaitFigures MeasureSilentWait(const Image& image, Nanos interval) {
    test::PseudoTerminal line;
    test::ChildProcess child(UpdaterRun(g_updater, image.path, line.SlavePath()));
    WaitFigures figures;
    if (!line.WaitForRawMode(std::chrono::seconds(10))) {
        Fail("the updater did not configure the line");
    }
    SleepUntil(Now() + kSettle);
    const Nanos cpu0 = ProcessCpu(child.Pid());
    const long switches0 = ContextSwitches(child.Pid());
    SleepUntil(Now() + interval);
    figures.cpu = ProcessCpu(child.Pid()) - cpu0;
    figures.wakeups = ContextSwitches(child.Pid()) - switches0;
    return figures;  // the child is killed as it goes
}

// ------------------------------------------------------------ the run

struct Options {
    std::string image;
    int runs = 20;
    double waitSeconds = 5.0;
    int floorRounds = 2000;
    std::size_t hoard = 1'000'000;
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
        } else if (a == "--minimal") {
            g_minimal = value();
        } else if (a == "--previous") {
            g_previous = value();
        } else if (a == "--runs") {
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--wait-seconds") {
            o.waitSeconds = std::max(0.1, std::stod(value()));
        } else if (a == "--floor-rounds") {
            o.floorRounds = std::max(1, std::stoi(value()));
        } else if (a == "--hoard") {
            o.hoard = static_cast<std::size_t>(std::max(1L, std::stol(value())));
        } else if (a == "--no-paced") {
            o.paced = false;
        } else {
            Fail("unknown argument " + a +
                 "\nusage: quendal-update-timing --image FILE [--updater PATH] [--minimal PATH] [--previous PATH] [--runs N]"
                 " [--wait-seconds S] [--floor-rounds N] [--hoard N] [--no-paced]");
        }
    }
    if (o.image.empty()) {
        Fail("--image FILE is needed");
    }
    return o;
}

// Everything measured, in the order taken.
struct Measured {
    FloorFigures floor;
    // The unpaced updates: one sample a run, or a turnaround.
    std::vector<Nanos> cpu, wall, turnaround, toFrame;
    std::vector<Nanos> previousCpu;  // the previous release's, one a run
    // A page: the whole update's CPU less the short one's, one a run, of
    // the updater and of the minimal program; the minimal's turnarounds.
    std::vector<Nanos> pageCpu, minimalPageCpu, minimalTurnaround;
    WaitFigures waiting;
    std::optional<UpdateFigures> paced;
    // The start: one sample a run of each, taken in turns.
    std::vector<Nanos> startCpu, floorStartCpu, previousStartCpu;
    std::size_t processes = 0;  // under /proc as the starts began
    // Another process holding descriptors: how many it got, and the
    // figures of this updater and of the previous release.
    std::size_t hoarded = 0, hoarders = 0;
    HoardFigures quiet, hoard;
    std::optional<HoardFigures> previousHoard;
};

Measured Measure(const Options& o, const Image& image, const Image& shortImage) {
    Measured m;
    std::fprintf(stderr, "floor: %d echo round trips\n", o.floorRounds);
    m.floor = MeasureFloor(o.floorRounds);

    std::fprintf(stderr, "unpaced: %d whole updates, each with one of the minimal program and a %zu-page one of both%s\n",
                 o.runs, kShortImagePages, g_previous.empty() ? "" : ", and one of the previous release");
    for (int i = 0; i < o.runs; ++i) {
        const UpdateFigures f = RunUpdate(image, false);
        m.cpu.push_back(f.cpu);
        m.wall.push_back(f.wall);
        m.turnaround.insert(m.turnaround.end(), f.turnaround.begin(), f.turnaround.end());
        m.toFrame.insert(m.toFrame.end(), f.toFrame.begin(), f.toFrame.end());
        if (!g_previous.empty()) {
            m.previousCpu.push_back(RunUpdate(image, false, g_previous).cpu);
        }
        const UpdateFigures minimal = RunUpdate(image, false, g_minimal);
        m.minimalTurnaround.insert(m.minimalTurnaround.end(), minimal.turnaround.begin(), minimal.turnaround.end());
        m.pageCpu.push_back(f.cpu - RunUpdate(shortImage, false).cpu);
        m.minimalPageCpu.push_back(minimal.cpu - RunUpdate(shortImage, false, g_minimal).cpu);
    }

    std::fprintf(stderr, "start: %d runs of the updater up to its first page, in turns with the floor\n", o.runs);
    m.processes = ProcessCount();
    for (int i = 0; i < o.runs; ++i) {
        m.startCpu.push_back(StartCpu(image));
        m.floorStartCpu.push_back(StartCpu(image, g_minimal));
        if (!g_previous.empty()) {
            m.previousStartCpu.push_back(StartCpu(image, g_previous));
        }
    }

    const std::string logPath = o.image + ".open.log";
    m.quiet = MeasureOpen(g_updater, logPath);
    std::fprintf(stderr, "hoard: other processes holding %zu descriptors\n", o.hoard);
    {
        const test::DescriptorHoard hoard(o.hoard);
        m.hoarded = hoard.Holds();
        m.hoarders = hoard.Processes();
        m.hoard = MeasureOpen(g_updater, logPath);
        if (!g_previous.empty()) {
            m.previousHoard = MeasureOpen(g_previous, logPath);
        }
    }

    std::fprintf(stderr, "silent loader: %.1f s of waiting\n", o.waitSeconds);
    m.waiting = MeasureSilentWait(image, static_cast<Nanos>(o.waitSeconds * 1e9));

    if (o.paced) {
        std::fprintf(stderr, "paced: one whole update at %u baud (about %.0f s)\n", kBaudRate, kWireLimitSeconds);
        m.paced = RunUpdate(image, true);
    }
    return m;
}

// The CPU time and the wall time of whole updates.
void AddUpdateRows(std::vector<Row>& rows, const Options& o, const Measured& m) {
    const double cpuMedianMs = Ms(Quantile(m.cpu, 0.5));
    rows.push_back({"CPU, whole update, unpaced (p50 / p99 / max of " + std::to_string(o.runs) + ")",
                    Spread(m.cpu, true), "p50 <= " + Fixed(kUpdateCpuTargetMs, 0) + " ms",
                    Verdict(cpuMedianMs <= kUpdateCpuTargetMs)});
    if (m.paced) {
        // Paced, the updater wakes from idle for every page, and the same
        // work costs more cold: the target grows by what idling costs the
        // echo peer on this machine (its CPU a round idle over back to back).
        const double coldFactor = m.floor.cpuPerRound > 0
                                      ? std::max(1.0, static_cast<double>(m.paced->idleFloor.cpuPerRound) /
                                                          static_cast<double>(m.floor.cpuPerRound))
                                      : 1.0;
        const double allowed = kUpdateCpuTargetMs * coldFactor;
        rows.push_back({"CPU, whole update, paced 9600 baud",
                        Fixed(Ms(m.paced->cpu), 2) + " ms; switches " + std::to_string(m.paced->waits) + " vol + " +
                            std::to_string(m.paced->preempted) + " invol",
                        "<= " + Fixed(allowed, 1) + " ms (10 ms x " + Fixed(coldFactor, 1) + " cold)",
                        Verdict(Ms(m.paced->cpu) <= allowed)});
    }
    rows.push_back({"wall, whole update, unpaced (p50 / p99 / max)", Spread(m.wall, true), "-", "info"});
}

// The CPU a page of this updater and of the previous release, from the
// same unpaced runs taken in turns: the whole update's CPU (p50) over its
// pages, the process's start included.
void AddPreviousRows(std::vector<Row>& rows, const Image& image, const Measured& m) {
    if (m.previousCpu.empty()) {
        return;
    }
    const double pages = static_cast<double>(image.pages.size());
    const double thisUs = static_cast<double>(Quantile(m.cpu, 0.5)) / 1e3 / pages;
    const double previousUs = static_cast<double>(Quantile(m.previousCpu, 0.5)) / 1e3 / pages;
    rows.push_back({"  previous release, CPU, whole update, unpaced", Spread(m.previousCpu, true), "-", "info"});
    rows.push_back({"CPU a page, unpaced p50: this / previous release",
                    Fixed(thisUs, 1) + " / " + Fixed(previousUs, 1) + " us = " + Fixed(thisUs / previousUs, 2), "-",
                    "info"});
}

// The CPU of a page and the turnaround, the updater's against the minimal
// program's from the same runs taken in turns.
void AddPageRows(std::vector<Row>& rows, const Image& image, const Measured& m) {
    const double pages = static_cast<double>(image.pages.size() - kShortImagePages);
    const double thisUs = static_cast<double>(Quantile(m.pageCpu, 0.5)) / 1e3 / pages;
    const double minimalUs = static_cast<double>(Quantile(m.minimalPageCpu, 0.5)) / 1e3 / pages;
    const double cpuRatio = minimalUs > 0 ? thisUs / minimalUs : 0;
    rows.push_back({"CPU a page, unpaced p50: this / minimal program",
                    Fixed(thisUs, 1) + " / " + Fixed(minimalUs, 1) + " us = " + Fixed(cpuRatio, 2),
                    "<= " + Fixed(kPageCpuRatioTarget, 1), Verdict(minimalUs > 0 && cpuRatio <= kPageCpuRatioTarget)});
    const double thisTurn = static_cast<double>(Quantile(m.turnaround, 0.5)) / 1e3;
    const double minimalTurn = static_cast<double>(Quantile(m.minimalTurnaround, 0.5)) / 1e3;
    const double turnRatio = minimalTurn > 0 ? thisTurn / minimalTurn : 0;
    rows.push_back({"answer -> next page number p50: this / minimal program",
                    Fixed(thisTurn, 1) + " / " + Fixed(minimalTurn, 1) + " us = " + Fixed(turnRatio, 2),
                    "<= " + Fixed(kTurnaroundRatioTarget, 1),
                    Verdict(minimalTurn > 0 && turnRatio <= kTurnaroundRatioTarget)});
}

// From an answer to the next page number (and to the frame), each next to
// the echo peer's floor.
void AddTurnaroundRows(std::vector<Row>& rows, const Measured& m) {
    const std::string p99Target = "p99 <= " + Fixed(kTurnaroundP99TargetMs, 1) + " ms";
    auto cpuRound = [](Nanos n) { return ", " + Fixed(static_cast<double>(n) / 1e3, 1) + " us CPU a round"; };
    rows.push_back({"answer -> next page number, unpaced (p50 / p99 / max)", Spread(m.turnaround, false), p99Target,
                    Verdict(Ms(Quantile(m.turnaround, 0.99)) <= kTurnaroundP99TargetMs)});
    rows.push_back({"  floor: echo peer, back to back",
                    Spread(m.floor.turnaround, false) + cpuRound(m.floor.cpuPerRound), "-", "info"});
    if (m.paced) {
        rows.push_back({"answer -> next page number, paced (p50 / p99 / max)", Spread(m.paced->turnaround, false),
                        p99Target, Verdict(Ms(Quantile(m.paced->turnaround, 0.99)) <= kTurnaroundP99TargetMs)});
        rows.push_back({"  floor: echo peer, idle between paced pages",
                        Spread(m.paced->idleFloor.turnaround, false) + cpuRound(m.paced->idleFloor.cpuPerRound), "-",
                        "info"});
    }
    rows.push_back({"answer -> frame's first byte, unpaced (p50 / p99 / max)", Spread(m.toFrame, false), "-", "info"});
}

// The start, against the floor's; the open and the list with many
// descriptors held elsewhere.
void AddStartRows(std::vector<Row>& rows, const Measured& m) {
    const double updaterMs = Ms(Quantile(m.startCpu, 0.5));
    const double floorMs = Ms(Quantile(m.floorStartCpu, 0.5));
    const double ratio = floorMs > 0 ? updaterMs / floorMs : 0;
    rows.push_back({"CPU, start to the first page (p50 / p99 / max of " + std::to_string(m.startCpu.size()) + "), " +
                        std::to_string(m.processes) + " processes",
                    Spread(m.startCpu, true), "-", "info"});
    if (!m.previousStartCpu.empty()) {
        rows.push_back({"  previous release, CPU, start to the first page", Spread(m.previousStartCpu, true), "-",
                        "info"});
    }
    rows.push_back({"  floor: the minimal program, up to its first page", Spread(m.floorStartCpu, true), "-", "info"});
    rows.push_back({"  start over the floor, p50", Fixed(ratio, 2), "<= " + Fixed(kStartRatioTarget, 0),
                    Verdict(ratio <= kStartRatioTarget)});
    auto seconds = [](Nanos n) { return Fixed(static_cast<double>(n) / 1e9, 3) + " s"; };
    auto said = [](bool cut) { return std::string(cut ? ", said cut short" : ", whole"); };
    rows.push_back({"start to «COM1 открыт», quiet", seconds(m.quiet.toOpen) + said(m.quiet.logSaysCutShort), "-",
                    "info"});
    const std::string held = std::to_string(m.hoarded) + " descriptors held by " + std::to_string(m.hoarders) +
                             (m.hoarders == 1 ? " process" : " processes");
    rows.push_back({"start to «COM1 открыт», " + held, seconds(m.hoard.toOpen) + said(m.hoard.logSaysCutShort),
                    "<= " + Fixed(kHoardOpenTargetS, 1) + " s",
                    Verdict(static_cast<double>(m.hoard.toOpen) / 1e9 <= kHoardOpenTargetS)});
    rows.push_back({"--ports, quiet", seconds(m.quiet.ports) + said(m.quiet.portsSayCutShort), "-", "info"});
    rows.push_back({"--ports, " + held, seconds(m.hoard.ports) + said(m.hoard.portsSayCutShort), "-", "info"});
    if (m.previousHoard) {
        rows.push_back({"  previous release: start to «COM1 открыт», " + held, seconds(m.previousHoard->toOpen),
                        "-", "info"});
        rows.push_back({"  previous release: --ports, " + held, seconds(m.previousHoard->ports), "-", "info"});
    }
}

// The CPU of the wait for a silent loader.
void AddWaitRow(std::vector<Row>& rows, const Options& o, const Measured& m) {
    const double waitCpuMs = Ms(m.waiting.cpu);
    rows.push_back({"CPU while waiting " + Fixed(o.waitSeconds, 1) + " s for a silent loader",
                    Fixed(waitCpuMs, 3) + " ms, " + std::to_string(m.waiting.wakeups) + " wakeups",
                    "<= " + Fixed(kWaitCpuTargetMs, 1) + " ms", Verdict(waitCpuMs <= kWaitCpuTargetMs)});
}

// The paced update's wall time against the wire's.
void AddWireRows(std::vector<Row>& rows, const Image& image, const UpdateFigures& paced) {
    const double wallS = static_cast<double>(paced.wall) / 1e9;
    const double ratio = wallS / kWireLimitSeconds;
    rows.push_back({"wall, paced 9600 baud, / " + Fixed(kWireLimitSeconds, 1) + " s wire limit",
                    Fixed(wallS, 3) + " s = " + Fixed(ratio, 4), "<= " + Fixed(kPacedRatioTarget, 2),
                    Verdict(ratio <= kPacedRatioTarget)});
    const double pages = static_cast<double>(image.pages.size());
    const double ownWire = static_cast<double>(paced.lineBytes) * static_cast<double>(kByteTime) / 1e9;
    const double overMs = (wallS - ownWire) * 1e3;
    const double lateMs = Ms(paced.loaderLate);
    rows.push_back({"  over the wire time of its " + std::to_string(paced.lineBytes) + " bytes, " +
                        Fixed(ownWire, 3) + " s",
                    Fixed(overMs, 1) + " ms: " + Fixed((overMs - lateMs) * 1e3 / pages, 0) + " us a page, driver " +
                        Fixed(lateMs, 1) + " ms",
                    "-", "info"});
}

// The table; true when every target was met.
bool Report(const Options& o, const Image& image, const Measured& m) {
    std::vector<Row> rows;
    AddUpdateRows(rows, o, m);
    AddPageRows(rows, image, m);
    AddPreviousRows(rows, image, m);
    AddTurnaroundRows(rows, m);
    AddStartRows(rows, m);
    AddWaitRow(rows, o, m);
    if (m.paced) {
        AddWireRows(rows, image, *m.paced);
    }
    std::printf("\nquendal-update timing: %zu-page image %s, pseudo-terminal line\n", image.pages.size(),
                o.image.c_str());
    std::printf("updater %s\n", g_updater.c_str());
    std::printf("minimal program %s\n", g_minimal.c_str());
    if (!g_previous.empty()) {
        std::printf("previous release %s\n", g_previous.c_str());
    }
    std::printf("machine %s\n\n", Machine().c_str());
    PrintTable(rows);
    const bool missed = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.result == "MISS"; });
    std::printf("\n%s\n", missed ? "some targets MISSED" : "every target met");
    return !missed;
}

int Main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // The loader's own sleeps end on time; the updater gets the default.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const Image image = LoadImage(o.image);
    if (image.pages.size() <= kShortImagePages || image.pages.size() + image.firstPage < kPageBound) {
        Fail("the image must fill the panel's last page, with more than " + std::to_string(kShortImagePages) + " pages");
    }
    const std::string shortPath = o.image + ".short-" + std::to_string(::getpid());
    const Image shortImage = ShortImage(o.image, kShortImagePages, shortPath);
    const bool met = Report(o, image, Measure(o, image, shortImage));
    std::remove(shortPath.c_str());
    return met ? 0 : 1;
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
