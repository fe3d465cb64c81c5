// Beside the dialogue, run as the technician runs them: the options
// (--help, --version, --ports) and the log of a run (QUENDAL_LOG), the
// built program's COM port a pseudo-terminal with the simulated panel on
// the far end where a line is needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/cp866.h"
#include "dialogue/messages.h"
#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"
#include "quendal/version.h"
#include "support/expected.h"
#include "support/images.h"
#include "support/panel_on_pty.h"
#include "support/pty.h"
#include "support/updater_process.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of this test's own, removed at its end.
class Scratch {
public:
    Scratch() {
        path_ = fs::temp_directory_path() /
                (std::string("options_") + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                 std::to_string(::getpid()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() { fs::remove_all(path_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string Shown(std::string_view cp866) { return ConsoleBytes(cp866, false); }

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool LineConfigured(const PseudoTerminal& line) {
    termios t{};
    return tcgetattr(line.Master(), &t) == 0 && (t.c_lflag & ICANON) == 0;
}

// --- The options -----------------------------------------------------------------

// The one argument an option, and no file of its name: the answer, status
// 0, and the port never touched. /? is the Windows build's only: on Linux
// it is an image's name (and the answer 0 ends the dialogue at once).
TEST(Options, HelpAndVersionAnswerAtOnce) {
    const std::string usage = Shown(messages::kUsage.view());
    const std::string version = Shown(std::string("quendal-update ") + kVersion + "\n");
    const std::string dialogue = kTitle + kQuestion + Console("\nНеправильный ввод. \n");
    struct Case {
        const char* argument;
        int status;
        std::string shown;
    };
    const Case cases[] = {
        {"--help", 0, usage},
        {"-h", 0, usage},
        {"--version", 0, version},
        {"/?", WindowsUpdater() ? 0 : 1, WindowsUpdater() ? usage : dialogue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        PseudoTerminal line;
        UpdaterProcess updater(OnCom1(line.SlavePath(), c.argument, "0\n"));
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.shown);
        EXPECT_FALSE(LineConfigured(line));
    }
    // What the usage must name: the options, the log, the port mapping, the
    // guide.
    for (const char* named : {"--ports", "QUENDAL_LOG", "QUENDAL_COMn", "guide-ru", "man quendal-update"}) {
        EXPECT_NE(usage.find(named), std::string::npos) << named;
    }
}

// An option's name that is a file's, or an option beside another
// argument: the dialogue, as it always was.
TEST(Options, AFileOfThatNameOrASecondArgumentIsTheDialogue) {
    const Scratch scratch;
    std::ofstream(scratch / "--help") << "not an image";
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    };
    const Case cases[] = {
        {{"--help"}, kTitle + kQuestion + Console("Ошибка: COM1 занят, неисправен или отсутствует.\n")},
        {{"--version", "x.dat"}, kTitle + Console("Укажите имя .dat файла в командной строке \n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        UpdaterOptions o;
        o.args = c.args;
        o.input = "1\n";
        o.comPath = "/nonexistent/tty";
        o.workingDirectory = scratch.Path().string();
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, c.shown);
    }
}

// Under Wine as well: the list, status 0, and no port opened.
TEST(Options, PortsAreListedWithoutOpeningOne) {
    PseudoTerminal line;
    UpdaterOptions o = OnCom1(line.SlavePath(), "--ports");
    UpdaterProcess updater(o);
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output.starts_with(Shown(messages::kPortsMapped.view())) ||
                result.output.starts_with(Shown(messages::kPortsOfSystem.view())))
        << result.output;
    EXPECT_NE(result.output.find("\r\nCOM1 "), std::string::npos) << result.output;
    EXPECT_FALSE(LineConfigured(line));
}

// Linux: a COMn given by a link shows the device it leads to, and a port
// held by another program shows that program and how it holds it.
TEST(Options, PortsNameTheLinksDeviceAndTheHolder) {
    const Scratch scratch;
    PseudoTerminal line;
    const fs::path link = scratch / "com3";
    fs::create_symlink(line.SlavePath(), link);
    HeldLine holder(line.SlavePath());
    ASSERT_TRUE(holder.Held());
    const std::string program = [] {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }();
    UpdaterOptions o;
    o.args = {"--ports"};
    o.environment = {{"QUENDAL_COM3", link.string()}, {"QUENDAL_COM4", (scratch / "absent").string()}};
    UpdaterProcess updater(o);
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(Console("\nCOM3  " + link.string() + " -> " + line.SlavePath() +
                                         ": открыть можно, занят: " + std::to_string(::getpid()) + " " + program +
                                         " (flock, открыт)\n")),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(Console("\nCOM4  " + (scratch / "absent").string() + ": нет устройства\n")),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(LineConfigured(line));
}

// --- The log -------------------------------------------------------------------------

struct LogRecord {
    std::string label;
    std::string text;
};

// One record, "    1234  label   text": spaces, the milliseconds, two
// spaces, the label, spaces, the text (no line end in it); nothing when the
// line is none.
std::optional<LogRecord> ParseRecord(const std::string& line) {
    const auto byte = [&line](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    std::size_t i = std::min(line.find_first_not_of(' '), line.size());
    const std::size_t digits = i;
    while (i < line.size() && std::isdigit(byte(i)) != 0) {
        ++i;
    }
    if (i == digits || line.compare(i, 2, "  ") != 0) {
        return std::nullopt;
    }
    i += 2;
    const std::size_t label = i;
    while (i < line.size() && std::isspace(byte(i)) == 0) {
        ++i;
    }
    if (i == label || i == line.size() || line[i] != ' ' || line.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    const std::size_t text = std::min(line.find_first_not_of(' ', i), line.size());
    return LogRecord{line.substr(label, i - label), line.substr(text)};
}

// The log's records, each ending in CR LF; a byte-order mark may begin a
// new log (Windows).
std::vector<LogRecord> LogRecords(const fs::path& path) {
    std::string text = ReadText(path);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    std::vector<LogRecord> records;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::optional<LogRecord> record = ParseRecord(line);
        EXPECT_TRUE(record.has_value()) << "not a record: " << line;
        if (record) {
            records.push_back(*record);
        }
        at = end == std::string::npos ? text.size() : end + 2;
    }
    return records;
}

Bytes HexBytes(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string hex;
    while (in >> hex && hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0]))) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    }
    return bytes;
}

// A shown text as the log holds it, quoted with its line ends as \n.
std::string Unquoted(const std::string& quoted) {
    std::string text;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size()) {
            ++i;
            text += quoted[i] == 'n' ? '\n' : quoted[i];
        } else {
            text += quoted[i];
        }
    }
    return text;
}

