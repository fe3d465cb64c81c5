// The technician's terminal, run as the technician meets it: the built
// program with a pseudo-terminal as its controlling terminal (keys typed
// on it), its COM port another pseudo-terminal with a loader on the far
// end. Keys during the waits, the terminal's modes on every way out, and
// what reaches standard output when.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

const std::string kEsc = "\x1b";

// A stray byte, then silence: the read attempt ends 2 s after the byte, and
// the program looks at the keyboard before the next one.
void StrayByte(PseudoTerminal& line) { line.Send(Bytes{0x55}); }
constexpr auto kOneFailedRead = 3000ms;

// The lock file the updater makes for the device at `path`: LCK.. and the
// device's name below /dev, '/' made '_', in /run/lock.
std::string LockFileOf(const std::string& path) {
    char real[PATH_MAX] = {};
    if (realpath(path.c_str(), real) == nullptr) {
        return {};
    }
    std::string name = std::string(real).substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    return "/run/lock/LCK.." + name;
}

tcflag_t LocalModes(const PseudoTerminal& terminal) {
    termios t{};
    tcgetattr(terminal.Master(), &t);
    return t.c_lflag;
}

// One run of the program with its own line and terminal.
class OnTerminal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tcgetattr(terminal_.Master(), &before_), 0);
        ASSERT_TRUE(before_.c_lflag & ICANON);
    }
    UpdaterOptions Options() {
        UpdaterOptions o = OnCom1(line_.SlavePath());
        o.terminalPath = terminal_.SlavePath();
        return o;
    }
    void FailOneRead() {
        StrayByte(line_);
        std::this_thread::sleep_for(kOneFailedRead);
    }
    void ExpectTerminalRestored() {
        termios after{};
        ASSERT_EQ(tcgetattr(terminal_.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
    }

    PseudoTerminal line_;
    PseudoTerminal terminal_;
    termios before_{};
};

// All keys are typed before the first read attempt ends, in one write: so
// the program finds them queued together, and time cannot tell the keys
// apart, only their structure. One waiting key is taken per failed
// attempt; only Esc ends the wait.
TEST(KeysOnTerminal, TheGreetingWaitEndsAtTheAttemptThatTakesEsc) {
    struct Case {
        const char* what;
        std::string keys;
        int endsAt;  // the failed read attempt after which it ends; 0: never
    };
    const Case cases[] = {
        {"a letter", "a", 0},
        {"a letter and an arrow", "a\x1b[A", 0},
        {"Esc", kEsc, 1},
        {"Esc Esc", kEsc + kEsc, 1},
        {"Esc, then a letter", kEsc + "a", 1},
        {"two letters, then Esc", "ab" + kEsc, 3},
        {"an arrow, then Esc", "\x1b[A" + kEsc, 2},
        {"F1 as xterm sends it, then Esc", "\x1bOP" + kEsc, 2},
        {"F1 as the Linux console sends it, then Esc", "\x1b[[A" + kEsc, 2},
        {"F5 with parameters, then Esc", "\x1b[15~" + kEsc, 2},
        {"Ctrl+Up, then Esc", "\x1b[1;5A" + kEsc, 2},
        {"\"р\" in UTF-8, then Esc", "\xd1\x80" + kEsc, 2},
    };
    constexpr int kAttempts = 4;

    struct Run {
        const Case* c = nullptr;
        PseudoTerminal line;
        PseudoTerminal terminal;
        std::unique_ptr<UpdaterProcess> updater;
        int endedAt = 0;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>();
        run->c = &c;
        UpdaterOptions o = OnCom1(run->line.SlavePath());
        o.terminalPath = run->terminal.SlavePath();
        run->updater = std::make_unique<UpdaterProcess>(o);
        runs.push_back(std::move(run));
    }
    // The cases run side by side, one read attempt at a time.
    for (auto& run : runs) {
        ASSERT_TRUE(run->line.WaitForRawMode(30s)) << run->c->what;
        run->terminal.Send(run->c->keys);
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        for (auto& run : runs) {
            if (run->endedAt == 0) {
                StrayByte(run->line);
            }
        }
        std::this_thread::sleep_for(kOneFailedRead);
        for (auto& run : runs) {
            if (run->endedAt == 0 && !run->updater->Running()) {
                run->endedAt = attempt;
            }
        }
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->c->what);
        EXPECT_EQ(run->endedAt, run->c->endsAt);
        if (run->endedAt == 0) {
            // Keys left over do not disturb the rest of the dialogue.
            run->line.Send(kGreeting);
            EXPECT_EQ(run->line.Receive(1, 30s), Bytes{0x02});
            run->line.Send(kInfo);
        }
        const UpdaterResult result = run->updater->Wait(30);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, run->endedAt == 0 ? kStart + kImageOpenError : kUntilPortOpen);
        // Typed keys were not echoed, and the terminal has its modes back.
        EXPECT_TRUE(run->terminal.Receive(64, 100ms).empty());
        EXPECT_NE(LocalModes(run->terminal) & ICANON, 0u);
        EXPECT_NE(LocalModes(run->terminal) & ECHO, 0u);
    }
}

