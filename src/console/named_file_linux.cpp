// A named file on Linux: looked at before it is opened, opened without
// blocking, and read only when it is a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "console/console.h"

namespace quendal::console {
namespace {

bool SizeOf(int fd, std::uintmax_t& size) {
    struct stat now{};
    if (::fstat(fd, &now) != 0) {
        return false;
    }
    size = static_cast<std::uintmax_t>(now.st_size);
    return true;
}

// Reads until `limit` bytes or the end of the file; false on a read error.
bool ReadUpTo(int fd, std::vector<std::uint8_t>& bytes, std::size_t limit) {
    bytes.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    bytes.resize(got);
    return true;
}

}  // namespace

NamedFile ReadNamedFile(const std::filesystem::path& path, std::size_t limit) {
    NamedFile file;
    // Looked at first, so that a device is not even opened: opening one can
    // act on it (a serial port raises its modem lines, a tape rewinds).
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0) {
        file.error = errno;
        return file;
    }
    if (!S_ISREG(named.st_mode)) {
        file.status = FileStatus::NotRegular;
        return file;
    }
    // Without blocking: should the name have become a FIFO meanwhile, the
    // open does not wait for a writer, and the look below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        file.status = FileStatus::NotRegular;
        ::close(fd);
        return file;
    }
    file.size = static_cast<std::uintmax_t>(opened.st_size);
    std::uintmax_t sizeAfter = 0;
    if (!ReadUpTo(fd, file.bytes, limit) || !SizeOf(fd, sizeAfter)) {
        file.status = FileStatus::ReadError;
        file.error = errno;
    } else if (sizeAfter != file.size || file.bytes.size() != std::min<std::uintmax_t>(file.size, limit)) {
        file.status = FileStatus::Changed;
    } else {
        file.status = FileStatus::Ok;
    }
    ::close(fd);
    if (file.status != FileStatus::Ok) {
        file.bytes.clear();
    }
    return file;
}

}  // namespace quendal::console