// A rehearsal with the log on: it holds the start, the port, every frame
// the simulated panel took and every answer, the purges, the repeat, the
// texts shown, and the outcome. Under Wine as well.
TEST(Log, HoldsEveryFrameThePanelTook) {
    const Scratch scratch;
    const fs::path image = scratch / "update.dat";
    const fs::path log = scratch / "update.log";
    const auto pages = RandomPages(2, 3);
    WriteBytes(image, ImageBytes(0, pages));
    sim::PanelOptions panelOptions;
    panelOptions.powerOnDelayMs = 10;
    panelOptions.answers = {6, 1, 6};
    PanelOnPty panel(panelOptions);
    UpdaterOptions o = OnCom1(panel.SlavePath(), image.string());
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    o.readErrors = true;
    UpdaterProcess updater(o);
    const UpdaterResult result = updater.Wait(120);
    const sim::PanelReport& report = panel.Finish();
    ASSERT_EQ(result.output, kStart + kFirmwareTo307 + ".." + kComplete);
    EXPECT_EQ(result.errors, "");
    ASSERT_TRUE(report.complete);

    const std::vector<LogRecord> records = LogRecords(log);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().label, "начало");
    EXPECT_NE(records.front().text.find(std::string("quendal-update ") + kVersion), std::string::npos);
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    std::string shown;
    std::vector<std::string> port, repeats, outcome;
    std::size_t purges = 0;
    for (const LogRecord& r : records) {
        if (r.label == "->") {
            sent.push_back(HexBytes(r.text));
        } else if (r.label == "<-") {
            received.push_back(HexBytes(r.text));
        } else if (r.label == "экран") {
            shown += Unquoted(r.text);
        } else if (r.label == "порт") {
            port.push_back(r.text);
        } else if (r.label == "сброс") {
            ++purges;
        } else if (r.label == "повтор") {
            repeats.push_back(r.text);
        } else if (r.label == "итог") {
            outcome.push_back(r.text);
        }
    }
    ASSERT_EQ(port.size(), 1u);
    EXPECT_TRUE(port[0].starts_with("COM1 = ")) << port[0];
    // The information request, then a page number and its frame for every
    // frame the panel took, in the order it took them.
    ASSERT_EQ(sent.size(), 1 + 2 * report.frames.size());
    EXPECT_EQ(sent[0], Bytes{kInfoRequest});
    for (std::size_t i = 0; i < report.frames.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const unsigned number = report.frames[i].pageNumber;
        EXPECT_EQ(sent[1 + 2 * i], (Bytes{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number & 0xFF)}));
        EXPECT_EQ(sent[2 + 2 * i], Bytes(report.frames[i].frame.begin(), report.frames[i].frame.end()));
    }
    EXPECT_EQ(purges, report.frames.size());
    EXPECT_EQ(received, (std::vector<Bytes>{kGreeting, kInfo, {6}, {1}, {6}}));
    EXPECT_EQ(repeats, std::vector<std::string>{"страница 1"});
    EXPECT_EQ(Console(shown), result.output);
    EXPECT_EQ(outcome, std::vector<std::string>{"обновление завершено, код завершения 1"});
}

