// The line as the panel's side sees it while the program holds the port:
// the settings the program gave it, read back from the far end.
#include <gtest/gtest.h>

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/expected.h"
#include "support/pty.h"
#include "support/updater_process.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;

TEST(LineSettings, NineThousandSixHundredEightNOneWithoutFlowControl) {
    PseudoTerminal line;
    UpdaterProcess updater(OnCom1(line.SlavePath()));
    ASSERT_TRUE(line.WaitForRawMode(30s));
    termios tio{};
    ASSERT_EQ(tcgetattr(line.Master(), &tio), 0);
    // The rest of the dialogue as usual, to its end at the missing image.
    line.Send(kGreeting);
    ASSERT_EQ(line.Receive(1, 30s), std::vector<std::uint8_t>{0x02});
    line.Send(kInfo);
    EXPECT_EQ(updater.Wait().output, kStart + kImageOpenError);

    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(cfgetispeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    // XON and XOFF are the standard characters, never two equal ones.
    EXPECT_EQ(tio.c_cc[VSTART], 0x11);
    EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
}

}  // namespace
}  // namespace quendal::test
