// The fault matrix: the built updater, run as the technician runs it, with
// one fault on its line per case: frames damaged, silence, the line
// unplugged, the greeting in pieces. (Refused images, a busy port and the
// loader's error answers are the dialogue's cases, in identification_test
// and transfer_test.) The far end is the simulated panel, or
// the test itself where the panel cannot play the fault (a silent or
// stammering loader before the pages). Each case checks the console byte
// for byte, the exit status, what reached the far end and the panel's
// memory against the image. With QUENDAL_MATRIX_REPORT=<file> each case
// adds one row of figures to that file (support/matrix_report.h;
// scripts/fault-matrix.sh prints them); times and CPU figures are reported
// there, never asserted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"
#include "support/expected.h"
#include "support/images.h"
#include "support/matrix_report.h"
#include "support/panel_on_pty.h"
#include "support/pty.h"
#include "support/updater_process.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint8_t kEsc = 0x1B;

// The panel's memory before the update: zeros, so that a page of 0xFF
// written by mistake shows as well as any other.
const Bytes kZeroMemory(sim::kMemorySize, 0x00);

bool PageHolds(const Bytes& memory, unsigned page, const std::uint8_t* data) {
    return std::equal(data, data + kPageSize, memory.begin() + static_cast<std::ptrdiff_t>(std::size_t{page} * kPageSize));
}

// Pages of the image (from panel page `first`) that the memory does not hold.
int PagesLost(const sim::PanelReport& panel, unsigned first, const std::vector<Page>& pages) {
    int lost = 0;
    for (std::size_t n = 0; n < pages.size(); ++n) {
        lost += PageHolds(panel.memory, first + static_cast<unsigned>(n), pages[n].data()) ? 0 : 1;
    }
    return lost;
}

// The memory holds the first `held` pages of the image and, everywhere
// else, what it held before.
void ExpectMemory(const sim::PanelReport& panel, unsigned first, const std::vector<Page>& pages, std::size_t held) {
    ASSERT_EQ(panel.memory.size(), kZeroMemory.size());
    for (unsigned page = 0; page < kPageBound; ++page) {
        const bool written = page >= first && page - first < held;
        EXPECT_TRUE(PageHolds(panel.memory, page, written ? pages[page - first].data() : &kZeroMemory[0]))
            << "panel page " << page << (written ? " does not hold the image" : " changed");
    }
}

// Page frames the panel got for the pages below `end`, repeats included:
// the closing frame, which follows the last page, is not one.
unsigned PageFramesBelow(const sim::PanelReport& panel, unsigned end) {
    return static_cast<unsigned>(std::count_if(panel.frames.begin(), panel.frames.end(),
                                               [end](const sim::ReceivedFrame& f) { return f.pageNumber < end; }));
}

struct UpdateRun {
    UpdaterResult updater;
    sim::PanelReport panel;
    double seconds = 0;
};

class FaultMatrix : public testing::Test {
protected:
    void TearDown() override {
        Report(row_, HasFailure());
        fs::remove(image_);
    }

    void WriteImage(const Bytes& image) { WriteBytes(image_, image); }

    // The simulated panel as every case has it: switched on at once, its
    // memory zeros.
    static sim::PanelOptions Panel() {
        sim::PanelOptions o;
        o.powerOnDelayMs = 10;
        o.memory = kZeroMemory;
        return o;
    }

    // The whole update against the simulated panel; `first` is the panel
    // page of the image's first page.
    UpdateRun WithPanel(const Bytes& image, const sim::PanelOptions& panel, unsigned first = 0) {
        WriteImage(image);
        UpdateRun run;
        PanelOnPty loader(panel, line_);
        const auto start = Clock::now();
        UpdaterProcess updater(Options(image_.string()));
        run.updater = updater.Wait(60);
        run.seconds = SecondsSince(start);
        run.panel = loader.Finish();
        Count(run.panel, first);
        return run;
    }

    // The frames and repeats of the case's row; row_.imagePages first.
    void Count(const sim::PanelReport& panel, unsigned first = 0) {
        row_.pagesSent = PageFramesBelow(panel, first + static_cast<unsigned>(row_.imagePages.value_or(0)));
        row_.repeats = panel.repeats;
    }

    UpdaterOptions Options(const std::string& imagePath = kNoImage) const { return OnCom1(line_.SlavePath(), imagePath); }