// Output flow control is off in key mode: Ctrl+S would stop the console
// output, and the transfer with it (the program blocked in a write), and
// neither Ctrl+S nor Ctrl+Q would reach the program as a key. Typed during
// the wait for the loader, each is the key that ends the final wait.
TEST(KeysOnTerminal, CtrlSAndCtrlQAreKeysAndNeverStopTheOutput) {
    for (const std::string key : {"\x13", "\x11"}) {
        SCOPED_TRACE(key == "\x13" ? "Ctrl+S" : "Ctrl+Q");
        PseudoTerminal line;
        PseudoTerminal terminal;
        termios before{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &before), 0);
        ASSERT_NE(before.c_iflag & IXON, 0u);
        UpdaterOptions o = OnCom1(line.SlavePath());
        o.terminalPath = terminal.SlavePath();
        o.outputToTerminal = true;
        o.environment = {{"LC_ALL", "ru_RU.CP866"}};  // CP866 as it is
        UpdaterProcess updater(o);
        ASSERT_TRUE(line.WaitForRawMode(30s));
        ASSERT_TRUE(terminal.WaitForKeyMode(true, 30s));
        termios keys{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &keys), 0);
        EXPECT_EQ(keys.c_iflag & IXON, 0u);
        terminal.Send(key);
        line.Send(kNoLoaderGreeting);  // no loader: its message, then the final wait
        // The terminal turns each line end of ours (CR LF) into CR CR LF.
        std::string expected;
        for (const char c : kUntilPortOpen + kLoaderNotFound) {
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        const Bytes shown = terminal.Receive(expected.size(), 30s);
        EXPECT_EQ(std::string(shown.begin(), shown.end()), expected);
        const UpdaterResult result = updater.Wait(30);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.signal, 0);
        termios after{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
}

// Keys typed ahead that no wait took are discarded when the program ends,
// by the end of the dialogue or by an ending signal: otherwise the shell
// reads them after it, and an Enter among them runs a command.
TEST(KeysOnTerminal, KeysLeftAtTheEndNeverReachTheShell) {
    const std::string typed = "xecho typed ahead\n";
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "ended by SIGTERM during the wait for the loader" : "ended by the final wait");
        PseudoTerminal line;
        PseudoTerminal terminal;
        // Held open as the shell holds it, so that the terminal and the keys
        // waiting in it outlive the program.
        const int shell = ::open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(shell, 0);
        const auto waiting = [&] {
            int count = -1;
            return ::ioctl(shell, FIONREAD, &count) == 0 ? count : -1;
        };
        UpdaterOptions o = OnCom1(line.SlavePath());
        o.terminalPath = terminal.SlavePath();
        UpdaterProcess updater(o);
        ASSERT_TRUE(line.WaitForRawMode(30s));
        ASSERT_TRUE(terminal.WaitForKeyMode(true, 30s));
        terminal.Send(typed);
        for (int look = 0; look < 300 && waiting() < static_cast<int>(typed.size()); ++look) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(waiting(), static_cast<int>(typed.size())) << "the keys never arrived";
        if (bySignal) {
            updater.Signal(SIGTERM);
        } else {
            line.Send(kNoLoaderGreeting);  // no loader: the final wait takes the "x"
        }
        const UpdaterResult result = updater.Wait(30);
        EXPECT_EQ(result.signal, bySignal ? SIGTERM : 0);
        EXPECT_NE(LocalModes(terminal) & ICANON, 0u);
        EXPECT_EQ(waiting(), 0) << "keys left for the shell";
        ::close(shell);
    }
}

// Ctrl+C is a key only while a key is read: in the final wait it ends the
// program as any key does; during the wait for the loader it is Ctrl+C.
TEST_F(OnTerminal, CtrlCIsAKeyInTheFinalWait) {
    UpdaterProcess updater(Options());
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    line_.Send(kNoLoaderGreeting);
    ASSERT_TRUE(updater.WaitForOutput(kLoaderNotFound, 30));
    // Typed before the key read begins, Ctrl+C would still be a signal.
    ASSERT_TRUE(terminal_.WaitForKeyRead(30s));
    EXPECT_TRUE(updater.Running());
    terminal_.Send("\x03");
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.output, kUntilPortOpen + kLoaderNotFound);
    ExpectTerminalRestored();
}

