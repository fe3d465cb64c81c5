// The log's file on Linux: opened with O_NOFOLLOW and checked on its
// descriptor, so that no link planted in a shared folder makes the program
// write into someone else's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/log_platform.h"

namespace quendal::console::log_platform {
namespace {

constexpr const char* kLogVariable = "QUENDAL_LOG";
constexpr mode_t kLogMode = 0600;

int log_fd = -1;
timespec started{};

// What the file's own record says against it; Open when nothing does.
LogStatus Judge(const struct stat& file) {
    if (!S_ISREG(file.st_mode)) {
        return LogStatus::NotRegularFile;
    }
    if (file.st_uid != geteuid()) {
        return LogStatus::NotOwned;
    }
    if (file.st_nlink != 1) {
        return LogStatus::OtherNames;
    }
    return LogStatus::Open;
}

}  // namespace

LogStatus Open() {
    const char* path = std::getenv(kLogVariable);
    if (path == nullptr || *path == '\0') {
        return LogStatus::Off;
    }
    // Looked at first, so that a device or a folder is never opened (opening
    // a serial port raises its DTR); then checked again on the descriptor,
    // which is the file written to, whatever was put in its place meanwhile.
    struct stat there {};
    if (lstat(path, &there) == 0) {
        if (const LogStatus judged = Judge(there); judged != LogStatus::Open) {
            return judged;
        }
    }
    // O_NONBLOCK: a FIFO put there meanwhile does not hold the open.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, kLogMode);
    if (fd < 0) {
        return errno == ELOOP ? LogStatus::NotRegularFile : LogStatus::CannotOpen;
    }
    struct stat file {};
    const LogStatus judged = fstat(fd, &file) == 0 ? Judge(file) : LogStatus::CannotOpen;
    if (judged != LogStatus::Open) {
        ::close(fd);
        return judged;
    }
    log_fd = fd;
    clock_gettime(CLOCK_MONOTONIC, &started);
    return LogStatus::Open;
}

std::size_t Write(const char* bytes, std::size_t count) {
    for (;;) {
        const ssize_t n = ::write(log_fd, bytes, count);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

std::uint64_t Milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = (static_cast<std::int64_t>(now.tv_sec) - started.tv_sec) * 1000 +
                    (static_cast<std::int64_t>(now.tv_nsec) - started.tv_nsec) / 1'000'000;
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace quendal::console::log_platform
