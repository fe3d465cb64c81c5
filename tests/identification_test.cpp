// The first half of the dialogue, run as the technician runs it: the built
// program, its COM port a pseudo-terminal with a loader on the far end.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "panel_sim/simulated_panel.h"
#include "support/expected.h"
#include "support/panel_on_pty.h"
#include "support/pty.h"
#include "support/updater_process.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The tests compare it as part of the whole output, so the space before the line end counts too.
const std::string kNoImageName = Console("Укажите имя .dat файла в командной строке \n");
const std::string kWrongInput = Console("\nНеправильный ввод. \n");

// Each test gets its own pseudo-terminal: the updater opens the slave end as COM1 and the test
// plays the panel on the other. The order is fixed: start the updater, PowerOn, ExpectInfoRequest,
// then send the device information.
class Identification : public testing::Test {
protected:
    UpdaterOptions Options(const std::string& input = "1\n") { return OnCom1(line_.SlavePath(), kNoImage, input); }
    // The panel is switched on once the program has configured the line.
    void PowerOn(const Bytes& greeting) {
        // Bytes sent earlier would meet a terminal not yet in raw mode, which may echo them or
        // hold them for a line end. A failed ASSERT here leaves only PowerOn: the greeting is not
        // sent, but the test body goes on.
        ASSERT_TRUE(line_.WaitForRawMode(30s));
        line_.Send(greeting);
    }
    // Takes the request byte off the line as well as checking it, so a later Receive sees only
    // what follows.
    void ExpectInfoRequest() { EXPECT_EQ(line_.Receive(1, 30s), Bytes{0x02}); }

    PseudoTerminal line_;
};

TEST_F(Identification, ShowsWhatThePanelReports) {
    struct Case {
        Bytes info;
        std::string shown;
    };
    // The second case shows the layout: 0x01 0x02 is the serial number, low byte first (2 * 256 +
    // 1 = 513); FF 00 80 is the date in reverse, 128-0-255; AA BB are not shown; 0x85 is printed
    // in hexadecimal, but 0x90 in decimal, as 144.
    const Case cases[] = {
        {kInfo, Identified("12345", "15-3-17", "2.07")},
        {{0x01, 0x02, 0xFF, 0x00, 0x80, 0xAA, 0xBB, 0x85, 0x90}, Identified("513", "128-0-255", "85.144")},
        {{0xFF, 0xFF, 0x01, 0x0C, 0x1F, 0, 0, 0x1A, 0x00}, Identified("65535", "31-12-1", "1a.00")},
    };
    for (const Case& c : cases) {
        PseudoTerminal line;
        UpdaterOptions o = Options();
        // Options() names the fixture's line; each case runs on a fresh one, so no bytes are left
        // over from the case before.
        o.comPath = line.SlavePath();
        UpdaterProcess updater(o);
        ASSERT_TRUE(line.WaitForRawMode(30s));
        line.Send(kGreeting);
        ASSERT_EQ(line.Receive(1, 30s), Bytes{0x02});
        line.Send(c.info);
        const UpdaterResult result = updater.Wait();
        // Status 1 is the expected end even after a good identification, because the image named
        // cannot be opened.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kTitle + kQuestion + PortOpen("COM1") + c.shown + kImageOpenError);
    }
}

TEST_F(Identification, GreetingBytesBeforeTheLastAreNotExamined) {
    UpdaterProcess updater(Options());
    PowerOn({0xFF, 0x13, 0x00, 0x7E, 0x06, 0x15, 0x01});
    ExpectInfoRequest();
    line_.Send(kInfo);
    EXPECT_EQ(updater.Wait().output.find(Identified("12345", "15-3-17", "2.07")) != std::string::npos, true);
}

TEST_F(Identification, NoLoaderEndsAfterAKeyPress) {
    UpdaterProcess updater(Options());
    PowerOn(kNoLoaderGreeting);
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kUntilPortOpen + kLoaderNotFound);
    // No information request went out.
    EXPECT_TRUE(line_.Receive(1, 200ms).empty());
}

TEST_F(Identification, IncompleteDeviceInfoIsAReadError) {
    UpdaterProcess updater(Options());
    PowerOn(kGreeting);
    ExpectInfoRequest();
    // Five bytes and then silence: the program has to give up the read by itself, and the exact
    // output below shows that no partial identification is printed.
    line_.Send(Bytes(kInfo.begin(), kInfo.begin() + 5));
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kTitle + kQuestion + PortOpen("COM1") + kReadError);
}

TEST_F(Identification, BytesAfterTheGreetingStartTheDeviceInfo) {
    UpdaterProcess updater(Options());
    Bytes early = kGreeting;
    // The first four bytes of the information arrive together with the greeting, before the
    // request. They must be kept: were the input discarded before the request, the five bytes sent
    // later would not make a whole answer.
    early.insert(early.end(), kInfo.begin(), kInfo.begin() + 4);
    PowerOn(early);
    ExpectInfoRequest();
    line_.Send(Bytes(kInfo.begin() + 4, kInfo.end()));
    EXPECT_NE(updater.Wait().output.find(Identified("12345", "15-3-17", "2.07")), std::string::npos);
}

