// The whole update, run as the technician runs it, against the simulated
// panel on the far end of a pseudo-terminal. Each case checks the bytes on
// the line (as the panel received them) and the bytes on the console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"
#include "support/expected.h"
#include "support/images.h"
#include "support/panel_on_pty.h"
#include "support/pty.h"
#include "support/updater_process.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

struct UpdateRun {
    UpdaterResult updater;
    sim::PanelReport panel;
};

class Transfer : public testing::Test {
protected:
    void TearDown() override { fs::remove(image_); }

    UpdateRun Update(const Bytes& image, sim::PanelOptions panel = {}, const std::string& imagePath = "") {
        WriteBytes(image_, image);
        panel.powerOnDelayMs = 10;
        const UpdaterOptions o = OnCom1(line_->SlavePath(), imagePath.empty() ? image_.string() : imagePath);
        PanelOnPty loader(panel, *line_);
        UpdaterProcess updater(o);
        UpdateRun run;
        run.updater = updater.Wait(120);
        run.panel = loader.Finish();
        return run;
    }

    static void ExpectFrame(const sim::ReceivedFrame& got, unsigned page, const PageFrame& frame) {
        EXPECT_EQ(got.pageNumber, page);
        EXPECT_EQ(got.frame, frame) << "page " << page;
        EXPECT_TRUE(got.checkGood) << "page " << page;
    }

    static void ExpectMemoryHolds(const sim::PanelReport& report, unsigned first, const std::vector<Page>& pages) {
        ASSERT_EQ(report.memory.size(), sim::kMemorySize);
        for (std::size_t n = 0; n < pages.size(); ++n) {
            EXPECT_TRUE(std::equal(pages[n].begin(), pages[n].end(),
                                   report.memory.begin() + static_cast<std::ptrdiff_t>((first + n) * kPageSize)))
                << "panel page " << first + n;
        }
    }

    // A new line for each run of the updater.
    void FreshLine() { line_ = std::make_unique<PseudoTerminal>(); }

    std::unique_ptr<PseudoTerminal> line_ = std::make_unique<PseudoTerminal>();
    fs::path image_ = fs::temp_directory_path() /
                      (std::string("transfer_") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                       "_" + std::to_string(::getpid()) + ".dat");
};

TEST_F(Transfer, EmptyFirmwareImageSendsOnlyTheClosingFrame) {
    const UpdateRun run = Update(ImageBytes(0, {}));
    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + kComplete);
    ASSERT_EQ(run.panel.frames.size(), 1u);
    EXPECT_EQ(run.panel.frames[0].pageNumber, 0u);
    EXPECT_EQ(run.panel.frames[0].frame[256], 0x02);
    EXPECT_EQ(run.panel.frames[0].frame[257], 0x2A);
    EXPECT_TRUE(run.panel.frames[0].closing);
    EXPECT_TRUE(run.panel.complete);
}

TEST_F(Transfer, RepeatSendsTheSameFrameAgain) {
    const auto pages = RandomPages(2, 1);
    sim::PanelOptions panel;
    panel.answers = {6, 1, 6};
    const UpdateRun run = Update(ImageBytes(0, pages), panel);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + ".." + kComplete);
    ASSERT_EQ(run.panel.frames.size(), 4u);
    ExpectFrame(run.panel.frames[0], 0, MakePageFrame(0, pages[0]));
    ExpectFrame(run.panel.frames[1], 1, MakePageFrame(1, pages[1]));
    ExpectFrame(run.panel.frames[2], 1, MakePageFrame(1, pages[1]));
    ExpectFrame(run.panel.frames[3], 2, MakeClosingFrame(2));
    EXPECT_TRUE(run.panel.frames[3].closing);
    EXPECT_TRUE(run.panel.complete);
    ExpectMemoryHolds(run.panel, 0, pages);
}