    // With the technician's terminal, for Esc.
    UpdaterOptions OptionsWithTerminal() const {
        UpdaterOptions o = Options();
        o.terminalPath = terminal_.SlavePath();
        return o;
    }

    // The panel stays off (or the line is pulled out first): the updater
    // keeps waiting, and Esc on the terminal ends it without a word, the
    // terminal as it was.
    //
    // The unplugged line is named by a link that goes with it: the program
    // then finds no port to open again, where the pseudo-terminal's own
    // name could soon be another test's line.
    void WaitBeforeTheGreetingThenEsc(bool unplug, const char* outcome) {
        termios before{};
        ASSERT_EQ(tcgetattr(terminal_.Master(), &before), 0);
        const fs::path link = fs::temp_directory_path() / ("quendal-unplugged-" + std::to_string(getpid()));
        fs::remove(link);
        UpdaterOptions o = OptionsWithTerminal();
        if (unplug) {
            fs::create_symlink(line_.SlavePath(), link);
            o.comPath = link.string();
        }
        UpdaterProcess updater(o);
        ASSERT_TRUE(line_.WaitForRawMode(30s));
        if (unplug) {
            fs::remove(link);
            line_.Unplug();
        }
        std::this_thread::sleep_for(1s);
        row_.cpu = CpuOver(updater.Pid(), 5s);
        EXPECT_TRUE(updater.Running());
        terminal_.Send(std::string(1, static_cast<char>(kEsc)));
        const auto esc = Clock::now();
        const UpdaterResult result = updater.Wait(40);
        row_.seconds = SecondsSince(esc);
        row_.outcome = outcome;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kUntilPortOpen);
        // A wait that spins on a dead line takes a CPU for the whole 6 s; a
        // second of CPU over the whole run is far above what waiting costs.
        const double cpuSeconds = static_cast<double>(result.usage.ru_utime.tv_sec + result.usage.ru_stime.tv_sec) +
                                  static_cast<double>(result.usage.ru_utime.tv_usec + result.usage.ru_stime.tv_usec) / 1e6;
        EXPECT_LT(cpuSeconds, 1.0) << "CPU seconds over the wait";
        termios after{};
        ASSERT_EQ(tcgetattr(terminal_.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }

    // Nothing more reached the far end.
    void ExpectLineQuiet() {
        const Bytes more = line_.Receive(1, 200ms);
        EXPECT_TRUE(more.empty()) << "the far end got " << testing::PrintToString(more);
    }

    PseudoTerminal line_;
    PseudoTerminal terminal_;
    Row row_;
    fs::path image_ = fs::temp_directory_path() /
                      ("fault_matrix_" + std::to_string(::getpid()) + "_" + std::to_string(CaseIndex()) + ".dat");
};

// ---------------------------------------------------------------------
// Frames damaged on the line: the loader asks for each again until its
// check is good; the update completes with every page right.

struct CorruptCase {
    std::string fault;
    double rate;
    std::uint32_t seed;
    std::uint8_t kind;
    std::size_t pages;
    unsigned paceBaud;  // 0: as fast as the pseudo-terminal goes
};

class CorruptFrames : public FaultMatrix, public testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptFrames, EveryPageEndsRight) {
    const CorruptCase& c = GetParam();
    const auto pages = RandomPages(c.pages, c.seed);
    const unsigned first = c.kind == 0 ? kFirstFirmwarePage : kFirstEventCodesPage;
    sim::PanelOptions panel = Panel();
    panel.corruptRate = c.rate;
    panel.seed = c.seed;
    panel.paceBaud = c.paceBaud;
    row_.fault = c.fault;
    row_.imagePages = static_cast<int>(pages.size());
    const UpdateRun run = WithPanel(ImageBytes(c.kind, pages), panel, first);
    row_.pagesLost = PagesLost(run.panel, first, pages);
    row_.seconds = run.seconds;
    row_.outcome = run.panel.closingFrame == sim::ClosingFrame::Came ? "completion shown, closing frame taken"
                                                                    : "completion shown, closing frame NOT taken";

    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output,
              kStart + (c.kind == 0 ? kFirmwareTo307 : kEventCodes) + std::string(pages.size(), '.') + kComplete);
    ExpectMemory(run.panel, first, pages, pages.size());
    EXPECT_GT(run.panel.repeats, 0u);
    EXPECT_EQ(run.panel.repeats, run.panel.badChecks);
    EXPECT_TRUE(run.panel.complete);
    // The updater moves on only after a 6, and sends a page again as it
    // was: undoing the flipped bit gives the frame of that page.
    ASSERT_EQ(run.panel.frames.size(), pages.size() + run.panel.repeats + 1);
    unsigned page = first;
    for (const sim::ReceivedFrame& f : run.panel.frames) {
        ASSERT_EQ(f.pageNumber, page);
        PageFrame sent = f.frame;
        if (f.flippedBit) {
            sent[*f.flippedBit / 8] = static_cast<std::uint8_t>(sent[*f.flippedBit / 8] ^ (1u << (*f.flippedBit % 8)));
        }
        const std::size_t n = page - first;
        EXPECT_EQ(sent, n < pages.size() ? MakePageFrame(page, pages[n]) : MakeClosingFrame(page)) << "page " << page;
        page += f.answer == 0x06 ? 1 : 0;
    }
}