TEST_F(Identification, ShortGreetingIsLostAndTheNextOneTaken) {
    UpdaterProcess updater(Options());
    PowerOn(Bytes(kGreeting.end() - 5, kGreeting.end()));  // its last 5 bytes
    // More than the 2 s of silence that end a read once a byte has come.
    std::this_thread::sleep_for(3s);
    // Without the pause above, these bytes would join the five already sent in one read, and the
    // greeting would be taken out of step.
    line_.Send(kGreeting);
    ExpectInfoRequest();
    line_.Send(kInfo);
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.output, kTitle + kQuestion + PortOpen("COM1") + Identified("12345", "15-3-17", "2.07") +
                                 kImageOpenError);
}

// --identify, the one argument and no image: the first half of the
// dialogue and the end, status 0 once the panel has answered. The
// simulated panel sees nothing but the information request.
TEST(IdentifyOnly, ShowsThePanelAndWritesNothingButTheRequest) {
    sim::PanelOptions options;
    options.powerOnDelayMs = 10;
    PanelOnPty panel(options);
    UpdaterProcess updater(OnCom1(panel.SlavePath(), "--identify"));
    const UpdaterResult result = updater.Wait();
    const sim::PanelReport& report = panel.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kStart);
    EXPECT_TRUE(report.infoRequested);
    EXPECT_EQ(report.bytesReceived, 1u);
    EXPECT_TRUE(report.frames.empty());
}

// The panel did not say who it is: status 1, as in an update.
TEST(IdentifyOnly, WithoutTheDeviceInformationEndsWithOne) {
    for (const bool loaderPresent : {false, true}) {
        SCOPED_TRACE(loaderPresent ? "the DeviceInfo cut short" : "no loader");
        PseudoTerminal line;
        UpdaterProcess updater(OnCom1(line.SlavePath(), "--identify"));
        ASSERT_TRUE(line.WaitForRawMode(30s));
        line.Send(GreetingBytes(loaderPresent));
        if (loaderPresent) {
            ASSERT_EQ(line.Receive(1, 30s), Bytes{0x02});
            line.Send(Bytes(kInfo.begin(), kInfo.begin() + 5));
        }
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kUntilPortOpen + (loaderPresent ? kReadError : kLoaderNotFound));
    }
}

TEST(Start, ArgumentCountIsChecked) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a.dat", "b.dat"}}) {
        UpdaterOptions o;
        o.args = args;
        o.input = "1\n";
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        // The output ends without the port question, so the count is checked before any input is
        // read.
        EXPECT_EQ(result.output, kTitle + kNoImageName);
    }
}

TEST(Start, PortNumberAnswers) {
    struct Case {
        const char* input;
        const char* tail;  // empty: wrong input
    };
    const Case cases[] = {
        {"0\n", ""},        {"10\n", ""},     {"-3\n", ""},     {"a\n", ""},
        {"", ""},           {"\n\n\n", ""},   {"+\n", ""},      {"99999999999\n", ""},
        {"   7\n", "COM7"}, {"7abc\n", "COM7"}, {"\n\n9\n", "COM9"}, {"1", "COM1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        UpdaterOptions o;
        o.args = {kNoImage};
        o.input = c.input;
        // Every port leads nowhere: the message names the port chosen.
        o.comPath = "/nonexistent/tty";
        o.comNumber = std::string(c.tail).empty() ? 1 : c.tail[3] - '0';
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        const std::string expected =
            std::string(c.tail).empty()
                ? kWrongInput
                : PortUnavailable(c.tail, NoSuchDevice());
        EXPECT_EQ(result.output, kTitle + kQuestion + expected);
    }
}

// Held by another program, with an flock or only open (a terminal program
// that takes no lock): refused as busy without being opened (its modem
// lines are never touched), and left as that program set it.
std::string OwnProgramName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(Start, BusyPortIsNamedInTheMessage) {
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "held with an flock" : "held open without a lock");
        PseudoTerminal line;
        HeldLine other(line.SlavePath(), locked);
        ASSERT_TRUE(other.Held());
        termios before{};
        ASSERT_EQ(tcgetattr(line.Master(), &before), 0);
        const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(opens, 0);
        ASSERT_GE(inotify_add_watch(opens, line.SlavePath().c_str(), IN_OPEN), 0);
        UpdaterOptions o = OnCom1(line.SlavePath(), kNoImage, "3\n");
        o.comNumber = 3;
        UpdaterProcess updater(o);
        const UpdaterResult result = updater.Wait();
        EXPECT_EQ(result.status, 1);
        // This process holds it: the line names it.
        EXPECT_EQ(result.output, kTitle + kQuestion +
                                     PortUnavailable("COM3", "порт занят процессом " + std::to_string(getpid()) + " " +
                                                                 OwnProgramName() + "."));
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        EXPECT_LT(::read(opens, event, sizeof event), 0) << "the device was opened";
        ::close(opens);
        termios after{};
        ASSERT_EQ(tcgetattr(line.Master(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        // Nothing reached the line.
        EXPECT_TRUE(line.Receive(1, std::chrono::milliseconds(200)).empty());
    }
}

// The kernel's console is refused before it is opened: the kernel's
// messages go out on it, and a login may come in.
TEST(Start, TheKernelsConsoleIsRefused) {
    const std::string console = KernelConsoleDevice();
    if (console.empty()) {
        GTEST_SKIP() << "no terminal of the kernel's consoles in /dev here";
    }
    UpdaterProcess updater(OnCom1(console, kNoImage));
    const UpdaterResult result = updater.Wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              kTitle + kQuestion + PortUnavailable("COM1", "это консоль ядра, обновлять через неё нельзя."));
}

}  // namespace
}  // namespace quendal::test
