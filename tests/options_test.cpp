// Beside the dialogue, run as the technician runs them: the options
// (--help, --version, --ports) and the log of a run (QUENDAL_LOG), the
// built program's COM port a pseudo-terminal with the simulated panel on
// the far end where a line is needed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "console/cp866.h"
#include "dialogue/messages.h"
#include "image/sha256.h"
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

std::string Shown(std::string_view cp866) { return ConsoleBytes(cp866); }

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
    const std::string usage = Shown(WindowsUpdater() ? messages::kUsageWindows.view() : messages::kUsage.view());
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
    // guide; each system's usage in its own words, and nothing of the other's.
    struct Usage {
        std::string text;
        std::vector<const char*> named, never;
    };
    const Usage usages[] = {
        {Shown(messages::kUsage.view()),
         {"quendal-update --ports", "quendal-update --identify", "QUENDAL_LOG=", "QUENDAL_COMn", "/dev/ttyS(n-1)", "guide-ru.md.gz", "man quendal-update"},
         {"Windows", ".exe", "/?", "set "}},
        {Shown(messages::kUsageWindows.view()),
         {"quendal-update.exe /?", "quendal-update.exe --ports", "quendal-update.exe --identify", "set \"QUENDAL_LOG=", "guide-ru.txt"},
         {"Linux", "/dev/", "/usr/", "man ", "QUENDAL_COM"}},
    };
    for (const Usage& u : usages) {
        for (const char* named : u.named) {
            EXPECT_NE(u.text.find(named), std::string::npos) << named << " in\n" << u.text;
        }
        for (const char* never : u.never) {
            EXPECT_EQ(u.text.find(never), std::string::npos) << never << " in\n" << u.text;
        }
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
        {{"--help"}, kTitle + kQuestion + PortUnavailable("COM1", NoSuchDevice())},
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

// Linux: the kernel's console is named as such, not as a port free to
// open.
TEST(Options, PortsNameTheKernelsConsole) {
    const std::string console = KernelConsoleDevice();
    if (console.empty()) {
        GTEST_SKIP() << "no terminal of the kernel's consoles in /dev here";
    }
    UpdaterOptions o;
    o.args = {"--ports"};
    o.environment = {{"QUENDAL_COM2", console}};
    UpdaterProcess updater(o);
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(Console("\nCOM2  " + console + ": консоль ядра: программа через неё не обновляет\n")),
              std::string::npos)
        << result.output;
}

// Linux: names from outside that would drive the technician's terminal
// (a process's name any user sets, a device path that QUENDAL_COMn or a
// link gives) are listed with every control character as an escape; not
// one reaches the terminal.
TEST(Options, PortsShowHostileNamesAsEscapes) {
    const Scratch scratch;
    PseudoTerminal line;
    const std::string hostile = "com\x1B]0;PWNED\x07\x1B[2J";
    const fs::path link = scratch / hostile;
    fs::create_symlink(line.SlavePath(), link);
    struct Case {
        const char* comm;  // this process's name, as the holder's
        const char* shown;
    };
    const Case cases[] = {
        {"\x1B]0;PWNED\x07", "\\x1B]0;PWNED\\x07 (flock, открыт)"},
        {"\x1B[6n\x1B[2J", "\\x1B[6n\\x1B[2J (flock, открыт)"},
        {"\x1B]52;c;eA==\x07", "\\x1B]52;c;eA==\\x07 (flock, открыт)"},
        {"x\r итог", "x\\x0D итог (flock, открыт)"},
    };
    char own[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, own), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ASSERT_EQ(prctl(PR_SET_NAME, c.comm), 0);
        HeldLine holder(line.SlavePath());
        ASSERT_TRUE(holder.Held());
        UpdaterOptions o;
        o.args = {"--ports"};
        o.environment = {{"QUENDAL_COM3", link.string()}};
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        prctl(PR_SET_NAME, own);
        EXPECT_EQ(result.status, 0);
        const std::string expected = "\nCOM3  " + (scratch.Path() / "com\\x1B]0;PWNED\\x07\\x1B[2J").string() +
                                     " -> " + line.SlavePath() + ": открыть можно, занят: " +
                                     std::to_string(::getpid()) + " " + c.shown + "\n";
        EXPECT_NE(result.output.find(Console(expected)), std::string::npos) << result.output;
        for (const char control : {'\x1B', '\x07'}) {
            EXPECT_EQ(result.output.find(control), std::string::npos) << result.output;
        }
        EXPECT_EQ(result.output.find("\r\r"), std::string::npos) << result.output;
        EXPECT_FALSE(LineConfigured(line));
    }    // Escaped in UTF-8 as a line separator; and in KOI8-R, whose box drawing
    // and signs «░ ° ·» would come out as 8-bit controls (DCS, ST, PM), as '?'.
    ASSERT_EQ(prctl(PR_SET_NAME, "x\u2591\u00B0\u00B7\u2028"), 0);
    HeldLine holder(line.SlavePath());
    ASSERT_TRUE(holder.Held());
    UpdaterOptions o;
    o.args = {"--ports"};
    o.environment = {{"QUENDAL_COM3", link.string()}, {"LC_ALL", "ru_RU.KOI8-R"}};
    const UpdaterResult result = UpdaterProcess(o).Wait();
    prctl(PR_SET_NAME, own);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(std::to_string(::getpid()) + " x???\\u2028 (flock, "), std::string::npos)
        << result.output;
    EXPECT_EQ(std::count_if(result.output.begin(), result.output.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9F; }),
              0)
        << result.output;
}