INSTANTIATE_TEST_SUITE_P(Line, CorruptFrames,
                         testing::Values(CorruptCase{"5 % of frames corrupt", 0.05, 1, 0, 240, 0},
                                         CorruptCase{"30 % of frames corrupt", 0.30, 1, 0, 240, 0},
                                         CorruptCase{"5 % corrupt, event codes at 9600 Bd", 0.05, 1, 1, 48, 9600}),
                         [](const auto& row) { return CaseName(row.param.fault); });

// An open fault, shown as it stands: the updater reads no answer to the
// closing frame, so when the line damages it the loader's 1 (send it
// again) goes unread and the completion is shown all the same. Every page
// is still right.
TEST_F(FaultMatrix, CorruptClosingFrameStillShowsTheCompletion) {
    const auto pages = RandomPages(8, 1);
    sim::PanelOptions panel = Panel();
    panel.corruptRate = 0.30;
    panel.seed = 1;  // damages the closing frame of an 8-page image
    row_.fault = "closing frame corrupt (30 %)";
    row_.imagePages = static_cast<int>(pages.size());
    const UpdateRun run = WithPanel(ImageBytes(0, pages), panel);
    row_.pagesLost = PagesLost(run.panel, 0, pages);
    row_.seconds = run.seconds;
    ASSERT_FALSE(run.panel.frames.empty());
    const sim::ReceivedFrame& last = run.panel.frames.back();
    ASSERT_EQ(last.pageNumber, pages.size());
    ASSERT_TRUE(last.flippedBit) << "the seed no longer damages the closing frame";
    row_.outcome = std::string(run.updater.output.ends_with(kComplete) ? "completion shown" : "no completion") +
                   (run.panel.closingFrame == sim::ClosingFrame::CameDamaged ? ", closing frame taken damaged (answer 1 unread)"
                                                                              : ", closing frame NOT taken");

    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kComplete);
    ExpectMemory(run.panel, 0, pages, pages.size());
    // The loader asked for the closing frame again; nobody heard it.
    EXPECT_EQ(run.panel.closingFrame, sim::ClosingFrame::CameDamaged);
    EXPECT_EQ(last.answer, std::optional<std::uint8_t>(0x01));
}

// A line that damages every frame, paced as a real 9600-baud line: the
// updater sends page 0 again for as long as the loader asks, with no bound
// (an open fault: only Ctrl+C ends it), and the update neither completes
// nor changes the memory. The case stops the updater after 10 s. Its
// console output to a pipe is written out before each wait for an answer,
// so the pipe holds all it showed: no page reported, and the loader's side
// answered only 1.
TEST_F(FaultMatrix, EveryFrameCorruptKeepsResendingPageZero) {
    const auto pages = RandomPages(4, 2);
    WriteImage(ImageBytes(0, pages));
    sim::PanelOptions panel = Panel();
    panel.corruptRate = 1.0;
    panel.paceBaud = 9600;
    row_.fault = "every frame corrupt (9600 Bd)";
    row_.imagePages = static_cast<int>(pages.size());

    PanelOnPty loader(panel, line_);
    UpdaterProcess updater(Options(image_.string()));
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    const auto start = Clock::now();
    std::this_thread::sleep_for(2s);
    row_.cpu = CpuOver(updater.Pid(), 6s);
    const bool running = updater.Running();
    const UpdaterResult result = updater.Wait(2);  // stops it
    row_.seconds = SecondsSince(start);
    const sim::PanelReport& report = loader.Finish();
    Count(report);
    row_.outcome = running ? "no completion; still sending page 0 when stopped at 10 s (CPU over 6 s of it)"
                           : "no completion; the updater ended by itself";

    EXPECT_TRUE(running) << "the updater ended by itself: " << testing::PrintToString(result.output);
    EXPECT_TRUE((kStart + kFirmwareTo307).starts_with(result.output)) << result.output;
    EXPECT_GT(report.repeats, 0u);
    for (const sim::ReceivedFrame& f : report.frames) {
        EXPECT_EQ(f.pageNumber, 0u);
        EXPECT_NE(f.answer, 0x06);
    }
    ExpectMemory(report, 0, pages, 0);
}

