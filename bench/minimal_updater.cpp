// quendal-minimal-updater: the least a program can do for an update, the
// yardstick of the updater's cost a page. Started as the updater is (the
// image as its one argument, COM1 through QUENDAL_COM1, the port's number
// on standard input, which it does not read), it sets the loader's line,
// takes the greeting, asks for the device information and then, for each
// page, only writes the page number, purges the input, writes the frame,
// reads the answer and writes the dot. After the image's last page it
// sends the closing frame (when one is due), waits for it to leave and
// shows the completion text. No checks but the loader's answer, no
// bounds, no log, no trace: blocking reads and writes on the line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/update_image.h"
#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"
#include "support/expected.h"

namespace {

using namespace quendal;

constexpr int kExitStatus = 1;  // as the updater's every way out
constexpr int kBroken = 2;      // the line or the loader did not play along

[[noreturn]] void Broken() { std::exit(kBroken); }

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n <= 0) {
            Broken();
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

void ReadAll(int fd, std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(fd, bytes, count);
        if (n <= 0) {
            Broken();
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* line = std::getenv("QUENDAL_COM1");
    if (argc != 2 || line == nullptr) {
        Broken();
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    UpdateImage image;
    if (image.Load(bytes) != ImageStatus::Ok) {
        Broken();
    }

    const int fd = ::open(line, O_RDWR | O_NOCTTY);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        Broken();
    }
    sim::SetLoaderLine(tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        Broken();
    }

    LoaderGreeting greeting;
    ReadAll(fd, greeting.bytes.data(), greeting.bytes.size());
    WriteAll(fd, &kInfoRequest, 1);
    DeviceInfo info;
    ReadAll(fd, info.bytes.data(), info.bytes.size());

    unsigned page = image.FirstPageNumber();
    std::array<std::uint8_t, kPageSize> data{};
    for (; page < kPageBound; ++page) {
        const PageNumber number = EncodePageNumber(page);
        WriteAll(fd, number.data(), number.size());
        if (!image.NextPage(data)) {
            break;
        }
        tcflush(fd, TCIFLUSH);
        const PageFrame frame = MakePageFrame(page, data);
        WriteAll(fd, frame.data(), frame.size());
        std::uint8_t answer = 0;
        ReadAll(fd, &answer, 1);
        if (answer != 0x06) {
            Broken();
        }
        WriteAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>("."), 1);
    }
    if (page < kPageBound) {
        const PageFrame closing = MakeClosingFrame(page);
        tcflush(fd, TCIFLUSH);
        WriteAll(fd, closing.data(), closing.size());
        tcdrain(fd);
    }
    WriteAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(test::kComplete.data()), test::kComplete.size());
    ::close(fd);
    return kExitStatus;
}