TEST_F(Transfer, EventCodesStartAtPage192) {
    const auto pages = RandomPages(1, 2);
    const UpdateRun run = Update(ImageBytes(1, pages));
    EXPECT_EQ(run.updater.status, 1);
    EXPECT_EQ(run.updater.output, kStart + kEventCodes + "." + kComplete);
    ASSERT_EQ(run.panel.frames.size(), 2u);
    ExpectFrame(run.panel.frames[0], 192, MakePageFrame(192, pages[0]));
    ExpectFrame(run.panel.frames[1], 193, MakeClosingFrame(193));
    ExpectMemoryHolds(run.panel, 192, pages);
}

// The update stops at the page that got the error, and the page is not
// reported: the loader's two errors, and answers that are none of 1, 6,
// 0x15, 0x16 (neighbours of the defined values, defined values with a bit
// flipped, 0x00 and 0xFF).
TEST_F(Transfer, LoaderErrorsStopTheUpdate) {
    struct Case {
        std::size_t pagesBefore;  // answered 6
        std::uint8_t answer;
        std::string shown;
    };
    const auto unknown = [](std::uint8_t answer) {
        char text[64];
        std::snprintf(text, sizeof text, "Ошибка(00)-НЕИЗВЕСТНЫЙ ОТВЕТ 0x%02X\n", answer);
        return Console(text);
    };
    const Case cases[] = {
        {0, 0x15, Console("Ошибка(01)-ОШИБКА ПЕРЕДАЧИ ДАННЫХ\n")},
        {1, 0x16, Console("Ошибка(02)-ОШИБКА ЗАПИСИ СТРАНИЦЫ\n")},
        {0, 0x07, unknown(0x07)},
        {2, 0xFF, unknown(0xFF)},
        {0, 0x00, unknown(0x00)},
        {0, 0x02, unknown(0x02)},
        {1, 0x05, unknown(0x05)},
        {2, 0x14, unknown(0x14)},
        {3, 0x17, unknown(0x17)},
        {4, 0x86, unknown(0x86)},
        {5, 0x81, unknown(0x81)},
    };
    const auto pages = RandomPages(6, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << int{c.answer} << " after " << c.pagesBefore << " pages");
        FreshLine();
        sim::PanelOptions panel;
        panel.answers.assign(c.pagesBefore, 0x06);
        panel.answers.push_back(c.answer);
        const UpdateRun run = Update(ImageBytes(0, pages), panel);
        EXPECT_EQ(run.updater.status, 1);
        EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + std::string(c.pagesBefore, '.') + c.shown);
        // Nothing follows the frame that got the error; the memory holds
        // the pages before it and nothing else.
        EXPECT_EQ(run.panel.frames.size(), c.pagesBefore + 1);
        EXPECT_FALSE(run.panel.complete);
        ExpectMemoryHolds(run.panel, 0, std::vector<Page>(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(c.pagesBefore)));
        EXPECT_EQ(run.panel.pagesWritten, c.pagesBefore);
    }
}

// A loader gone silent or unplugged mid-transfer, and a line that damages
// frames, as the dialogue sees them; these run against the Windows build
// under Wine too. The fault matrix has the line's faults in full, with
// their figures.
TEST_F(Transfer, SilentOrUnpluggedLoaderIsAReadError) {
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "silent");
        FreshLine();
        sim::PanelOptions panel;
        (unplug ? panel.unplugAfter : panel.silentAfter) = 2;
        const UpdateRun run = Update(ImageBytes(0, RandomPages(5, 4)), panel);
        EXPECT_EQ(run.updater.status, 1);
        EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + ".." + kReadError);
    }
}

