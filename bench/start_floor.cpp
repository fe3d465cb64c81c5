// quendal-start-floor: the least a program can do to reach the panel's
// first page: open the line given on the command line, make it the
// loader's line (raw, 9600 8N1), read the greeting, ask for the device
// information and read it, then end. What it costs is the floor for the
// updater's start (quendal-update-timing, "start").
//
// Usage: quendal-start-floor DEVICE
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

namespace {

bool ReadAll(int fd, std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes + done, count - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quendal;
    if (argc != 2) {
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        return 1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetspeed(&tio, B9600) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        return 1;
    }
    std::uint8_t greeting[LoaderGreeting::kSize];
    const std::uint8_t request = kInfoRequest;
    std::uint8_t info[DeviceInfo::kSize];
    if (!ReadAll(fd, greeting, sizeof greeting) || ::write(fd, &request, 1) != 1 ||
        !ReadAll(fd, info, sizeof info)) {
        return 1;
    }
    ::close(fd);
    return 0;
}