// ---------------------------------------------------------------------
// Silence at each point of the exchange.

// The panel is never switched on: the updater waits, without taking the
// CPU, until Esc. Esc is looked at between two read attempts, so it ends
// the wait when the attempt under way (7 * 2 s + 2 s) is over.
TEST_F(FaultMatrix, SilenceBeforeTheGreeting) {
    row_.group = Group::Silence;
    row_.fault = "silence before the greeting";
    WaitBeforeTheGreetingThenEsc(false, "still waiting at 6 s (CPU over 5 s of it); Esc ended it (time from Esc)");
    ExpectLineQuiet();
}

// The loader greets, then says nothing more, or stops one byte short of
// the DeviceInfo: a read error once the read's time-out (9 * 2 s + 2 s),
// or its 2 s after the last byte, has passed.
struct DeviceInfoCase {
    std::string fault;
    std::size_t infoBytes;
};

class DeviceInfoSilence : public FaultMatrix, public testing::WithParamInterface<DeviceInfoCase> {};

TEST_P(DeviceInfoSilence, IsAReadError) {
    const DeviceInfoCase& c = GetParam();
    row_.group = Group::Silence;
    row_.fault = c.fault;
    UpdaterProcess updater(Options());
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kGreeting);
    ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
    line_.Send(Bytes(kInfo.begin(), kInfo.begin() + static_cast<std::ptrdiff_t>(c.infoBytes)));
    const auto start = Clock::now();
    if (c.infoBytes == 0) {
        std::this_thread::sleep_for(1s);
        row_.cpu = CpuOver(updater.Pid(), 10s);
    }
    const UpdaterResult result = updater.Wait(40);
    row_.seconds = SecondsSince(start);
    row_.outcome = "read error" + std::string(c.infoBytes == 0 ? " (CPU over 10 s of the wait)" : "");

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kUntilPortOpen + kReadError);
    ExpectLineQuiet();
}

INSTANTIATE_TEST_SUITE_P(Loader, DeviceInfoSilence,
                         testing::Values(DeviceInfoCase{"silence after the greeting (no DeviceInfo)", 0},
                                         DeviceInfoCase{"DeviceInfo 8 of 9 bytes, then silence", 8}),
                         [](const auto& row) { return CaseName(row.param.fault); });

// The last page's frame gets no answer: a read error once the answer's
// time-out (2 s + 2 s) has passed; the page is not reported. The pages
// before take a few milliseconds: the time is counted from the line's
// opening.
TEST_F(FaultMatrix, SilenceAfterTheLastPageFrame) {
    const auto pages = RandomPages(8, 3);
    WriteImage(ImageBytes(0, pages));
    sim::PanelOptions panel = Panel();
    panel.silentAfter = static_cast<unsigned>(pages.size() - 1);
    row_.group = Group::Silence;
    row_.fault = "silence after the last page frame";
    row_.imagePages = static_cast<int>(pages.size());

    PanelOnPty loader(panel, line_);
    UpdaterProcess updater(Options(image_.string()));
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    row_.cpu = CpuOver(updater.Pid(), 2s);
    const UpdaterResult result = updater.Wait(30);
    row_.seconds = SecondsSince(start);
    const sim::PanelReport& report = loader.Finish();
    Count(report);
    row_.outcome = "read error (CPU over 2 s of the wait)";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(pages.size() - 1, '.') + kReadError);
    EXPECT_EQ(report.frames.size(), pages.size());
    EXPECT_FALSE(report.complete);
    ExpectMemory(report, 0, pages, pages.size() - 1);
}

