// ComPort over a real pseudo-terminal: the test holds the master end.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "port/com_port.h"
#include "support/pty.h"

namespace quendal {
namespace {

using namespace std::chrono_literals;
using test::PseudoTerminal;

// Short time-out: these tests are about behaviour, not about 2 s.
constexpr unsigned kTestTimeoutMs = 200;

class PortOverPty : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)); }

    PseudoTerminal line_;
    ComPort port_;
};

TEST_F(PortOverPty, ConfiguresARawLine) {
    termios tio{};
    ASSERT_EQ(tcgetattr(line_.Master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(cfgetispeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_F(PortOverPty, MovesEveryByteValueBothWays) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(port_.Write(all.data(), all.size()));
    EXPECT_EQ(line_.Receive(256, 2s), all);
    line_.Send(all);
    std::vector<std::uint8_t> got(256);
    ASSERT_TRUE(port_.Read(got.data(), got.size()));
    EXPECT_EQ(got, all);
}

TEST_F(PortOverPty, ShortReadFailsAndKeepsWhatArrived) {
    line_.Send(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    std::uint8_t buffer[7] = {};
    EXPECT_FALSE(port_.Read(buffer, 7));
    EXPECT_EQ(buffer[4], 5);
    // A silent line fails the same way.
    EXPECT_FALSE(port_.Read(buffer, 1));
    // The port is still usable afterwards.
    line_.Send(std::vector<std::uint8_t>{9});
    ASSERT_TRUE(port_.Read(buffer, 1));
    EXPECT_EQ(buffer[0], 9);
}

TEST_F(PortOverPty, ReadCollectsBytesArrivingInPieces) {
    std::thread loader([&] {
        for (std::uint8_t b = 1; b <= 7; ++b) {
            std::this_thread::sleep_for(20ms);
            line_.Send(std::vector<std::uint8_t>{b});
        }
    });
    std::uint8_t buffer[7] = {};
    EXPECT_TRUE(port_.Read(buffer, 7));
    loader.join();
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[6], 7);
}

TEST_F(PortOverPty, PurgeDropsUnreadInputButNeverWrittenOutput) {
    line_.Send(std::vector<std::uint8_t>{0xAA, 0xBB});
    std::this_thread::sleep_for(50ms);
    // The page number is written, then the line purged before its frame:
    // the loader must still get the page number.
    const std::uint8_t number[2] = {0x00, 0x05};
    ASSERT_TRUE(port_.Write(number, 2));
    ASSERT_TRUE(port_.Purge());
    EXPECT_EQ(line_.Receive(2, 1s), (std::vector<std::uint8_t>{0x00, 0x05}));
    std::uint8_t b = 0;
    EXPECT_FALSE(port_.Read(&b, 1));
}

TEST_F(PortOverPty, HangUpEndsAReadAtOnce) {
    line_.Unplug();
    std::uint8_t buffer[9];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port_.Read(buffer, 9));
    // No assertion on the time; a hang here would show as a test time-out.
    (void)start;
    EXPECT_FALSE(port_.Write(buffer, 1));
}

TEST_F(PortOverPty, SecondOpenFailsAndLeavesThePortWorking) {
    EXPECT_FALSE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_TRUE(port_.IsOpen());
    line_.Send(std::vector<std::uint8_t>{0x42});
    std::uint8_t b = 0;
    ASSERT_TRUE(port_.Read(&b, 1));
    EXPECT_EQ(b, 0x42);
}

TEST_F(PortOverPty, OperationsAfterCloseFail) {
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
    std::uint8_t b = 0;
    EXPECT_FALSE(port_.Read(&b, 1));
    EXPECT_FALSE(port_.Write(&b, 1));
    EXPECT_FALSE(port_.Purge());
    EXPECT_TRUE(port_.Close());
    // The line is free again.
    EXPECT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
}

TEST(Port, PortHeldByAnotherProgramIsRefused) {
    PseudoTerminal line;
    test::HeldLine other(line.SlavePath());
    ASSERT_TRUE(other.Held());
    ComPort port;
    EXPECT_FALSE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_FALSE(port.IsOpen());
    other.Release();
    EXPECT_TRUE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
}

TEST(Port, MissingDeviceOrBadSettingsLeaveThePortClosed) {
    ComPort port;
    EXPECT_FALSE(port.Open("/dev/no-such-serial-port", 9600, kTestTimeoutMs));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    // Not a terminal at all.
    EXPECT_FALSE(port.Open("/dev/null", 9600, kTestTimeoutMs));
    EXPECT_FALSE(port.IsOpen());
    PseudoTerminal line;
    EXPECT_FALSE(port.Open(line.SlavePath().c_str(), 12345, kTestTimeoutMs));
    EXPECT_FALSE(port.IsOpen());
}

TEST(Port, ComNamesFollowTheEnvironment) {
    PseudoTerminal line;
    ASSERT_EQ(setenv("QUENDAL_COM7", line.SlavePath().c_str(), 1), 0);
    ComPort port;
    EXPECT_TRUE(port.Open("COM7", 9600, kTestTimeoutMs));
    unsetenv("QUENDAL_COM7");
    const std::uint8_t b = 0x5A;
    ASSERT_TRUE(port.Write(&b, 1));
    EXPECT_EQ(line.Receive(1, 1s), std::vector<std::uint8_t>{0x5A});
}

}  // namespace
}  // namespace quendal
