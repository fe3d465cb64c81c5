// A named file on Windows: opened by its wide name, and read only when the
// handle is a file on a disk (not a console, a device such as NUL or COM1,
// a pipe or a directory).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "console/console.h"

namespace quendal::console {
namespace {

// The largest piece asked of one ReadFile call.
constexpr DWORD kReadChunk = 1u << 20;

// The reason for a tool's message, in the C library's terms.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        default:
            return EIO;
    }
}

// The size of a file on a disk; false for anything else (a console, NUL or
// a COM port is a character file, a named pipe a pipe). A directory does
// not open at all without FILE_FLAG_BACKUP_SEMANTICS.
bool RegularFileSize(HANDLE handle, std::uintmax_t& size) {
    LARGE_INTEGER bytes{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileSizeEx(handle, &bytes) == FALSE || bytes.QuadPart < 0) {
        return false;
    }
    size = static_cast<std::uintmax_t>(bytes.QuadPart);
    return true;
}

// Reads until `limit` bytes or the end of the file; false on a read error.
bool ReadUpTo(HANDLE handle, std::vector<std::uint8_t>& bytes, std::size_t limit) {
    bytes.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(limit - got, kReadChunk));
        DWORD read = 0;
        if (ReadFile(handle, bytes.data() + got, ask, &read, nullptr) == FALSE) {
            return false;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    bytes.resize(got);
    return true;
}

}  // namespace

NamedFile ReadNamedFile(const std::filesystem::path& path, std::size_t limit) {
    NamedFile file;
    // Others may go on reading and writing it: a change while it is read is
    // caught by its size.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS and
        // says "access denied": its attributes tell it apart, for the
        // reason given only (nothing of it is used).
        const DWORD attributes = error == ERROR_ACCESS_DENIED ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            file.status = FileStatus::NotRegular;
            return file;
        }
        file.error = ErrnoOf(error);
        return file;
    }
    std::uintmax_t sizeAfter = 0;
    if (!RegularFileSize(handle, file.size)) {
        file.status = FileStatus::NotRegular;
        file.size = 0;
    } else if (!ReadUpTo(handle, file.bytes, limit)) {
        file.status = FileStatus::ReadError;
        file.error = ErrnoOf(GetLastError());
    } else if (!RegularFileSize(handle, sizeAfter) || sizeAfter != file.size ||
               file.bytes.size() != std::min<std::uintmax_t>(file.size, limit)) {
        file.status = FileStatus::Changed;
    } else {
        file.status = FileStatus::Ok;
    }
    CloseHandle(handle);
    if (file.status != FileStatus::Ok) {
        file.bytes.clear();
    }
    return file;
}

}  // namespace quendal::console