// Bytes that reach the updater before a page (noise, or a loader that
// said more than its answer) are discarded before each frame and never
// taken as that page's answer: here a stray 0x15 after the DeviceInfo and
// after each answer, which read as an answer would stop the update.
TEST_F(FaultMatrix, StaleBytesBeforeAPageAreNeverItsAnswer) {
    const auto pages = RandomPages(2, 5);
    WriteImage(ImageBytes(0, pages));
    constexpr std::uint8_t kStray = 0x15;
    row_.fault = "a stray 0x15 after the DeviceInfo and after each answer";
    row_.imagePages = static_cast<int>(pages.size());
    UpdaterProcess updater(Options(image_.string()));
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kGreeting);
    ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
    Bytes reply = kInfo;
    for (unsigned page = 0; page <= pages.size(); ++page) {
        reply.push_back(kStray);
        line_.Send(reply);  // the stray comes in one piece with what the updater reads
        const PageNumber number = EncodePageNumber(page);
        const PageFrame frame = page < pages.size() ? MakePageFrame(page, pages[page]) : MakeClosingFrame(page);
        Bytes expected(number.begin(), number.end());
        expected.insert(expected.end(), frame.begin(), frame.end());
        ASSERT_EQ(line_.Receive(expected.size(), 10s), expected) << "page " << page;
        reply = {0x06};
    }
    const UpdaterResult result = updater.Wait(30);
    row_.pagesSent = static_cast<unsigned>(pages.size());
    row_.outcome = "stray bytes discarded, completion shown";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kComplete);
}

// The line stops taking bytes before the closing frame (its output held
// by XOFF, as a virtual port whose far side stopped reading): the frame
// cannot leave, and the update is not reported complete.
TEST_F(FaultMatrix, ClosingFrameThatCannotLeaveIsAWriteError) {
    WriteImage(ImageBytes(0, {}));
    row_.group = Group::Unplugged;
    row_.fault = "the line stops taking bytes before the closing frame";
    row_.imagePages = 0;
    UpdaterProcess updater(Options(image_.string()));
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kGreeting);
    ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
    // The far end sets the line's flow control through the master: the
    // settings are the slave's, which only the updater holds. Only once the
    // request came, so that the port's open is over: the open reads back
    // the settings it made, and one changed meanwhile refuses the port.
    termios tio{};
    ASSERT_EQ(tcgetattr(line_.Master(), &tio), 0);
    tio.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(line_.Master(), TCSANOW, &tio), 0);
    // XOFF first, then a DeviceInfo that holds neither XON nor XOFF (the
    // line now takes them as flow control): the default one but for a
    // release date of 15-3-18.
    DeviceInfo::Fields noFlowControlBytes = sim::LoaderOptions{};
    noFlowControlBytes.dateThird = 18;
    Bytes reply = {0x13};
    const Bytes info = InfoBytes(noFlowControlBytes);
    reply.insert(reply.end(), info.begin(), info.end());
    line_.Send(reply);
    const auto start = Clock::now();
    const UpdaterResult result = updater.Wait(60);
    row_.seconds = SecondsSince(start);
    row_.outcome = "write error, no completion";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kUntilPortOpen + Identified("12345", "15-3-18", "2.07") + kFirmwareTo307 + kWriteError);
}

// The driver takes the closing frame and never sends it (it stays in the
// driver's output queue, as a stalled adapter keeps it; played by a
// library loaded into the updater, as a pseudo-terminal has no queue): the
// wait for it to leave ends at its bound, and the update is not complete.
TEST_F(FaultMatrix, ClosingFrameThatStaysQueuedIsAWriteError) {
    const auto pages = RandomPages(2, 9);
    WriteImage(ImageBytes(0, pages));
    row_.group = Group::Unplugged;
    row_.fault = "the driver keeps the closing frame queued";
    row_.imagePages = static_cast<int>(pages.size());
    const fs::path log = fs::temp_directory_path() / ("fault_matrix_" + std::to_string(::getpid()) + "_queued.log");
    fs::remove(log);
    UpdaterOptions o = Options(image_.string());
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    o.environment.emplace_back("LD_PRELOAD", QUENDAL_STALLED_QUEUE);
    // A sanitized build wants its runtime first; the library is loaded
    // before it all the same.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.environment.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    PanelOnPty loader(Panel(), line_);
    const auto start = Clock::now();
    UpdaterProcess updater(o);
    const UpdaterResult result = updater.Wait(60);
    row_.seconds = SecondsSince(start);
    const sim::PanelReport report = loader.Finish();
    Count(report);
    row_.outcome = result.output.ends_with(kWriteError) ? "write error, no completion" : "other";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kWriteError);
    // The log's outcome: the closing frame, after page 1, never left.
    std::ifstream in(log);
    const std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(log);
    const std::size_t outcome = records.rfind("итог");
    ASSERT_NE(outcome, std::string::npos) << records;
    EXPECT_NE(records.find("последняя принятая страница 1, остановка на странице 2", outcome), std::string::npos)
        << records.substr(outcome);
}

