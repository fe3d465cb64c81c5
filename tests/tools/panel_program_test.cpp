// The quendal-panel-sim program as a script starts it: its first line names
// the line, --link points at it, the exit status tells a good end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "pty_ends.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program, its standard output and error read through pipes.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> all = {QUENDAL_PANEL_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The first line of standard output, without its end.
    std::string FirstLine() {
        std::string line;
        char c = 0;
        while (Poll(out_, 30s) && ::read(out_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        out_seen_ = line + "\n";
        return line;
    }

    void Signal(int sig) { ::kill(pid_, sig); }

    struct Ended {
        int status = -1;  // exit status, -1 when ended by a signal
        int signal = 0;
        std::string out, err;
    };
    Ended Wait() {
        Ended e;
        e.out = out_seen_ + ReadAll(out_);
        e.err = ReadAll(err_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFEXITED(status)) {
            e.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            e.signal = WTERMSIG(status);
        }
        return e;
    }

private:
    static bool Poll(int fd, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
    static std::string ReadAll(int fd) {
        std::string text;
        char buffer[4096];
        while (Poll(fd, 60s)) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_seen_;
};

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
        fs::remove(link);
        fs::create_symlink("/nonexistent/stale", link);  // replaced by the program

        SimProcess sim({"--power-on-delay", "10", "--serial", "513", "--link", link.string(), "--memory-out",
                        memory.string()});
        const std::string slave = sim.FirstLine();
        ASSERT_EQ(fs::read_symlink(link).string(), slave);
        const Page pages[] = {RandomPage(50), RandomPage(51)};
        {
            UpdaterEnd updater(link.string());
            const auto id = updater.Identify();
            ASSERT_EQ(id.info.size(), DeviceInfo::kSize);
            EXPECT_EQ(id.info[0], 0x01);
            EXPECT_EQ(id.info[1], 0x02);
            EXPECT_EQ(updater.SendPage(0, pages[0]), 0x06);
            EXPECT_EQ(updater.SendPage(1, pages[1]), 0x06);
            if (complete) {
                updater.SendClosing(2);
            }
        }
        const SimProcess::Ended ended = sim.Wait();
        EXPECT_EQ(ended.status, complete ? 0 : 1) << ended.err;
        EXPECT_NE(ended.out.find("Pages written: 2 (pages 0-1)"), std::string::npos) << ended.out;
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));

        std::ifstream in(memory, std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(written.size(), std::size_t{kPageBound} * kPageSize);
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
        ASSERT_FALSE(sim.FirstLine().empty());
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        sim.Signal(sig);
        EXPECT_EQ(sim.Wait().signal, sig);
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    }
}

TEST_F(PanelProgram, BadUsageExitsTwoWithAMessage) {
    const fs::path notALink = dir_ / "file";
    std::ofstream(notALink) << "keep";
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--answers", "6,x"},
        {"--memory-in", (dir_ / "absent.bin").string()},
        {"--link", notALink.string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        SimProcess sim(args);
        const SimProcess::Ended ended = sim.Wait();
        EXPECT_EQ(ended.status, 2);
        EXPECT_TRUE(ended.out.empty()) << ended.out;
        EXPECT_NE(ended.err.find("quendal-panel-sim: "), std::string::npos) << ended.err;
    }
    std::ifstream in(notALink);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
}

}  // namespace
}  // namespace quendal::test