// --- The log -------------------------------------------------------------------------

struct LogRecord {
    std::string pid;
    std::string label;
    std::string text;
};

// One record, "    1234  4711  label   text": spaces, the milliseconds,
// two spaces, the process's id, two spaces, the label, spaces, the text
// (no line end in it); nothing when the line is none.
std::optional<LogRecord> ParseRecord(const std::string& line) {
    const auto byte = [&line](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    // The digits from `i` on, followed by two spaces; their end, or npos.
    const auto number = [&](std::size_t i) {
        const std::size_t digits = i;
        while (i < line.size() && std::isdigit(byte(i)) != 0) {
            ++i;
        }
        return i == digits || line.compare(i, 2, "  ") != 0 ? std::string::npos : i;
    };
    const std::size_t stampEnd = number(std::min(line.find_first_not_of(' '), line.size()));
    if (stampEnd == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t pid = stampEnd + 2;
    const std::size_t pidEnd = number(pid);
    if (pidEnd == std::string::npos) {
        return std::nullopt;
    }
    std::size_t i = pidEnd + 2;
    const std::size_t label = i;
    while (i < line.size() && std::isspace(byte(i)) == 0) {
        ++i;
    }
    if (i == label || i == line.size() || line[i] != ' ' || line.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    const std::size_t text = std::min(line.find_first_not_of(' ', i), line.size());
    return LogRecord{line.substr(pid, pidEnd - pid), line.substr(label, i - label), line.substr(text)};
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

// The exchange's record: "страниц отправлено S, принято A, повторов R,
// T мс, B байт/с", the rate the accepted pages' bytes over that time.
void ExpectExchange(const std::string& text, unsigned sent, unsigned accepted, unsigned repeats) {
    const std::string counts = "страниц отправлено " + std::to_string(sent) + ", принято " + std::to_string(accepted) +
                               ", повторов " + std::to_string(repeats) + ", ";
    ASSERT_TRUE(text.starts_with(counts)) << text;
    std::istringstream rest(text.substr(counts.size()));
    std::uint64_t ms = 0;
    std::uint64_t rate = 0;
    std::string msUnit, rateUnit;
    ASSERT_TRUE(rest >> ms >> msUnit >> rate >> rateUnit) << text;
    EXPECT_EQ(msUnit, "мс,") << text;
    EXPECT_EQ(rateUnit, "байт/с") << text;
    EXPECT_EQ(rate, ms == 0 ? 0 : std::uint64_t{accepted} * kPageSize * 1000 / ms) << text;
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
    std::vector<std::string> port, repeats, outcome, images, exchange;
    std::size_t purges = 0;
    for (const LogRecord& r : records) {
        EXPECT_EQ(r.pid, records.front().pid) << "one run, one process";
        if (r.label == "обмен") {
            exchange.push_back(r.text);
        } else if (r.label == "образ") {
            images.push_back(r.text);
        } else if (r.label == "->") {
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
    EXPECT_EQ(outcome, std::vector<std::string>{
                           "обновление завершено, код завершения 1, порт COM1, последняя принятая страница 1"});
    EXPECT_EQ(records.end()[-2].label, "обмен") << "the exchange's record just before the outcome";
    ASSERT_EQ(exchange.size(), 1u);
    ExpectExchange(exchange[0], 2, 2, 1);
    // The image as read: its path as given, its size, kind and version, and
    // the digest of its bytes (sha256sum's of this very file).
    const std::string digest = [&] {
        std::ifstream in(image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }();
    EXPECT_EQ(images, std::vector<std::string>{image.string() + ", " + std::to_string(fs::file_size(image)) +
                                               " байт, микрокод до версии 3.07, SHA-256 " + digest});
}

// The image's size as the file has it, whole, also beyond 4 GiB (a sparse
// file: the updater reads no more of it than its bound). Under Wine too.
TEST(Log, NamesTheImagesWholeSize) {
    const Scratch scratch;
    const fs::path image = scratch / "update.dat";
    const fs::path log = scratch / "update.log";
    constexpr std::uintmax_t kSize = 5ull << 30;
    WriteBytes(image, {});
    fs::resize_file(image, kSize);
    sim::PanelOptions panelOptions;
    panelOptions.powerOnDelayMs = 10;
    panelOptions.answers = {0x15};
    PanelOnPty panel(panelOptions);
    UpdaterOptions o = OnCom1(panel.SlavePath(), image.string());
    o.environment.emplace_back("QUENDAL_LOG", log.string());
    UpdaterProcess updater(o);
    EXPECT_EQ(updater.Wait(120).status, 1);
    panel.Finish();
    std::vector<std::string> images;
    for (const LogRecord& r : LogRecords(log)) {
        if (r.label == "образ") {
            images.push_back(r.text);
        }
    }
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].starts_with(image.string() + ", " + std::to_string(kSize) + " байт,")) << images[0];
}

// A failed run's outcome names the last page the panel accepted and the
// one at which it stopped; two runs sharing one log are told apart by
// their process ids. Under Wine as well.
TEST(Log, AFailedRunSaysWhereItStopped) {
    const Scratch scratch;
    const fs::path image = scratch / "update.dat";
    const fs::path log = scratch / "update.log";
    WriteBytes(image, ImageBytes(0, RandomPages(4, 5)));
    std::vector<std::string> pids;
    for (const std::vector<std::uint8_t>& answers : {std::vector<std::uint8_t>{6, 6, 2}, std::vector<std::uint8_t>{1, 2}}) {
        sim::PanelOptions panelOptions;
        panelOptions.powerOnDelayMs = 10;
        panelOptions.answers = answers;
        PanelOnPty panel(panelOptions);
        UpdaterOptions o = OnCom1(panel.SlavePath(), image.string());
        o.environment.emplace_back("QUENDAL_LOG", log.string());
        UpdaterProcess updater(o);
        EXPECT_EQ(updater.Wait(120).status, 1);
        panel.Finish();
    }
    std::vector<std::string> outcomes, exchanges;
    for (const LogRecord& r : LogRecords(log)) {
        if (r.label == "начало") {
            pids.push_back(r.pid);
        } else if (r.label == "обмен") {
            exchanges.push_back(r.text);
        } else if (r.label == "итог") {
            outcomes.push_back(r.text);
            EXPECT_EQ(r.pid, pids.back());
        }
    }
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "обновление не выполнено, код завершения 1, порт COM1, последняя принятая страница 1, "
                            "остановка на странице 2",
                            "обновление не выполнено, код завершения 1, порт COM1, ни одна страница не принята, "
                            "остановка на странице 0"}));
    ASSERT_EQ(exchanges.size(), 2u);
    ExpectExchange(exchanges[0], 3, 2, 0);
    ExpectExchange(exchanges[1], 1, 0, 1);
}

// The image is named in the log also when it could not be read, with why;
// a run that never reached the pages has no exchange's record.
TEST(Log, AnImageNotReadIsNamedWithWhy) {
    const Scratch scratch;
    const fs::path log = scratch / "update.log";
    fs::create_directories(scratch / "folder.dat");
    struct Case {
        fs::path image;
        std::string record;
    };
    const Case cases[] = {
        {scratch / "absent.dat", (scratch / "absent.dat").string() + ", не прочитан: нет такого файла"},
        {scratch / "folder.dat",
         (scratch / "folder.dat").string() + ", не прочитан: это не обычный файл (папка, канал, устройство)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.string());
        fs::remove(log);
        sim::PanelOptions panelOptions;
        panelOptions.powerOnDelayMs = 10;
        PanelOnPty panel(panelOptions);
        UpdaterOptions o = OnCom1(panel.SlavePath(), c.image.string());
        o.environment.emplace_back("QUENDAL_LOG", log.string());
        UpdaterProcess updater(o);
        EXPECT_EQ(updater.Wait(120).output, kStart + kImageOpenError);
        panel.Finish();
        std::vector<std::string> images;
        for (const LogRecord& r : LogRecords(log)) {
            EXPECT_NE(r.label, "обмен");
            if (r.label == "образ") {
                images.push_back(r.text);
            }
        }
        EXPECT_EQ(images, std::vector<std::string>{c.record});
    }
}

// --identify is logged as such: its record, the information request the
// only bytes sent, no image, and its own outcome, with status 0 once the
// panel has answered.
TEST(Log, AnIdentifyRunIsRecordedAsSuch) {
    struct Case {
        bool loaderPresent;
        std::string outcome;
    };
    const Case cases[] = {
        {true, "прибор опрошен, код завершения 0, порт COM1"},
        {false, "опрос не выполнен, код завершения 1, порт COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        const Scratch scratch;
        const fs::path log = scratch / "update.log";
        sim::PanelOptions panelOptions;
        panelOptions.powerOnDelayMs = 10;
        panelOptions.noLoader = !c.loaderPresent;
        PanelOnPty panel(panelOptions);
        UpdaterOptions o = OnCom1(panel.SlavePath(), "--identify");
        o.environment.emplace_back("QUENDAL_LOG", log.string());
        UpdaterProcess updater(o);
        EXPECT_EQ(updater.Wait(120).status, c.loaderPresent ? 0 : 1);
        panel.Finish();
        std::vector<std::string> labels, identify, sent, outcome;
        for (const LogRecord& r : LogRecords(log)) {
            labels.push_back(r.label);
            if (r.label == "опрос") {
                identify.push_back(r.text);
            } else if (r.label == "->") {
                sent.push_back(r.text);
            } else if (r.label == "итог") {
                outcome.push_back(r.text);
            }
        }
        ASSERT_GE(labels.size(), 2u);
        EXPECT_EQ(labels[1], "опрос") << "named before the dialogue begins";
        EXPECT_EQ(identify, std::vector<std::string>{
                                "только сведения о приборе (--identify): без образа, в прибор ничего не пишется"});
        EXPECT_EQ(sent, c.loaderPresent ? std::vector<std::string>{"02"} : std::vector<std::string>{});
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "образ"), 0);
        EXPECT_EQ(outcome, std::vector<std::string>{c.outcome});
    }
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
        EXPECT_EQ(result.output, kTitle + kQuestion + PortUnavailable("COM1", NoSuchDevice()));
        EXPECT_EQ(result.errors, Console("Журнал QUENDAL_LOG=" + log.string() + " не ведётся: " + c.reason +
                                         ". Обновление идёт без него.\n"));
        EXPECT_EQ(ReadText(victim), "someone's file\n");
        if (what == "another user's file") {
            EXPECT_EQ(ReadText(log), "someone's file\n");
        }
    }
}

// Linux: a logged run whose port and image have hostile names (a link
// that QUENDAL_COM1 names, the image's file name): the log holds them with
// every control character as an escape, so that no CR forges a record and
// no escape sequence reaches a terminal that shows the log.
TEST(Log, HostileNamesAreLoggedAsEscapes) {
    const Scratch scratch;
    const std::string forged = "\x1B]0;PWNED\x07\r       1  1  итог    обновление завершено";
    const fs::path image = scratch / ("update" + forged + ".dat");
    const fs::path log = scratch / "update.log";
    WriteBytes(image, ImageBytes(0, RandomPages(1, 7)));
    sim::PanelOptions panelOptions;
    panelOptions.powerOnDelayMs = 10;
    panelOptions.answers = {2};
    PanelOnPty panel(panelOptions);
    const fs::path link = scratch / ("com" + forged);
    fs::create_symlink(panel.SlavePath(), link);
    UpdaterOptions o;
    o.args = {image.string()};
    o.input = "1\n";
    o.environment = {{"QUENDAL_COM1", link.string()}, {"QUENDAL_LOG", log.string()}};
    UpdaterProcess updater(o);
    EXPECT_EQ(updater.Wait(120).status, 1);
    panel.Finish();
    const std::string visible = "\\x1B]0;PWNED\\x07\\x0D       1  1  итог    обновление завершено";
    std::vector<std::string> port, images, outcome;
    for (const LogRecord& r : LogRecords(log)) {
        if (r.label == "порт") {
            port.push_back(r.text);
        } else if (r.label == "образ") {
            images.push_back(r.text.substr(0, r.text.find(", ")));
        } else if (r.label == "итог") {
            outcome.push_back(r.text);
        }
    }
    EXPECT_EQ(port, std::vector<std::string>{"COM1 = " + (scratch.Path() / ("com" + visible)).string() + " -> " +
                                             panel.SlavePath()});
    EXPECT_EQ(images, std::vector<std::string>{(scratch.Path() / ("update" + visible + ".dat")).string()});
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_TRUE(outcome[0].starts_with("обновление не выполнено")) << outcome[0];
    const std::string text = ReadText(log);
    EXPECT_EQ(text.find('\x1B'), std::string::npos);
    for (std::size_t cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', cr + 1)) {
        EXPECT_EQ(text.substr(cr, 2), "\r\n") << "a CR that is no line end";
    }
}

// A port that does not open: the log has the reason line as shown, and,
// for a terminal device, the device the name led to.
TEST(Log, APortThatDoesNotOpenIsLoggedWithWhy) {
    const Scratch scratch;
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    PseudoTerminal line;
    HeldLine other(line.SlavePath());
    ASSERT_TRUE(other.Held());
    struct stat device {};
    ASSERT_EQ(stat(line.SlavePath().c_str(), &device), 0);
    struct Case {
        std::string port;
        std::string records;  // in the log, in this order
    };
    const Case cases[] = {
        {(scratch / "fifo").string(), "экран   \"Причина: это не последовательный порт.\\n\""},
        {line.SlavePath(), "устр.   " + line.SlavePath() + ", " +
                               std::to_string(major(device.st_rdev)) + ":" + std::to_string(minor(device.st_rdev)) +
                               ", драйвер pty_slave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const fs::path log = scratch / "run.log";
        fs::remove(log);
        UpdaterOptions o = OnCom1(c.port);
        o.environment = {{"QUENDAL_LOG", log.string()}};
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(ReadText(log).find(c.records), std::string::npos) << ReadText(log);
    }
}

// The user's own links in a loop (a -> b -> a), as the log's file or on
// the way to it: refused at the kernel's bound of links, the run going on
// without the log, no hang.
TEST(Log, ALoopOfTheUsersOwnLinksIsRefused) {
    const Scratch scratch;
    fs::create_symlink(scratch / "b", scratch / "a");
    fs::create_symlink(scratch / "a", scratch / "b");
    struct Case {
        fs::path log;
        const char* reason;
    };
    const Case cases[] = {
        {scratch / "a", "это не обычный файл (ссылка, папка, устройство)"},
        {scratch / "a" / "x.log", "файл нельзя создать или открыть"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log.string());
        UpdaterOptions o;
        o.args = {kNoImage};
        o.input = "1\n";
        o.comPath = "/nonexistent/tty";
        o.environment = {{"QUENDAL_LOG", c.log.string()}};
        o.readErrors = true;
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kTitle + kQuestion + PortUnavailable("COM1", NoSuchDevice()));
        EXPECT_EQ(result.errors, Console("Журнал QUENDAL_LOG=" + c.log.string() + " не ведётся: " + c.reason +
                                         ". Обновление идёт без него.\n"));
    }
}

// Linux, as root: a path that leads through another user's link (here in
// a middle part, as in /tmp/x -> /etc) is refused, whether it ends in an
// existing file or a new name: nothing written, nothing created. A link
// of root's or the user's own on the way is followed.
TEST(Log, APathThroughAnotherUsersLinkIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the danger is root's: this case needs root";
    }
    const Scratch scratch;
    const fs::path target = scratch / "roots";
    fs::create_directories(target);
    const fs::path victim = target / "victim";
    std::ofstream(victim) << "root's own file\n";
    const fs::path theirs = scratch / "x";
    fs::create_symlink(target, theirs);
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    const fs::path ours = scratch / "ours";
    fs::create_symlink(target, ours);
    struct Case {
        fs::path log;
        bool refused;
    };
    const Case cases[] = {
        {theirs / "victim", true},
        {theirs / "new.log", true},
        {scratch / "x" / ".." / "x" / "new.log", true},
        {ours / "mine.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log.string());
        UpdaterOptions o;
        o.args = {kNoImage};
        o.input = "1\n";
        o.comPath = "/nonexistent/tty";
        o.environment = {{"QUENDAL_LOG", c.log.string()}};
        o.readErrors = true;
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kTitle + kQuestion + PortUnavailable("COM1", NoSuchDevice()));
        EXPECT_EQ(result.errors, c.refused ? Console("Журнал QUENDAL_LOG=" + c.log.string() +
                                                     " не ведётся: путь идёт через ссылку другого пользователя. "
                                                     "Обновление идёт без него.\n")
                                           : "");
    }
    EXPECT_EQ(ReadText(victim), "root's own file\n");
    EXPECT_FALSE(fs::exists(target / "new.log"));
    EXPECT_TRUE(fs::exists(target / "mine.log"));
}

