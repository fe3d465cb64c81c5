// The simulated panel's command line, parsed in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "panel_sim/command_line.h"

namespace quendal::sim {
namespace {

namespace fs = std::filesystem;

// For command lines that must be accepted. The message is dereferenced only if the check fails,
// because gtest evaluates the streamed part just then; with no error there is nothing to
// dereference.
SimCommandLine Parsed(const std::vector<std::string>& args) {
    SimCommandLine cl;
    const auto error = ParseCommandLine(args, cl);
    EXPECT_FALSE(error) << *error;
    return cl;
}

// Gives each option a value that cannot be mistaken for another's. It also covers the accepted
// ways of writing: numbers in decimal or hex, so 0x10 is 16, and a value after a space or after an
// equals sign, as in --unplug-after=4.
TEST(PanelCommandLine, ValuesLandInTheirFields) {
    const SimCommandLine cl = Parsed({"--serial", "513", "--date", "28-2-21", "--software-version", "85.144", "--answers",
                                      "6,1,6,0x15", "--corrupt", "0.25", "--seed", "0x10", "--silent-after", "3",
                                      "--unplug-after=4", "--pace", "9600", "--power-on-delay", "0", "--no-loader",
                                      "--link", "/tmp/com1", "--memory-out", "out.bin"});
    const PanelOptions& o = cl.panel;
    EXPECT_EQ(o.serial, 513);
    EXPECT_EQ(o.dateFirst, 28);
    EXPECT_EQ(o.dateSecond, 2);
    EXPECT_EQ(o.dateThird, 21);
    EXPECT_EQ(o.versionMajor, 0x85);
    EXPECT_EQ(o.versionMinor, 144);
    EXPECT_EQ(o.answers, (std::vector<std::uint8_t>{6, 1, 6, 0x15}));
    EXPECT_DOUBLE_EQ(o.corruptRate, 0.25);
    EXPECT_EQ(o.seed, 16u);
    EXPECT_EQ(o.silentAfter, 3u);
    EXPECT_EQ(o.unplugAfter, 4u);
    EXPECT_EQ(o.paceBaud, 9600u);
    EXPECT_EQ(o.powerOnDelayMs, 0u);
    EXPECT_TRUE(o.noLoader);
    EXPECT_EQ(cl.link, "/tmp/com1");
    EXPECT_EQ(cl.memoryOut, "out.bin");
    EXPECT_FALSE(cl.version);
    // Parsed on its own: --version is a plain flag, and the long command line above must leave it
    // unset.
    EXPECT_TRUE(Parsed({"--version"}).version);
}

// The digits before the dot are the byte's hex digits, so 10.5 gives 0x10, which is 16 and not 10.
// Those after the dot are decimal, with or without a leading zero. Hex letters may be of either
// case.
TEST(PanelCommandLine, SoftwareVersionMajorIsReadAsHexDigits) {
    struct Case {
        const char* text;
        std::uint8_t major, minor;
    };
    for (const Case& c : {Case{"2.07", 0x02, 7}, Case{"10.5", 0x10, 5}, Case{"ff.255", 0xFF, 255}, Case{"A.00", 0x0A, 0}}) {
        SCOPED_TRACE(c.text);
        const SimCommandLine cl = Parsed({"--software-version", c.text});
        EXPECT_EQ(cl.panel.versionMajor, c.major);
        EXPECT_EQ(cl.panel.versionMinor, c.minor);
    }
}

TEST(PanelCommandLine, BadInputIsRefusedWithAMessage) {
    // Numbers are tried one step past their range: 65536 for the 16-bit serial, 256 for a byte,
    // and 100 as a major version, which would be 0x100. Empty parts, as in "1--3" or "6,,1", are
    // errors and do not count as 0. Flags refuse a value, and --link and --device exclude each
    // other.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"stray"},
        {"--serial"},
        {"--serial", "65536"},
        {"--serial", "-1"},
        {"--serial", "12x"},
        {"--date", "1-2"},
        {"--date", "1-2-256"},
        {"--date", "1--3"},
        {"--software-version", "2"},
        {"--software-version", "100.07"},
        {"--software-version", "2.256"},
        {"--software-version", "g.07"},
        {"--version=2.07"},
        {"--answers", "6,,1"},
        {"--answers", "6,256"},
        {"--answers", ""},
        {"--corrupt", "1.5"},
        {"--corrupt", "-0.1"},
        {"--corrupt", "half"},
        {"--pace", "0"},
        {"--silent-after", "x"},
        {"--no-loader=1"},
        {"--link", "a", "--device", "/dev/ttyS0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        SimCommandLine cl;
        const auto error = ParseCommandLine(args, cl);
        // Stops the test if no error came back, as the next line dereferences it.
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->empty());
    }
}

TEST(PanelCommandLine, MemoryFileIsPaddedWithErasedBytesUpToTheMemorySize) {
    const fs::path path = fs::temp_directory_path() / ("panel_memory_" + std::to_string(::getpid()) + ".bin");
    const std::size_t full = sim::kMemorySize;
    struct Case {
        std::size_t size;
        bool fits;
    };
    for (const Case c : {Case{0, true}, Case{300, true}, Case{full, true}, Case{full + 1, false}}) {
        SCOPED_TRACE(c.size);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read. Opening it again truncates it, so no case sees bytes of the one
        // before.
        std::ofstream(path, std::ios::binary) << std::string(c.size, '\x5A');
        std::string error;
        const std::vector<std::uint8_t> memory = ReadMemoryFile(path.string(), error);
        if (!c.fits) {
            EXPECT_FALSE(error.empty());
            // For a file one byte too large only the message counts; the returned bytes are not
            // looked at.
            continue;
        }
        EXPECT_TRUE(error.empty()) << error;
        ASSERT_EQ(memory.size(), full);
        // The two counts add up to the full size, so no byte has a third value. With 300 bytes in
        // the file, the remaining full - 300 must be 0xFF.
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), static_cast<std::ptrdiff_t>(c.size));
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xFF), static_cast<std::ptrdiff_t>(full - c.size));
    }
    fs::remove(path);
    std::string error;
    // The file was just removed, so the same path now tests a missing one: no bytes and a message,
    // unlike an empty file, which gives a full memory of 0xFF.
    EXPECT_TRUE(ReadMemoryFile(path.string(), error).empty());
    EXPECT_FALSE(error.empty());
}