// Linux: a log that is a link, a FIFO, a hard link or another user's file
// is never opened for writing; it is said once on standard error, and the
// update goes on without it.
TEST(Log, RefusedFilesAreNeverWrittenInto) {
    struct Case {
        const char* what;
        std::string reason;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a symbolic link", "это не обычный файл (ссылка, папка, устройство)", false},
        {"a FIFO", "это не обычный файл (ссылка, папка, устройство)", false},
        {"a hard link", "у файла есть другие имена (жёсткие ссылки)", false},
        {"another user's file", "файл принадлежит другому пользователю", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "not run without root: " << c.what << "\n";
            continue;
        }
        const Scratch scratch;
        const fs::path log = scratch / "update.log";
        const fs::path victim = scratch / "victim";
        std::ofstream(victim) << "someone's file\n";
        const std::string what = c.what;
        if (what == "a symbolic link") {
            fs::create_symlink(victim, log);
        } else if (what == "a FIFO") {
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        } else if (what == "a hard link") {
            fs::create_hard_link(victim, log);
        } else {
            std::ofstream(log) << "someone's file\n";
            ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        }
        UpdaterOptions o;
        o.args = {kNoImage};
        o.input = "1\n";
        o.comPath = "/nonexistent/tty";
        o.environment = {{"QUENDAL_LOG", log.string()}};
        o.readErrors = true;
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kTitle + kQuestion + Console("Ошибка: COM1 занят, неисправен или отсутствует.\n"));
        EXPECT_EQ(result.errors, Console("Журнал QUENDAL_LOG не ведётся: " + c.reason + ". Обновление идёт без него.\n"));
        EXPECT_EQ(ReadText(victim), "someone's file\n");
        if (what == "another user's file") {
            EXPECT_EQ(ReadText(log), "someone's file\n");
        }
    }
}

// Linux: a run ended by a signal still leaves its log, its last record the
// signal's, whichever handler has the signal first: the log's own (no
// terminal), or the terminal's (with one); the port's stands before both.
TEST(Log, ASignalEndingTheRunIsItsLastRecord) {
    for (const bool withTerminal : {false, true}) {
        SCOPED_TRACE(withTerminal ? "with a terminal" : "without a terminal");
        const Scratch scratch;
        const fs::path log = scratch / "update.log";
        PseudoTerminal line;
        PseudoTerminal terminal;
        UpdaterOptions o = OnCom1(line.SlavePath());
        o.environment.emplace_back("QUENDAL_LOG", log.string());
        if (withTerminal) {
            o.terminalPath = terminal.SlavePath();
        }
        UpdaterProcess updater(o);
        ASSERT_TRUE(line.WaitForRawMode(30s));
        ASSERT_TRUE(updater.WaitForOutput(kUntilPortOpen, 30));
        updater.Signal(SIGTERM);
        const UpdaterResult result = updater.Wait(30);
        EXPECT_EQ(result.signal, SIGTERM);
        const std::vector<LogRecord> records = LogRecords(log);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back().label, "итог");
        EXPECT_EQ(records.back().text, "конец по сигналу " + std::to_string(SIGTERM));
        EXPECT_EQ(records[records.size() - 2].label, "экран");
    }
}

}  // namespace
}  // namespace quendal::test