// The far end stops reading after page 5 (its line's output held by XOFF)
// and keeps answering 0x06 all the same: the next page number cannot be
// handed over within its bound, and that is a write error. No dot is shown
// for a page that never left, and no answer is read for it.
TEST_F(FaultMatrix, PagesThatCannotLeaveAreAWriteError) {
    constexpr unsigned kPagesTaken = 5;
    const auto pages = RandomPages(20, 6);
    WriteImage(ImageBytes(0, pages));
    row_.group = Group::Unplugged;
    row_.fault = "the far end stops reading after page 5, answering 0x06 on";
    row_.imagePages = static_cast<int>(pages.size());
    const fs::path log = fs::temp_directory_path() / ("fault_matrix_" + std::to_string(::getpid()) + "_unsent.log");
    fs::remove(log);
    UpdaterOptions o = Options(image_.string());
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    UpdaterProcess updater(o);
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kGreeting);
    ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
    line_.Send(kInfo);
    for (unsigned page = 0; page < kPagesTaken; ++page) {
        const Bytes expected = FrameMessage(page, MakePageFrame(page, pages[page]));
        ASSERT_EQ(line_.Receive(expected.size(), 10s), expected) << "page " << page;
        if (page + 1 == kPagesTaken) {
            // From here on the line takes nothing: XON and XOFF are flow
            // control, and the XOFF goes ahead of the answer, so the line is
            // stopped before the updater has read it.
            termios tio{};
            ASSERT_EQ(tcgetattr(line_.Master(), &tio), 0);
            tio.c_iflag |= IXON;
            ASSERT_EQ(tcsetattr(line_.Master(), TCSANOW, &tio), 0);
            line_.Send(Bytes{0x13});
        }
        line_.Send(Bytes{0x06});
    }
    const auto start = Clock::now();
    while (updater.Running() && Clock::now() - start < 60s) {
        line_.Send(Bytes{0x06});
        std::this_thread::sleep_for(200ms);
    }
    const UpdaterResult result = updater.Wait(10);
    row_.seconds = SecondsSince(start);
    row_.pagesSent = kPagesTaken;
    row_.outcome = result.output.ends_with(kWriteError) ? "write error after the 5 pages taken, no completion"
                                                        : "other";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(kPagesTaken, '.') + kWriteError);
    // What ended the run was the page number, none of it handed over.
    std::ifstream in(log);
    const std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(log);
    const std::size_t lastSent = records.rfind("->");
    ASSERT_NE(lastSent, std::string::npos) << records;
    const std::string record = records.substr(lastSent, records.find('\n', lastSent) - lastSent);
    EXPECT_NE(record.find("(время вышло: 0 из 2 байт)"), std::string::npos) << record;
}

// ---------------------------------------------------------------------
// The line unplugged.

// Before the greeting: the dead line is waited on without spinning, until
// Esc.
TEST_F(FaultMatrix, UnpluggedBeforeTheGreeting) {
    row_.group = Group::Unplugged;
    row_.fault = "line unplugged before the greeting";
    WaitBeforeTheGreetingThenEsc(true, "still waiting 6 s after (CPU over 5 s of it); Esc ended it (time from Esc)");
}