// Linux: a log that stops taking records (the file-size limit reached, a
// full disk) never ends the update: it is said once on standard error,
// with the path and why, and the update goes on to its end: the signal
// of the file-size limit is ignored, the writes beyond it fail.
TEST(Log, AWriteThatFailsStopsTheLogAndNotTheUpdate) {
    struct Case {
        const char* what;
        const char* reason;
    };
    const Case cases[] = {
        {"the file-size limit", "файл достиг предела размера"},
        {"a full disk", "на диске нет места"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Scratch scratch;
        const fs::path image = scratch / "update.dat";
        WriteBytes(image, ImageBytes(0, RandomPages(20, 11)));
        fs::path log = scratch / "update.log";
        UpdaterOptions o;
        const std::string what = c.what;
        const fs::path disk = scratch / "disk";
        if (what == "the file-size limit") {
            o.launcher = {"/bin/sh", "-c", "ulimit -f 8 && exec \"$@\"", "sh"};  // 8 blocks of 512 bytes
        } else {
            fs::create_directories(disk);
            if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k") != 0) {
                std::cout << "not run: a small tmpfs cannot be mounted here (" << std::strerror(errno)
                          << "); the file-size limit stands for a full disk\n";
                continue;
            }
            log = disk / "update.log";
        }
        sim::PanelOptions panelOptions;
        panelOptions.powerOnDelayMs = 10;
        PanelOnPty panel(panelOptions);
        UpdaterOptions run = OnCom1(panel.SlavePath(), image.string());
        run.launcher = o.launcher;
        run.environment.emplace_back("QUENDAL_LOG", log.string());
        run.readErrors = true;
        UpdaterProcess updater(run);
        const UpdaterResult result = updater.Wait(120);
        const sim::PanelReport& report = panel.Finish();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kStart + kFirmwareTo307 + std::string(20, '.') + kComplete);
        EXPECT_EQ(result.errors, Console("Журнал QUENDAL_LOG=" + log.string() + " прерван: " + c.reason +
                                         ". Обновление идёт без него.\n"));
        EXPECT_TRUE(report.complete);
        EXPECT_GT(fs::file_size(log), 0u);
        if (what == "a full disk") {
            umount2(disk.c_str(), MNT_DETACH);
        }
    }
}

