// The quendal-panel-sim program as a script starts it: its first line names
// the line, --link points at it, the exit status tells a good end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "panel_sim/loader_session.h"
#include "support/child_process.h"
#include "support/images.h"
#include "support/pty.h"
#include "quendal/version.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program, its standard output and error read through pipes.
class SimProcess : public ChildProcess {
public:
    // OptionsFor must be static: it runs to build the argument of the base constructor, before
    // this object exists.
    explicit SimProcess(const std::vector<std::string>& args) : ChildProcess(OptionsFor(args)) {}

private:
    static ChildOptions OptionsFor(const std::vector<std::string>& args) {
        ChildOptions o;
        o.argv = {QUENDAL_PANEL_SIM_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.readErrors = true;
        return o;
    }
};

// Each test works in its own directory. The process id and the test name in the path keep parallel
// runs apart, and TearDown clears the directory even after a failed ASSERT.
class PanelProgram : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_ = fs::temp_directory_path() /
                    ("panel_program_" + std::to_string(::getpid()) + "_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(PanelProgram, RunsAnUpdateThroughItsLinkAndWritesTheMemory) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "closing frame sent" : "line closed before the closing frame");
        const fs::path link = dir_ / "com1";
        const fs::path memory = dir_ / "memory.bin";
        // create_symlink throws when the name is taken, so anything left by the pass before goes
        // first; removing a name that is absent is no error.
        fs::remove(link);
        fs::create_symlink("/nonexistent/stale", link);  // replaced by the program

        // The serial number comes back low byte first in the device information: 513 is 0x0201, so
        // info[0] is 0x01 and info[1] is 0x02.
        SimProcess sim({"--power-on-delay", "10", "--serial", "513", "--link", link.string(), "--memory-out",
                        memory.string()});
        // Reading the first line is also the synchronisation: by the time it is out, the link must
        // already point at the line it names.
        const std::string slave = sim.FirstLine();
        ASSERT_EQ(fs::read_symlink(link).string(), slave);
        const Page pages[] = {RandomPage(50), RandomPage(51)};
        {
            // The updater lives in its own block so that its destructor closes the slave before
            // sim.Wait(). In the pass without a closing frame, that close is how the panel learns
            // that the updater is gone.
            UpdaterEnd updater(link.string());
            const auto id = updater.Identify();
            // Identify gives empty bytes when the information does not come whole, so the size is
            // asserted before indexing.
            ASSERT_EQ(id.info.size(), DeviceInfo::kSize);
            EXPECT_EQ(id.info[0], 0x01);
            EXPECT_EQ(id.info[1], 0x02);
            // SendPage returns an optional; with no answer it is empty, compares unequal to 0x06
            // and fails the expectation without being dereferenced.
            EXPECT_EQ(updater.SendPage(0, pages[0]), 0x06);
            EXPECT_EQ(updater.SendPage(1, pages[1]), 0x06);
            if (complete) {
                // The closing frame carries the number after the last page sent: pages 0 and 1,
                // then 2.
                updater.SendClosing(2);
            }
        }
        const ChildResult ended = sim.Wait();
        // Both passes write the same two pages; the closing frame alone decides between status 0
        // and 1.
        EXPECT_EQ(ended.status, complete ? 0 : 1) << ended.errors;
        EXPECT_NE(ended.output.find("Pages written: 2 (pages 0-1)"), std::string::npos) << ended.output;
        // symlink_status looks at the link itself. A check that follows it would miss a link left
        // behind whose target is gone.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));

        std::ifstream in(memory, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(written.size(), sim::kMemorySize);
        EXPECT_TRUE(std::equal(pages[0].begin(), pages[0].end(), written.begin()));
        EXPECT_TRUE(std::equal(pages[1].begin(), pages[1].end(), written.begin() + kPageSize));
        EXPECT_TRUE(std::all_of(written.begin() + 2 * kPageSize, written.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(PanelProgram, TerminationRemovesTheLink) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path link = dir_ / "com1";
        SimProcess sim({"--link", link.string()});
        // The signal waits for the first line, so that it finds the program with its link made,
        // not still starting.
        ASSERT_FALSE(sim.FirstLine().empty());
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        sim.Signal(sig);
        // The program removes its link and still ends by the signal itself, so its parent sees a
        // termination and not an ordinary exit status.
        EXPECT_EQ(sim.Wait().signal, sig);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    }
}

// Bad usage exits 2; a line, link or file that the system refuses exits 3
// and the message gives the system's reason.
TEST_F(PanelProgram, RefusalsExitWithTheirStatusAndSayWhy) {
    const fs::path notALink = dir_ / "file";
    // The temporary stream closes at the end of the statement, so "keep" is on disk before the
    // program starts.
    std::ofstream(notALink) << "keep";
    const std::string absent = std::strerror(ENOENT);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    // A directory can be opened for reading and fails only at the read with EISDIR, hence "cannot
    // read" there and "cannot open" for an absent file.
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--answers", "6,x"}, 2, "invalid value for --answers"},
        {{"--memory-in", (dir_ / "absent.bin").string()}, 3, "cannot open " + (dir_ / "absent.bin").string() + ": " + absent},
        {{"--memory-in", dir_.string()}, 3, "cannot read " + dir_.string() + ": " + std::strerror(EISDIR)},
        {{"--device", (dir_ / "ttyUSB9").string()}, 3, "cannot open " + (dir_ / "ttyUSB9").string() + ": " + absent},
        {{"--link", notALink.string()}, 3, notALink.string() + " exists and is not a symlink"},
        {{"--link", (dir_ / "no" / "com1").string()}, 3,
         "cannot make the symlink " + (dir_ / "no" / "com1").string() + ": " + absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        const ChildResult ended = sim.Wait();
        EXPECT_EQ(ended.status, c.status);
        // A refusal prints nothing on standard output, where a script would take the first line
        // for the name of the line.
        EXPECT_TRUE(ended.output.empty()) << ended.output;
        EXPECT_NE(ended.errors.find("quendal-panel-sim: " + c.said), std::string::npos) << ended.errors;
    }
    // The refused --link must have left the file in its place untouched.
    std::ifstream in(notALink);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
}

// What an error shows from outside (an option, a value, a path) has its
// control characters as escapes: none sets the title or answers into the
// keyboard of the terminal the message is read on.
TEST_F(PanelProgram, ErrorsShowNothingFromOutsideRaw) {
    // ESC ]0; up to BEL is the terminal sequence that sets the window title. In the expected text
    // each control byte becomes four visible characters, 0x1B turning into \x1B.
    const std::string hostile = "x\x1B]0;PWN\x07";
    const std::string escaped = "x\\x1B]0;PWN\\x07";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--" + hostile}, "unknown option --" + escaped},
        {{hostile}, "unexpected argument '" + escaped + "'"},
        {{"--serial", hostile}, "invalid value for --serial: '" + escaped + "'"},
        {{"--serial=" + hostile}, "invalid value for --serial: '" + escaped + "'"},
        {{"--link", (dir_ / hostile / "com1").string()}, "cannot make the symlink " + (dir_ / escaped / "com1").string()},
        {{"--device", (dir_ / hostile).string()}, "cannot open " + (dir_ / escaped).string()},
        {{"--memory-in", (dir_ / hostile).string()}, "cannot open " + (dir_ / escaped).string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        const ChildResult ended = sim.Wait();
        EXPECT_NE(ended.status, 0);
        EXPECT_NE(ended.errors.find("quendal-panel-sim: " + c.said), std::string::npos) << ended.errors;
        // This searches the whole error output for either byte, so text around the expected
        // message is covered too.
        EXPECT_EQ(ended.errors.find_first_of("\x1B\x07"), std::string::npos) << ended.errors;
    }
}

TEST_F(PanelProgram, VersionIsTheProjects) {
    SimProcess sim({"--version"});
    const ChildResult ended = sim.Wait();
    EXPECT_EQ(ended.status, 0);
    // The comparison is exact: --version prints this one line and no name of a line before it.
    EXPECT_EQ(ended.output, std::string("quendal-panel-sim ") + kVersion + "\n");
}

}  // namespace
}  // namespace quendal::test