// A byte that reached the port before the program opened it (the answer
// to a frame in flight when the last run was stopped, line noise) is
// never taken for the start of the greeting.
TEST_F(FaultMatrix, ByteFromBeforeTheOpenIsNotTheGreeting) {
    const auto pages = RandomPages(4, 6);
    row_.group = Group::Greeting;
    row_.fault = "a 0x06 on the line before the program opens it";
    row_.imagePages = static_cast<int>(pages.size());
    line_.Send(Bytes{0x06});
    const UpdateRun run = WithPanel(ImageBytes(0, pages), Panel());
    row_.seconds = run.seconds;
    row_.outcome = run.updater.output.ends_with(kComplete) ? "discarded, completion shown" : "taken for the greeting";

    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kComplete);
    ExpectMemory(run.panel, 0, pages, pages.size());
}

// After the information request, before the DeviceInfo.
TEST_F(FaultMatrix, UnpluggedAfterTheInfoRequest) {
    row_.group = Group::Unplugged;
    row_.fault = "line unplugged after the InfoRequest";
    UpdaterProcess updater(Options());
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kGreeting);
    ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
    line_.Unplug();
    const auto start = Clock::now();
    const UpdaterResult result = updater.Wait(40);
    row_.seconds = SecondsSince(start);
    row_.outcome = "read error";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kUntilPortOpen + kReadError);
}

// Right after the loader's answer 6, while the updater hands over the next
// page number (held back by XOFF, so that the line is gone before or while
// it is written, never after): a line that is gone is no write error. The
// page answered is reported, and the read that follows ends the run, as a
// line unplugged during any page does; when the closing frame was next,
// the update is not complete, with the same text.
TEST_F(FaultMatrix, UnpluggedAfterAnAnswerIsAReadError) {
    row_.group = Group::Unplugged;
    row_.fault = "line unplugged right after the answer to page 0";
    for (const std::size_t imagePages : {3, 1}) {
        SCOPED_TRACE(imagePages == 1 ? "the closing frame next" : "a page next");
        PseudoTerminal line;
        const auto pages = RandomPages(imagePages, 10);
        WriteImage(ImageBytes(0, pages));
        UpdaterProcess updater(OnCom1(line.SlavePath(), image_.string()));
        ASSERT_TRUE(line.WaitForRawMode(30s));
        line.Send(kGreeting);
        ASSERT_EQ(line.Receive(1, 30s), Bytes{kInfoRequest});
        line.Send(kInfo);
        const Bytes expected = FrameMessage(0, MakePageFrame(0, pages[0]));
        ASSERT_EQ(line.Receive(expected.size(), 10s), expected);
        termios tio{};
        ASSERT_EQ(tcgetattr(line.Master(), &tio), 0);
        tio.c_iflag |= IXON;
        ASSERT_EQ(tcsetattr(line.Master(), TCSANOW, &tio), 0);
        line.Send(Bytes{0x13});
        line.Send(Bytes{0x06});
        std::this_thread::sleep_for(300ms);
        line.Unplug();
        const auto start = Clock::now();
        const UpdaterResult result = updater.Wait(30);
        row_.seconds = SecondsSince(start);
        row_.imagePages = static_cast<int>(pages.size());
        row_.pagesSent = 1;
        row_.outcome = result.output.ends_with(kReadError) ? "read error after the page answered" : "other";

        EXPECT_EQ(result.status, 1);
        // The answer is read well within the 300 ms; on a machine so slow
        // that the line went first, it is lost with the line, and no dot is
        // due.
        const std::string before = kStart + kFirmwareTo307;
        EXPECT_TRUE(result.output == before + "." + kReadError || result.output == before + kReadError)
            << testing::PrintToString(result.output);
    }
}

// During the pages (the loader takes a frame and the line goes, with no
// answer) and after the closing frame.
struct UnplugCase {
    std::string fault;
    unsigned afterFrames;  // frames answered before the line goes
};

class UnpluggedDuringTheUpdate : public FaultMatrix, public testing::WithParamInterface<UnplugCase> {};

constexpr std::size_t kUnplugImagePages = 60;

