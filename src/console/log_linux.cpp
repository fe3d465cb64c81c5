// The log's file on Linux: its path walked one part at a time, following
// only the links that root or the user owns; the file opened with
// O_NOFOLLOW in the folder so reached and checked on its descriptor, so
// that no link planted in a shared folder makes the program write into
// someone else's file or folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>

#include "console/log_platform.h"

namespace quendal::console::log_platform {
namespace {

constexpr const char* kLogVariable = "QUENDAL_LOG";
constexpr mode_t kLogMode = 0600;
// The most links followed on the way, as the kernel's own bound.
constexpr int kMostLinks = 40;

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

// Puts the parts of `path` in front of `parts`, in order; empty parts and
// "." left out.
void PushParts(std::deque<std::string>& parts, const std::string& path) {
    std::deque<std::string> more;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            more.push_back(part);
        }
        at = end + 1;
    }
    parts.insert(parts.begin(), more.begin(), more.end());
}

// The folder that holds the log's last part, reached one part at a time
// (O_PATH, O_NOFOLLOW, O_DIRECTORY), a link on the way followed only when
// root or the user owns it; -1 and why when it is not reached.
int FolderOf(const std::string& path, std::string& last, LogStatus& status) {
    status = LogStatus::CannotOpen;
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int folder = ::open(path[0] == '/' ? "/" : ".", kFolder);
    std::deque<std::string> parts;
    PushParts(parts, path);
    if (parts.empty() || path.back() == '/') {
        status = LogStatus::NotRegularFile;  // a folder's path
        ::close(folder);
        return -1;
    }
    int links = 0;
    while (folder >= 0 && parts.size() > 1) {
        const std::string part = parts.front();
        parts.pop_front();
        // With O_PATH, O_NOFOLLOW opens a link itself: only a folder is
        // taken as one.
        const int next = openat(folder, part.c_str(), kFolder);
        struct stat opened {};
        if (next >= 0 && fstat(next, &opened) == 0 && S_ISDIR(opened.st_mode)) {
            ::close(folder);
            folder = next;
            continue;
        }
        if (next >= 0) {
            ::close(next);
        }
        struct stat link {};
        char target[PATH_MAX];
        const ssize_t n = fstatat(folder, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)
                              ? readlinkat(folder, part.c_str(), target, sizeof target - 1)
                              : -1;
        if (n <= 0 || ++links > kMostLinks || (link.st_uid != 0 && link.st_uid != geteuid())) {
            if (n > 0 && links <= kMostLinks) {
                status = LogStatus::ForeignLink;
            }
            ::close(folder);
            return -1;
        }
        target[n] = '\0';
        if (target[0] == '/') {
            ::close(folder);
            folder = ::open("/", kFolder);
        }
        PushParts(parts, target);
    }
    if (folder >= 0 && parts.size() == 1 && parts.front() != "..") {
        last = parts.front();
        return folder;
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return -1;
}

}  // namespace

LogStatus Open() {
    const char* path = std::getenv(kLogVariable);
    if (path == nullptr || *path == '\0') {
        return LogStatus::Off;
    }
    std::string name;
    LogStatus reached = LogStatus::CannotOpen;
    const int folder = FolderOf(path, name, reached);
    if (folder < 0) {
        return reached;
    }
    // Looked at first, so that a device or a folder is never opened (opening
    // a serial port raises its DTR); then checked again on the descriptor,
    // which is the file written to, whatever was put in its place meanwhile.
    struct stat there {};
    if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (const LogStatus judged = Judge(there); judged != LogStatus::Open) {
            ::close(folder);
            return judged;
        }
    }
    // O_NONBLOCK: a FIFO put there meanwhile does not hold the open.
    const int fd = openat(folder, name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, kLogMode);
    ::close(folder);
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

std::size_t Write(const char* bytes, std::size_t count, LogFault& fault) {
    for (;;) {
        const ssize_t n = ::write(log_fd, bytes, count);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        fault = n < 0 && errno == EFBIG                      ? LogFault::TooLarge
                : n < 0 && (errno == ENOSPC || errno == EDQUOT) ? LogFault::DiskFull
                                                              : LogFault::Failed;
        return 0;
    }
}

std::string Path() {
    const char* path = std::getenv(kLogVariable);
    return path == nullptr ? std::string() : std::string(path);
}

std::uint64_t ProcessId() { return static_cast<std::uint64_t>(getpid()); }

std::uint64_t Milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = (static_cast<std::int64_t>(now.tv_sec) - started.tv_sec) * 1000 +
                    (static_cast<std::int64_t>(now.tv_nsec) - started.tv_nsec) / 1'000'000;
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace quendal::console::log_platform