// Output piped to a reader that has quit: the program dies of SIGPIPE, as
// it would have, but with the terminal's modes back.
TEST_F(OnTerminal, ReaderGoneMidRunLeavesTheTerminalAsItWas) {
    UpdaterProcess updater(Options());
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    ASSERT_TRUE(terminal_.WaitForKeyMode(true, 30s));
    updater.CloseOutput();
    line_.Send(kNoLoaderGreeting);  // the message that follows meets no reader
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.signal, SIGPIPE);
    ExpectTerminalRestored();
}

// Ctrl+Z under a shell with job control, then fg, then Esc: stopped, the
// terminal is the shell's again; brought back, the program takes key mode
// again, so Esc is neither echoed nor left to the next key.
TEST_F(OnTerminal, StoppedAndBroughtBackTakesKeyModeAgain) {
    UpdaterOptions o = Options();
    o.launcher = {"/bin/sh", "-m", "-c", "exec 2>/dev/null; \"$@\"; read answer </dev/tty; fg >/dev/null", "sh"};
    UpdaterProcess updater(o);
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    ASSERT_TRUE(terminal_.WaitForKeyMode(true, 30s));
    terminal_.Send("\x1a");  // Ctrl+Z
    ASSERT_TRUE(terminal_.WaitForKeyMode(false, 30s));
    ExpectTerminalRestored();
    terminal_.Send("\n");  // the shell's read; then fg
    ASSERT_TRUE(terminal_.WaitForKeyMode(true, 30s));
    terminal_.Receive(64, 200ms);  // the shell's echo of the line
    terminal_.Send(kEsc);
    FailOneRead();
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kUntilPortOpen);
    EXPECT_TRUE(terminal_.Receive(64, 100ms).empty()) << "Esc was echoed";
    ExpectTerminalRestored();
}

// SIGHUP set to be ignored by the parent (as under nohup), then the
// terminal hangs up: the program lives on, the wait for the loader sleeps
// instead of spinning on the dead terminal, and the panel still gets
// through.
TEST_F(OnTerminal, HungUpTerminalWithHangUpIgnoredIsNoTerminal) {
    UpdaterOptions o = Options();
    o.ignoredSignals = {SIGHUP};
    UpdaterProcess updater(o);
    ASSERT_TRUE(line_.WaitForRawMode(30s));
    ASSERT_TRUE(terminal_.WaitForKeyMode(true, 30s));
    terminal_.Unplug();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(updater.Running());
    constexpr auto kWindow = 5s;
    const std::optional<CpuTime> cpu = CpuOver(updater.Pid(), kWindow);
    ASSERT_TRUE(cpu.has_value()) << "the program ended";
    RecordProperty("cpu_share_percent",
                   std::to_string(100.0 * cpu->runMs / static_cast<double>(std::chrono::milliseconds(kWindow).count())));
    // A spinning wait is running at every look; a sleeping one is asleep.
    constexpr int kLooks = 40;
    const std::optional<int> asleep = AsleepSamples(updater.Pid(), kLooks, 25ms);
    ASSERT_TRUE(asleep.has_value()) << "the program ended";
    EXPECT_GE(*asleep, kLooks * 3 / 4) << "asleep at " << *asleep << " of " << kLooks << " looks";
    EXPECT_TRUE(updater.Running());
    line_.Send(kGreeting);
    EXPECT_EQ(line_.Receive(1, 30s), Bytes{0x02});
    line_.Send(kInfo);
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kStart + kImageOpenError);
}