// The log's records so far.
std::string ReadLog(const fs::path& log) {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Hung up in the wait for the greeting, by the port's own name (as
// /dev/serial/by-id has it), the device itself staying: the program gives
// the dead line back, opens the same device again, and the update goes on
// as if nothing had happened; the log tells of both and names the device
// at each open. (Not under Wine, which does not report the hung-up line to
// the Windows build as a device gone.)
TEST_F(Transfer, LineHungUpInTheGreetingWaitIsOpenedAgain) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "hanging up a terminal needs root";
    }
    const auto pages = RandomPages(8, 5);
    WriteBytes(image_, ImageBytes(0, pages));
    const fs::path link = fs::temp_directory_path() / ("quendal-by-id-" + std::to_string(::getpid()));
    const fs::path log = fs::temp_directory_path() / ("quendal-put-back-" + std::to_string(::getpid()) + ".log");
    fs::remove(link);
    fs::remove(log);
    fs::create_symlink(line_->SlavePath(), link);
    UpdaterOptions o = OnCom1(link.string(), image_.string());
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    UpdaterProcess updater(o);
    ASSERT_TRUE(line_->WaitForRawMode(30s));
    // As an adapter pulled out and put back: the open file hung up, and the
    // device back as a new one, without the exclusive flag that the hung-up
    // file can no longer clear.
    for (const unsigned long request : {TIOCVHANGUP, TIOCNXCL}) {
        const int slave = ::open(line_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(ioctl(slave, request), 0);
        ::close(slave);
    }
    sim::PanelOptions panel;
    panel.powerOnDelayMs = 10;
    PanelOnPty loader(panel, *line_);
    const UpdaterResult result = updater.Wait(60);
    const sim::PanelReport report = loader.Finish();
    const std::string records = ReadLog(log);
    fs::remove(link);
    fs::remove(log);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kComplete);
    ExpectMemoryHolds(report, 0, pages);
    EXPECT_TRUE(report.complete);
    const std::size_t gone = records.find("COM1: линия пропала, порт закрыт");
    ASSERT_NE(gone, std::string::npos) << records;
    EXPECT_NE(records.find("COM1 открыт снова", gone), std::string::npos) << records;
    // The device, named at the first open and again at the second.
    struct stat device {};
    ASSERT_EQ(stat(line_->SlavePath().c_str(), &device), 0);
    const std::string named = link.string() + " -> " + line_->SlavePath() + ", " + std::to_string(major(device.st_rdev)) +
                              ":" + std::to_string(minor(device.st_rdev)) + ", драйвер pty_slave";
    const std::size_t first = records.find(named);
    ASSERT_NE(first, std::string::npos) << records;
    EXPECT_LT(first, gone);
    EXPECT_NE(records.find(named, gone), std::string::npos) << records;
}

// Pulled out in the wait for the greeting, and the name re-pointed at
// another line: that one is never opened (the first device alone is taken
// again), the log says so, and the wait goes on.
TEST_F(Transfer, AnotherDeviceUnderThePortsNameIsNotOpenedAgain) {
    const fs::path link = fs::temp_directory_path() / ("quendal-by-id-" + std::to_string(::getpid()));
    const fs::path log = fs::temp_directory_path() / ("quendal-other-" + std::to_string(::getpid()) + ".log");
    fs::remove(link);
    fs::remove(log);
    fs::create_symlink(line_->SlavePath(), link);
    UpdaterOptions o = OnCom1(link.string(), kNoImage);
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    UpdaterProcess updater(o);
    ASSERT_TRUE(line_->WaitForRawMode(30s));
    // Made while the first line still holds its number: a pseudo-terminal
    // made after it was given back may take that number, and so be the
    // same device.
    PseudoTerminal other;
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, other.SlavePath().c_str(), IN_OPEN), 0);
    fs::remove(link);
    line_->Unplug();
    const fs::path next = link.string() + ".next";
    fs::create_symlink(other.SlavePath(), next);
    fs::rename(next, link);
    std::string records;
    for (int i = 0; i < 300 && records.find("не открыт") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        records = ReadLog(log);
    }
    EXPECT_TRUE(updater.Running()) << "the wait ended";
    updater.Signal(SIGTERM);
    (void)updater.Wait(30);
    fs::remove(link);
    fs::remove(log);
    EXPECT_NE(records.find("COM1 не открыт: Причина: под этим именем теперь другое устройство.; ожидание продолжается"),
              std::string::npos)
        << records;
    EXPECT_EQ(records.find("открыт снова"), std::string::npos) << records;
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_LT(::read(opens, event, sizeof event), 0) << "the other line was opened";
    ::close(opens);
}