TEST_P(UnpluggedDuringTheUpdate, CompletesOnlyAfterTheLastPage) {
    const UnplugCase& c = GetParam();
    row_.group = Group::Unplugged;
    const auto pages = RandomPages(kUnplugImagePages, 4);
    sim::PanelOptions panel = Panel();
    panel.unplugAfter = c.afterFrames;
    row_.fault = c.fault;
    row_.imagePages = static_cast<int>(pages.size());
    const UpdateRun run = WithPanel(ImageBytes(0, pages), panel);
    row_.seconds = run.seconds;
    const bool afterClosing = c.afterFrames == pages.size();
    if (afterClosing) {
        row_.pagesLost = PagesLost(run.panel, 0, pages);
    }
    row_.outcome = run.updater.output.ends_with(kComplete) ? "completion shown"
                   : run.updater.output.ends_with(kReadError) ? "read error"
                                                              : "other";

    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + std::string(c.afterFrames, '.') +
                                      (afterClosing ? kComplete : kReadError));
    EXPECT_EQ(run.panel.end, sim::SessionEnd::Unplugged);
    EXPECT_EQ(run.panel.complete, afterClosing);
    ASSERT_EQ(run.panel.frames.size(), c.afterFrames + 1);
    if (afterClosing) {
        EXPECT_EQ(run.panel.frames.back().frame, MakeClosingFrame(c.afterFrames));
    }
    ExpectMemory(run.panel, 0, pages, c.afterFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Line, UnpluggedDuringTheUpdate,
    testing::Values(UnplugCase{"line unplugged at the first page frame", 0},
                    UnplugCase{"line unplugged at page 30 of 60", 30},
                    UnplugCase{"line unplugged at the last page frame", kUnplugImagePages - 1},
                    UnplugCase{"line unplugged at the closing frame", kUnplugImagePages}),
    [](const auto& row) { return CaseName(row.param.fault); });

// ---------------------------------------------------------------------
// The greeting in pieces. A read ends after 2 s without a byte: pieces
// closer together make one greeting; what came before a longer gap is
// lost, and the next whole greeting is taken. Stray bytes just before the
// greeting shift it: the updater reads no loader and sends nothing.

struct Piece {
    std::chrono::milliseconds gapBefore;
    Bytes bytes;
};

// `count` bytes of `bytes` from `first`.
Bytes Part(const Bytes& bytes, std::size_t first, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                 bytes.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// `bytes` cut into pieces of the given sizes, `gap` apart.
std::vector<Piece> InPieces(const Bytes& bytes, std::initializer_list<std::size_t> sizes,
                            std::chrono::milliseconds gap) {
    std::vector<Piece> pieces;
    std::size_t first = 0;
    for (const std::size_t size : sizes) {
        pieces.push_back({pieces.empty() ? 0ms : gap, Part(bytes, first, size)});
        first += size;
    }
    return pieces;
}

struct GreetingCase {
    std::string fault;
    std::vector<Piece> pieces;
    bool taken;
};

class GreetingInPieces : public FaultMatrix, public testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingInPieces, IsTakenWhole) {
    const GreetingCase& c = GetParam();
    row_.group = Group::Greeting;
    row_.fault = c.fault;
    UpdaterProcess updater(Options());
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    const auto start = Clock::now();
    for (const Piece& piece : c.pieces) {
        std::this_thread::sleep_for(piece.gapBefore);
        line_.Send(piece.bytes);
    }
    if (c.taken) {
        ASSERT_EQ(line_.Receive(1, 30s), Bytes{kInfoRequest});
        line_.Send(kInfo);
    }
    const UpdaterResult result = updater.Wait(40);
    row_.seconds = SecondsSince(start);
    row_.outcome = c.taken ? "greeting taken, panel identified" : "loader not found, nothing sent";

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, c.taken ? kStart + kImageOpenError : kUntilPortOpen + kLoaderNotFound);
    ExpectLineQuiet();
}

INSTANTIATE_TEST_SUITE_P(
    Loader, GreetingInPieces,
    testing::Values(
        GreetingCase{"greeting byte by byte, 1.2 s apart", InPieces(kGreeting, {1, 1, 1, 1, 1, 1, 1}, 1200ms), true},
        GreetingCase{"2 + 2 bytes 1 s apart, 3 s gap, whole greeting",
                     {{0ms, Part(kGreeting, 0, 2)}, {1000ms, Part(kGreeting, 2, 2)}, {3000ms, kGreeting}},
                     true},
        GreetingCase{"3 stray bytes 0.5 s before the greeting", {{0ms, {0x55, 0x00, 0xFF}}, {500ms, kGreeting}}, false}),
    [](const auto& row) { return CaseName(row.param.fault); });

}  // namespace
}  // namespace quendal::test