// UTF-8 text in `codeset`, as the C library converts it; empty when it
// does not know that codeset.
std::optional<std::string> InCodeset(const std::string& utf8, const char* codeset) {
    const iconv_t convert = iconv_open(codeset, "UTF-8");
    if (convert == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string in = utf8;
    std::string out(4 * utf8.size(), '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    const bool converted = iconv(convert, &from, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(convert);
    if (!converted) {
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// The texts go out in the codeset that LC_ALL, else LC_CTYPE, else LANG
// names (a variable set but empty counting as unset), whether or not that
// locale is installed (ru_RU is not, on the machines that run these
// tests), on a terminal, a pipe and a file alike; UTF-8 when the first of
// them that is set names none, or the C library knows none of that name.
TEST(ConsoleOutput, TheCodesetTheLocaleVariablesNameOnATerminalAPipeAndAFile) {
    struct Case {
        const char* lcAll;  // nullptr: unset
        const char* lcCtype;
        const char* lang;
        const char* codeset;  // what the text goes out in
    };
    const Case cases[] = {
        {nullptr, nullptr, "ru_RU.UTF-8", "UTF-8"},
        {nullptr, "ru_RU.utf8", "C", "UTF-8"},
        {nullptr, nullptr, "ru_RU.UTF-8@cyrillic", "UTF-8"},
        {nullptr, nullptr, "ru_RU.KOI8-R", "KOI8-R"},
        {nullptr, "ru_RU.CP1251", "ru_RU.UTF-8", "CP1251"},
        {"ru_RU.CP866", nullptr, "ru_RU.UTF-8", "CP866"},
        {"ru_RU.ISO-8859-5@cyrillic", nullptr, nullptr, "ISO-8859-5"},
        {"ru_RU.KOI8-R", "ru_RU.CP1251", "ru_RU.UTF-8", "KOI8-R"},  // LC_ALL over LC_CTYPE
        {"", "ru_RU.CP1251", "ru_RU.KOI8-R", "CP1251"},            // set but empty: as unset
        {"", "", "ru_RU.KOI8-R", "KOI8-R"},
        // No codeset named, or none the C library knows.
        {"C", nullptr, "ru_RU.KOI8-R", "UTF-8"},
        {"POSIX", nullptr, nullptr, "UTF-8"},
        {nullptr, nullptr, "xx_XX", "UTF-8"},  // no codeset, and not installed
        {nullptr, nullptr, nullptr, "UTF-8"},
        {"", "", "", "UTF-8"},
        {nullptr, nullptr, "ru_RU.NO-SUCH-CODESET", "UTF-8"},
    };
    const std::string title = "Программа обновления ППКОП Quendal 5T16";
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("codeset_" + std::to_string(getpid()) + ".txt");
    const auto variable = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "(unset)") + " LC_CTYPE=" +
                     (c.lcCtype ? c.lcCtype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        const std::optional<std::string> expected = InCodeset(title, c.codeset);
        if (!expected) {
            ADD_FAILURE() << "the C library does not convert to " << c.codeset;
            continue;
        }
        for (const char* out : {"a terminal", "a pipe", "a file"}) {
            SCOPED_TRACE(out);
            const std::string to = out;
            PseudoTerminal terminal;
            UpdaterOptions o;  // no argument: the title, a message, the end
            o.terminalPath = terminal.SlavePath();
            o.outputToTerminal = to == "a terminal";
            if (to == "a file") {
                o.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + file.string()};
            }
            o.environment = {{"LC_ALL", variable(c.lcAll)}, {"LC_CTYPE", variable(c.lcCtype)}, {"LANG", variable(c.lang)}};
            UpdaterProcess updater(o);
            std::string shown;
            if (o.outputToTerminal) {
                const Bytes bytes = terminal.Receive(expected->size(), 30s);
                shown.assign(bytes.begin(), bytes.end());
            }
            const UpdaterResult result = updater.Wait(30);
            EXPECT_EQ(result.status, 1);
            if (to == "a pipe") {
                shown = result.output;
            } else if (to == "a file") {
                std::ifstream in(file, std::ios::binary);
                shown.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            EXPECT_EQ(shown.substr(0, expected->size()), *expected);
        }
    }
    std::filesystem::remove(file);
}

// A locale variable that names no codeset means what the C library means
// by it where the locale is installed: ISO-8859-5 for ru_RU. The locale is
// made for the test, in a folder of its own (LOCPATH).
TEST(ConsoleOutput, ALocaleWithoutCodesetHasTheCodesetTheCLibraryGivesIt) {
    const std::filesystem::path locales =
        std::filesystem::temp_directory_path() / ("locales_" + std::to_string(getpid()));
    std::filesystem::create_directories(locales);
    const std::string make = "localedef -i ru_RU -f ISO-8859-5 " + (locales / "ru_RU").string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || !std::filesystem::exists(locales / "ru_RU")) {
        std::filesystem::remove_all(locales);
        GTEST_SKIP() << "localedef cannot make ru_RU here";
    }
    UpdaterOptions o;
    o.environment = {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", "ru_RU"},
                     {"LOCPATH", locales.string()}};
    const UpdaterResult result = UpdaterProcess(o).Wait(30);
    std::filesystem::remove_all(locales);
    EXPECT_TRUE(result.output.starts_with(*InCodeset("Программа обновления", "ISO-8859-5")));
}

// The program's last line is ended on a terminal, so that the shell's
// prompt begins a line of its own: after a last text without a line end
// (the final wait's, ended by a key or by a signal) one is added, after one
// that has it (the line that says a run was interrupted too) none. A pipe
// gets the texts' own bytes.
TEST(ConsoleOutput, TheLastLineIsEndedOnATerminalOnly) {
    const auto onTheTerminal = [](const std::string& bytes) {
        std::string shown;  // each line end of ours (CR LF) as CR CR LF
        for (const char c : bytes) {
            shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return shown;
    };
    const std::string image = std::filesystem::temp_directory_path() / ("last_line_" + std::to_string(::getpid()) + ".dat");
    WriteBytes(image, ImageBytes(0, RandomPages(2, 7)));
    enum class Way { NoImageName, NoLoader, SignalInTheFinalWait, SignalInTheDots };
    struct Case {
        const char* what;
        Way way;
        std::string texts;   // what the program wrote, as a pipe gets it
        std::string ending;  // what it writes once it is ended
    };
    const Case cases[] = {
        {"a last text with its line end", Way::NoImageName, kTitle + Console("Укажите имя .dat файла в командной строке \n"), ""},
        {"the final wait's text", Way::NoLoader, kUntilPortOpen + kLoaderNotFound, ""},
        {"SIGTERM in the final wait", Way::SignalInTheFinalWait, kUntilPortOpen + kLoaderNotFound, ""},
        {"SIGTERM after the first dot", Way::SignalInTheDots, kStart + kFirmwareTo307 + ".",
         Console("\nПрервано сигналом 15, последняя принятая страница 0\n")},
    };
    for (const Case& c : cases) {
        for (const bool onTerminal : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (onTerminal ? ", on a terminal" : ", into a pipe"));
            PseudoTerminal terminal;
            sim::PanelOptions panelOptions;
            panelOptions.powerOnDelayMs = 10;
            panelOptions.noLoader = c.way == Way::NoLoader || c.way == Way::SignalInTheFinalWait;
            panelOptions.silentAfter = 1;
            std::optional<PanelOnPty> panel;
            if (c.way != Way::NoImageName) {
                panel.emplace(panelOptions);
            }
            UpdaterOptions o = OnCom1(panel ? panel->SlavePath() : "/nonexistent/tty", image);
            if (!panel) {
                o.args.clear();
            }
            o.terminalPath = terminal.SlavePath();
            o.outputToTerminal = onTerminal;
            o.environment = {{"LC_ALL", "ru_RU.CP866"}, {"TERM", "dumb"}};  // CP866 as it is, no title
            UpdaterProcess updater(o);
            const std::string shown = onTerminal ? onTheTerminal(c.texts) : c.texts;
            if (onTerminal && c.way != Way::NoImageName) {
                const Bytes first = terminal.Receive(shown.size(), 30s);
                ASSERT_EQ(std::string(first.begin(), first.end()), shown);
            } else if (c.way != Way::NoImageName) {
                ASSERT_TRUE(updater.WaitForOutput(c.texts, 30));
            }
            if (c.way == Way::NoLoader || c.way == Way::SignalInTheFinalWait) {
                ASSERT_TRUE(terminal.WaitForKeyRead(30s));
            }
            if (c.way == Way::NoLoader) {
                terminal.Send(" ");
            } else if (c.way != Way::NoImageName) {
                updater.Signal(SIGTERM);
            }
            const UpdaterResult result = updater.Wait(30);
            if (panel) {
                panel->Finish();
            }
            const bool signalled = c.way == Way::SignalInTheFinalWait || c.way == Way::SignalInTheDots;
            EXPECT_EQ(result.signal, signalled ? SIGTERM : 0);
            const Bytes rest = terminal.Receive(4096, 500ms);
            if (onTerminal) {
                const std::string after = std::string(rest.begin(), rest.end());
                const std::string whole = shown + onTheTerminal(c.ending);
                EXPECT_EQ(c.way == Way::NoImageName ? after : shown + after,
                          whole + (whole.ends_with("\n") ? "" : "\r\r\n"));
            } else {
                EXPECT_EQ(result.output, c.texts + c.ending);
                EXPECT_TRUE(rest.empty());
            }
        }
    }
    std::filesystem::remove(image);
}

// Ctrl+C outside a key read ends the run, and says so in one line: the
// signal, and the last page accepted once pages went out. In a pipe, and
// on the terminal in its codeset as every text; the terminal's modes back.
TEST(ConsoleOutput, CtrlCOutsideAKeyReadSaysTheRunWasInterrupted) {
    struct Case {
        const char* what;
        bool transfer;    // the panel takes two of four pages, then is silent
        bool onTerminal;  // standard output is the terminal (in KOI8-R), else a pipe (in CP866)
        const char* line;
    } const cases[] = {
        {"in the wait for the panel, a pipe", false, false, "\nПрервано сигналом 2\n"},
        {"during the dots, a pipe", true, false, "\nПрервано сигналом 2, последняя принятая страница 1\n"},
        {"during the dots, the terminal", true, true, "\nПрервано сигналом 2, последняя принятая страница 1\n"},
    };
    const std::filesystem::path image = std::filesystem::temp_directory_path() /
                                        ("interrupted_" + std::to_string(::getpid()) + ".dat");
    WriteBytes(image, ImageBytes(0, RandomPages(4, 7)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoTerminal terminal;
        termios before{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &before), 0);
        PseudoTerminal silentLine;  // no panel on it
        std::unique_ptr<PanelOnPty> panel;
        if (c.transfer) {
            sim::PanelOptions p;
            p.powerOnDelayMs = 10;
            p.silentAfter = 2;
            panel = std::make_unique<PanelOnPty>(p);
        }
        UpdaterOptions o = OnCom1(panel ? panel->SlavePath() : silentLine.SlavePath(), image.string());
        o.terminalPath = terminal.SlavePath();
        o.outputToTerminal = c.onTerminal;
        // The terminal in KOI8-R, the pipe in CP866: each gets the line in
        // its codeset, as every text.
        o.environment = {{"TERM", "dumb"}, {"LC_ALL", c.onTerminal ? "ru_RU.KOI8-R" : "ru_RU.CP866"}};
        UpdaterProcess updater(o);
        std::string shown;  // on the terminal
        if (!c.transfer) {
            ASSERT_TRUE(updater.WaitForOutput(kUntilPortOpen, 30));
        } else if (!c.onTerminal) {
            ASSERT_TRUE(updater.WaitForOutput(kStart + kFirmwareTo307 + "..", 60));
        } else {
            // The terminal adds a CR to each line end (ONLCR): only the
            // line feeds are looked at.
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!shown.ends_with("3.07\n..") && std::chrono::steady_clock::now() < until) {
                const Bytes more = terminal.Receive(4096, 50ms);
                std::copy_if(more.begin(), more.end(), std::back_inserter(shown), [](char b) { return b != '\r'; });
            }
            ASSERT_TRUE(shown.ends_with("3.07\n..")) << shown;
        }
        terminal.Send("\x03");
        const UpdaterResult result = updater.Wait(30);
        if (panel) {
            panel->Finish();
        }
        EXPECT_EQ(result.signal, SIGINT);
        if (c.onTerminal) {
            const Bytes rest = terminal.Receive(4096, 500ms);
            std::copy_if(rest.begin(), rest.end(), std::back_inserter(shown), [](char b) { return b != '\r'; });
            EXPECT_EQ(shown.substr(shown.rfind("..") + 2), InCodeset(c.line, "KOI8-R").value_or("?"));
        } else {
            EXPECT_EQ(result.output, (c.transfer ? kStart + kFirmwareTo307 + ".." : kUntilPortOpen) + Console(c.line));
        }
        termios after{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
    std::filesystem::remove(image);
}

// The last record of the log at `path` once it is `label` with `bytes`
// bytes in hex: the log has been written out up to that record.
bool LogEndsWith(const std::filesystem::path& path, const std::string& label, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
                text.append(buffer, n);
            }
            std::fclose(f);
        }
        // "  1234  4321  ->      02 0A", CR LF: the stamp, the process id
        const std::size_t end = text.rfind("\r\n");
        const std::size_t start = end == std::string::npos ? end : text.rfind("\r\n", end - 1);
        if (end != std::string::npos) {
            std::istringstream record(text.substr(start == std::string::npos ? 0 : start + 2, end - start));
            std::string stamp, pid, found, hex;
            record >> stamp >> pid >> found;
            std::size_t count = 0;
            while (record >> hex) {
                ++count;
            }
            if (found == label && count == bytes) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Output to a pipe goes in blocks, but what is pending, in the output and
// in the log, is written before each wait for the panel: the request to
// switch it on before the greeting, the information request before the
// DeviceInfo, the texts and each frame before the frame's answer.
TEST(ConsoleOutput, PipedOutputAndTheLogAreWrittenBeforeEachWaitForThePanel) {
    const std::filesystem::path image = std::filesystem::temp_directory_path() /
                                        ("waits_" + std::to_string(::getpid()) + ".dat");
    const std::filesystem::path log = image.string() + ".log";
    std::filesystem::remove(log);
    WriteBytes(image, ImageBytes(0, RandomPages(1, 4)));
    PseudoTerminal line;
    UpdaterOptions o = OnCom1(line.SlavePath(), image.string());
    o.environment = {{"QUENDAL_LOG", log.string()}};
    UpdaterProcess updater(o);
    ASSERT_TRUE(line.WaitForRawMode(30s));
    EXPECT_TRUE(updater.WaitForOutput(kUntilPortOpen, 30));
    line.Send(kGreeting);
    EXPECT_EQ(line.Receive(1, 30s), Bytes{kInfoRequest});
    EXPECT_TRUE(LogEndsWith(log, "->", 1)) << "the information request";
    line.Send(kInfo);
    EXPECT_EQ(line.Receive(kPageNumberSize + kFrameSize, 30s).size(), kPageNumberSize + kFrameSize);
    EXPECT_TRUE(updater.WaitForOutput(kStart + kFirmwareTo307, 30));
    EXPECT_TRUE(LogEndsWith(log, "->", kFrameSize)) << "the frame";
    line.Send(Bytes{6});
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + "." + kComplete);
    std::filesystem::remove(image);
    std::filesystem::remove(log);
}

// A panel that is no loader: the end comes after the request to switch it
// on, which the pipe already holds.
TEST(ConsoleOutput, PipedOutputReachesThePipeBeforeTheGreetingWait) {
    PseudoTerminal line;
    UpdaterProcess updater(OnCom1(line.SlavePath()));
    ASSERT_TRUE(line.WaitForRawMode(30s));
    EXPECT_TRUE(updater.WaitForOutput(kUntilPortOpen, 30));
    EXPECT_TRUE(updater.Running());
    line.Send(kNoLoaderGreeting);
    const UpdaterResult result = updater.Wait(30);
    EXPECT_EQ(result.output, kUntilPortOpen + kLoaderNotFound);
}

// Started with standard output closed and no terminal: the port must not
// take descriptor 1, or the console text would go out on the line.
TEST(ConsoleOutput, ClosedOutputNeverReachesTheLine) {
    PseudoTerminal line;
    UpdaterOptions o = OnCom1(line.SlavePath());
    o.outputClosed = true;
    UpdaterProcess updater(o);
    ASSERT_TRUE(line.WaitForRawMode(30s));
    EXPECT_TRUE(line.Receive(1, 500ms).empty());
    line.Send(kGreeting);
    EXPECT_EQ(line.Receive(1, 30s), Bytes{0x02});
    line.Send(kInfo);
    EXPECT_EQ(updater.Wait(30).status, 1);
    EXPECT_TRUE(line.Receive(1, 200ms).empty());
}

// The progress in the window's title, during an update of two pages.
class TitleOnTerminal : public testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(image_); }

    UpdaterOptions Options(const PanelOnPty& panel, const std::string& term, bool onTerminal) {
        WriteBytes(image_, ImageBytes(0, RandomPages(2, 9)));
        UpdaterOptions o = OnCom1(panel.SlavePath(), image_);
        o.environment = {{"TERM", term}};
        if (onTerminal) {
            o.terminalPath = terminal_.SlavePath();
        }
        return o;
    }
    // Everything the terminal got: the program has ended.
    std::string OnTheTerminal() {
        const Bytes shown = terminal_.Receive(4096, 500ms);
        return std::string(shown.begin(), shown.end());
    }

    static std::string Title(const std::string& text) { return "\x1b]0;" + text + "\x07"; }
    static constexpr const char* kPush = "\x1b[22;0t";
    static constexpr const char* kPop = "\x1b[23;0t";

    const std::string image_ = std::filesystem::temp_directory_path() /
                               ("title_" + std::to_string(::getpid()) + ".dat");
    sim::PanelOptions panelOptions_ = [] {
        sim::PanelOptions p;
        p.powerOnDelayMs = 10;
        return p;
    }();
    PseudoTerminal terminal_;
};