TEST_F(Transfer, CorruptFramesAreRepeatedUntilTheMemoryHoldsTheImage) {
    const auto pages = RandomPages(40, 7);
    sim::PanelOptions panel;
    panel.corruptRate = 0.3;
    panel.seed = 11;
    const UpdateRun run = Update(ImageBytes(0, pages), panel);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + std::string(pages.size(), '.') + kComplete);
    EXPECT_GT(run.panel.repeats, 0u);
    EXPECT_EQ(run.panel.pagesWritten, pages.size());
    EXPECT_TRUE(run.panel.complete);
    ExpectMemoryHolds(run.panel, 0, pages);
}

TEST_F(Transfer, ImagesThatReachTheLastPageSendNothingAfterIt) {
    struct Case {
        std::uint8_t kind;
        std::size_t pagesInFile;
        unsigned first;
        std::size_t pagesSent;
    };
    for (const Case& c : {Case{0, 248, 0, 248}, Case{0, 300, 0, 248}, Case{1, 56, 192, 56}, Case{1, 60, 192, 56}}) {
        SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << ", " << c.pagesInFile << " pages");
        FreshLine();
        const auto pages = RandomPages(c.pagesInFile, static_cast<unsigned>(c.pagesInFile));
        const UpdateRun run = Update(ImageBytes(c.kind, pages));
        EXPECT_EQ(run.updater.output,
                  kStart + (c.kind == 0 ? kFirmwareTo307 : kEventCodes) + std::string(c.pagesSent, '.') + kComplete);
        ASSERT_EQ(run.panel.frames.size(), c.pagesSent);
        EXPECT_EQ(run.panel.frames.back().pageNumber, kPageBound - 1);
        EXPECT_FALSE(run.panel.frames.back().closing);
        // No closing frame was due, and the completion shown was right.
        EXPECT_EQ(run.panel.closingFrame, sim::ClosingFrame::NotDue);
        EXPECT_TRUE(run.panel.complete);
        ExpectMemoryHolds(run.panel, c.first, std::vector<Page>(pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(c.pagesSent)));
        // Beyond the last page, the line carried nothing: no page number 248.
        EXPECT_EQ(run.panel.bytesReceived, 1 + c.pagesSent * (2 + kFrameSize));
    }
}