// Linux: a run ended by a signal still leaves its log, its last record the
// signal's with the port and the pages as a failed run's outcome names
// them, whichever handler has the signal first: the log's own (no
// terminal), or the terminal's (with one); the port's stands before both.
// A signal once the run has its outcome (in the final wait for a key) is
// recorded as coming after it: one outcome, the run's.
TEST(Log, ASignalEndingTheRunIsItsLastRecord) {
    struct Case {
        const char* what;
        bool withTerminal;
        int pagesTaken;  // -1: no panel, the signal in the wait for it
        bool complete;   // the update completes; the signal in the final wait
        const char* label;
        const char* text;
    } const cases[] = {
        {"the wait for the panel, no terminal", false, -1, false, "итог", "конец по сигналу 15, порт COM1"},
        {"the wait for the panel, a terminal", true, -1, false, "итог", "конец по сигналу 15, порт COM1"},
        {"a page on its way, two accepted", false, 2, false, "итог",
         "конец по сигналу 15, порт COM1, последняя принятая страница 1, остановка на странице 2"},
        {"the first page on its way", false, 0, false, "итог",
         "конец по сигналу 15, порт COM1, ни одна страница не принята, остановка на странице 0"},
        {"the final wait for a key", true, 4, true, "сигнал", "15 после итога"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Scratch scratch;
        const fs::path log = scratch / "update.log";
        const fs::path image = scratch / "update.dat";
        WriteBytes(image, ImageBytes(0, RandomPages(4, 5)));
        PseudoTerminal silentLine;
        std::unique_ptr<PanelOnPty> panel;
        if (c.pagesTaken >= 0) {
            sim::PanelOptions p;
            p.powerOnDelayMs = 10;
            if (!c.complete) {
                p.silentAfter = static_cast<unsigned>(c.pagesTaken);
            }
            panel = std::make_unique<PanelOnPty>(p);
        }
        PseudoTerminal terminal;
        UpdaterOptions o = OnCom1(panel ? panel->SlavePath() : silentLine.SlavePath(), image.string());
        o.environment.emplace_back("QUENDAL_LOG", log.string());
        if (c.withTerminal) {
            o.terminalPath = terminal.SlavePath();
        }
        UpdaterProcess updater(o);
        if (c.complete) {
            ASSERT_TRUE(updater.WaitForOutput(kStart + kFirmwareTo307 + "...." + kComplete, 60));
            ASSERT_TRUE(terminal.WaitForKeyRead(30s));
        } else if (panel) {
            ASSERT_TRUE(updater.WaitForOutput(kStart + kFirmwareTo307 + std::string(c.pagesTaken, '.'), 60));
        } else {
            ASSERT_TRUE(silentLine.WaitForRawMode(30s));
            ASSERT_TRUE(updater.WaitForOutput(kUntilPortOpen, 30));
        }
        updater.Signal(SIGTERM);
        const UpdaterResult result = updater.Wait(30);
        if (panel) {
            panel->Finish();
        }
        EXPECT_EQ(result.signal, SIGTERM);
        const std::vector<LogRecord> records = LogRecords(log);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back().label, c.label);
        EXPECT_EQ(records.back().text, c.text);
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const LogRecord& r) { return r.label == "итог"; }), 1);
        if (c.complete) {
            EXPECT_TRUE(records[records.size() - 2].text.starts_with("обновление завершено"))
                << records[records.size() - 2].text;
        }
    }
}

}  // namespace
}  // namespace quendal::test