// On an xterm-compatible terminal: its title pushed, set at the start and
// after each page, popped at the end, all of it on the terminal and none
// on standard output.
TEST_F(TitleOnTerminal, PushedSetAndPoppedOnAnXterm) {
    PanelOnPty panel(panelOptions_);
    UpdaterProcess updater(Options(panel, "xterm-256color", true));
    ASSERT_TRUE(updater.WaitForOutput(kComplete, 60));
    ASSERT_TRUE(terminal_.WaitForKeyRead(30s));
    terminal_.Send(" ");
    const UpdaterResult result = updater.Wait(30);
    panel.Finish();
    EXPECT_EQ(result.output, kStart + kFirmwareTo307 + ".." + kComplete);
    EXPECT_EQ(OnTheTerminal(), kPush + Title("Quendal 5T16: 0/2, 0%") + Title("Quendal 5T16: 1/2, 50%") +
                                   Title("Quendal 5T16: 2/2, 100%") + kPop);
}

// On a terminal without a title stack, or with no terminal at all (output
// to a pipe): not a byte of it anywhere.
TEST_F(TitleOnTerminal, NoneWithoutATitleStackOrATerminal) {
    for (const bool onTerminal : {true, false}) {
        SCOPED_TRACE(onTerminal ? "TERM=dumb on a terminal" : "TERM=xterm, no terminal");
        PanelOnPty panel(panelOptions_);
        UpdaterProcess updater(Options(panel, onTerminal ? "dumb" : "xterm", onTerminal));
        ASSERT_TRUE(updater.WaitForOutput(kComplete, 60));
        if (onTerminal) {
            ASSERT_TRUE(terminal_.WaitForKeyRead(30s));
            terminal_.Send(" ");
        }
        const UpdaterResult result = updater.Wait(30);
        panel.Finish();
        EXPECT_EQ(result.output, kStart + kFirmwareTo307 + ".." + kComplete);
        EXPECT_EQ(OnTheTerminal(), "");
    }
}