TEST_F(Transfer, DamagedImagesAreRefusedBeforeAnyPage) {
    struct Case {
        const char* what;
        Bytes image;
        std::string shown;
        std::string path;  // instead of the image written
    };
    const auto cut = [](Bytes bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const Case cases[] = {
        {"short last page", cut(ImageBytes(0, RandomPages(2, 5)), kImageHeaderSize + 2 * kPageSize - 1), kDamaged, ""},
        {"248 pages, the last one a byte short", cut(ImageBytes(0, RandomPages(248, 6)), kImageHeaderSize + 248 * kPageSize - 1),
         kDamaged, ""},
        {"event codes, 1.5 pages", cut(ImageBytes(1, RandomPages(2, 7)), kImageHeaderSize + 384), kDamaged, ""},
        {"header of 15 bytes", cut(ImageBytes(0, {}), 15), kDamaged, ""},
        {"empty file", {}, kDamaged, ""},
        {"unknown kind", ImageBytes(2, RandomPages(1, 6)), Console("Неизвестный тип данных\n"), ""},
        {"missing", {}, kImageOpenError, kNoImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLine();
        const UpdateRun run = Update(c.image, {}, c.path);
        EXPECT_EQ(run.updater.status, 1);
        EXPECT_EQ(run.updater.output, kStart + c.shown);
        // After the information request, nothing went out.
        EXPECT_EQ(run.panel.bytesReceived, 1u);
        EXPECT_TRUE(run.panel.frames.empty());
    }
}

// Only a regular file is an image. A FIFO would block the program for ever
// with the port held (no writer, or one that stalls), a device would hand
// over pages without end, a directory holds none.
TEST_F(Transfer, ImagesThatAreNoRegularFileAreRefusedBeforeAnyPage) {
    const fs::path fifo = fs::temp_directory_path() / ("transfer_fifo_" + std::to_string(::getpid()) + ".dat");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        bool stalledWriter;
    };
    const Case cases[] = {
        {"a directory", fs::temp_directory_path().string(), false},
        {"a FIFO with no writer", fifo.string(), false},
        {"a FIFO whose writer stalls after the header", fifo.string(), true},
        {"a device without end", "/dev/zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLine();
        int writer = -1;
        if (c.stalledWriter) {
            writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            const Bytes header = ImageBytes(0, {});
            ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        }
        const UpdateRun run = Update({}, {}, c.path);
        if (writer >= 0) {
            ::close(writer);
        }
        EXPECT_EQ(run.updater.status, 1);
        EXPECT_EQ(run.updater.output, kStart + kImageOpenError);
        EXPECT_EQ(run.panel.bytesReceived, 1u);
    }
    fs::remove(fifo);
}

// Files of the system that open as regular files but are none: one that
// cannot be read, one that holds more than its size says.
TEST_F(Transfer, UnreadableImageIsRefusedBeforeAnyPage) {
    for (const char* path : {"/proc/self/mem", "/proc/self/status"}) {
        SCOPED_TRACE(path);
        FreshLine();
        const UpdateRun run = Update({}, {}, path);
        EXPECT_EQ(run.updater.status, 1);
        EXPECT_EQ(run.updater.output, kStart + kDamaged);
        EXPECT_EQ(run.panel.bytesReceived, 1u);
    }
}

TEST_F(Transfer, PacedLikeARealLine) {
    const auto pages = RandomPages(3, 8);
    sim::PanelOptions panel;
    panel.paceBaud = 9600;
    const UpdateRun run = Update(ImageBytes(0, pages), panel);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + "..." + kComplete);
    EXPECT_TRUE(run.panel.complete);
    ExpectMemoryHolds(run.panel, 0, pages);
}

// The path is taken as given, in any alphabet: on Windows from the wide
// command line, whatever the system's code page.
TEST_F(Transfer, ImageNamedInCyrillicIsOpenedByItsName) {
    const fs::path folder = fs::temp_directory_path() / ("transfer_cyrillic_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path named = folder / fs::path(u8"новый микрокод.dat");
    const auto pages = RandomPages(2, 11);
    WriteBytes(named, ImageBytes(0, pages));
    const UpdateRun run = Update({}, {}, named.string());
    fs::remove_all(folder);
    EXPECT_EQ(run.updater.output, kStart + kFirmwareTo307 + ".." + kComplete);
    ExpectMemoryHolds(run.panel, 0, pages);
}

// With the technician's terminal: the final wait is for a key press.
TEST_F(Transfer, CompletionWaitsForAKeyUnlessOneWasPressed) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "key pressed during the transfer" : "key pressed at the end");
        PseudoTerminal line;
        PseudoTerminal terminal;
        {
            std::ofstream(image_, std::ios::binary).write("\x03\x07\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
        }
        UpdaterOptions o = OnCom1(line.SlavePath(), image_.string());
        o.terminalPath = terminal.SlavePath();
        sim::PanelOptions options;
        options.powerOnDelayMs = 10;
        PanelOnPty loader(options, line);
        UpdaterProcess updater(o);
        ASSERT_TRUE(line.WaitForRawMode(30s));
        if (early) {
            terminal.Send("x");
        }
        ASSERT_TRUE(updater.WaitForOutput(kComplete, 60));
        loader.Finish();
        if (!early) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(updater.Running());
            terminal.Send("q");
        }
        const UpdaterResult result = updater.Wait(30);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kStart + kFirmwareTo307 + kComplete);
    }
}

}  // namespace
}  // namespace quendal::test