// The summary's first two lines say how the session ended and whether the
// updater's completion message was right.
TEST(PanelSummary, SaysHowTheUpdateEnded) {
    struct Case {
        SessionEnd end;
        ClosingFrame closing;
        bool complete;
        std::string shown;
    };
    // The first line joins the closing frame's state with the way the session ended, so the same
    // frame reads differently after silence and after a closed line. The verdict is taken from the
    // report's own field: a closing frame that came can still go with "no".
    const Case cases[] = {
        {SessionEnd::LineClosed, ClosingFrame::Came, true,
         "Session ended: closing frame received, the updater closed the line\nUpdate complete: yes\n"},
        {SessionEnd::Silence, ClosingFrame::Came, true, "Session ended: closing frame received\nUpdate complete: yes\n"},
        {SessionEnd::LineClosed, ClosingFrame::CameDamaged, true,
         "Session ended: closing frame received damaged, the updater closed the line\nUpdate complete: yes\n"},
        {SessionEnd::LineClosed, ClosingFrame::NotDue, true,
         "Session ended: page 247 written last (no closing frame after it), the updater closed the line\n"
         "Update complete: yes\n"},
        {SessionEnd::LineClosed, ClosingFrame::Came, false,
         "Session ended: closing frame received, the updater closed the line\nUpdate complete: no\n"},
        {SessionEnd::LineClosed, ClosingFrame::None, false, "Session ended: the line closed\nUpdate complete: no\n"},
        {SessionEnd::Unplugged, ClosingFrame::None, false,
         "Session ended: line unplugged as scripted\nUpdate complete: no\n"},
        {SessionEnd::NoLoader, ClosingFrame::None, false, "Session ended: greeted without a loader\nUpdate complete: no\n"},
    };
    for (const Case& c : cases) {
        PanelReport report;
        report.end = c.end;
        report.closingFrame = c.closing;
        report.complete = c.complete;
        // Only the beginning is compared, which leaves the lines that follow free to change.
        EXPECT_TRUE(Summary(report).starts_with(c.shown)) << Summary(report);
    }
}

}  // namespace
}  // namespace quendal::sim