// A signal that ends the run mid-transfer pops the title all the same.
TEST_F(TitleOnTerminal, PutBackWhenASignalEndsTheRun) {
    PanelOnPty panel([&] {
        sim::PanelOptions p = panelOptions_;
        p.silentAfter = 1;
        return p;
    }());
    UpdaterProcess updater(Options(panel, "xterm", true));
    const std::string untilFirstPage = kPush + Title("Quendal 5T16: 0/2, 0%") + Title("Quendal 5T16: 1/2, 50%");
    const Bytes first = terminal_.Receive(untilFirstPage.size(), 30s);
    ASSERT_EQ(std::string(first.begin(), first.end()), untilFirstPage);
    updater.Signal(SIGTERM);
    EXPECT_EQ(updater.Wait(30).signal, SIGTERM);
    EXPECT_EQ(OnTheTerminal(), kPop);
}

// A burst of ending signals mid-transfer is one ending: whichever came
// first ends the run, once everything was put right: the terminal's modes,
// the keys typed ahead discarded, the title popped, the lock file gone, the
// log's last record the signal's. The line is paced, so that the burst
// comes while pages are still going out.
TEST_F(TitleOnTerminal, ABurstOfSignalsPutsEverythingRightOnce) {
    struct Case {
        const char* what;
        std::vector<int> burst;
    };
    const std::vector<int> mixed = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1};
    std::vector<int> mixedThrice;
    for (int round = 0; round < 3; ++round) {
        mixedThrice.insert(mixedThrice.end(), mixed.begin(), mixed.end());
    }
    const Case cases[] = {
        {"200 x SIGTERM", std::vector<int>(200, SIGTERM)},
        {"TERM, HUP, INT, QUIT, PIPE, USR1, three times", mixedThrice},
    };
    const rlimit noCore{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);  // SIGQUIT's default leaves no core
    constexpr int kPages = 20;
    constexpr int kPagesBeforeTheBurst = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoTerminal terminal;
        termios before{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &before), 0);
        const int shell = ::open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(shell, 0);
        sim::PanelOptions paced = panelOptions_;
        paced.paceBaud = 9600;
        PanelOnPty panel(paced);
        const std::string lock = LockFileOf(panel.SlavePath());
        const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                          ("burst_" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(log);
        WriteBytes(image_, ImageBytes(0, RandomPages(kPages, 9)));
        UpdaterOptions o = OnCom1(panel.SlavePath(), image_);
        o.environment = {{"TERM", "xterm"}, {"QUENDAL_LOG", log.string()}};
        o.terminalPath = terminal.SlavePath();
        UpdaterProcess updater(o);

        std::string shown;
        for (int page = 0; page <= kPagesBeforeTheBurst; ++page) {
            shown += Title("Quendal 5T16: " + std::to_string(page) + "/" + std::to_string(kPages) + ", " +
                           std::to_string(page * 100 / kPages) + "%");
        }
        const std::string untilTheBurst = kPush + shown;
        const Bytes first = terminal.Receive(untilTheBurst.size(), 30s);
        ASSERT_EQ(std::string(first.begin(), first.end()), untilTheBurst);
        const bool locked = ::access("/run/lock", W_OK) == 0;  // else the updater makes no lock file
        EXPECT_EQ(std::filesystem::exists(lock), locked) << lock;
        terminal.Send("typed ahead\n");
        ASSERT_TRUE(updater.Running());
        for (const int sig : c.burst) {
            kill(updater.Pid(), sig);
        }
        const UpdaterResult result = updater.Wait(30);
        panel.Finish();

        ASSERT_EQ(result.status, -1) << "not ended by a signal";
        EXPECT_NE(std::find(c.burst.begin(), c.burst.end(), result.signal), c.burst.end()) << result.signal;
        termios after{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        int waiting = -1;
        ASSERT_EQ(::ioctl(shell, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 0) << "keys typed ahead reached the shell";
        const Bytes rest = terminal.Receive(4096, 500ms);
        const std::string titles(rest.begin(), rest.end());
        EXPECT_TRUE(titles.ends_with(kPop)) << "the title was not popped";
        EXPECT_EQ(titles.find(kPush), std::string::npos) << "pushed again";
        EXPECT_EQ(titles.find(kPop), titles.size() - std::string(kPop).size()) << "popped more than once";
        EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock file was left behind";
        std::ifstream in(log, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string& all = text.str();
        const std::size_t last = all.size() > 2 ? all.rfind("\r\n", all.size() - 3) : std::string::npos;
        const std::string record = last == std::string::npos ? all : all.substr(last + 2);
        EXPECT_NE(record.find("  итог    конец по сигналу " + std::to_string(result.signal) +
                              ", порт COM1, последняя принятая страница "),
                  std::string::npos)
            << "the log does not end with the signal's record:\n" << all.substr(all.size() > 300 ? all.size() - 300 : 0);
        ::close(shell);
        std::filesystem::remove(log);
    }
}

}  // namespace
}  // namespace quendal::test
