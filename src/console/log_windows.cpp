// The log's file on Windows: opened without following a reparse point
// (a symbolic link, a junction), and kept only when it is a disk file
// with one name that the user running the program owns; a reparse point
// in a folder of its path is followed only when the user or an
// administrator owns it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/log_platform.h"

namespace quendal::console::log_platform {
namespace {

constexpr const wchar_t* kLogVariable = L"QUENDAL_LOG";
// A new log begins with UTF-8's byte-order mark: Notepad reads it as UTF-8.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

HANDLE log_handle = INVALID_HANDLE_VALUE;
ULONGLONG started = 0;

// The SID of the token's user, or of the owner it gives new objects
// (the Administrators group for an elevated administrator).
bool TokenSidIs(HANDLE token, TOKEN_INFORMATION_CLASS what, PSID owner) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) {
        return false;
    }
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, what, buffer.data(), size, &size)) {
        return false;
    }
    const PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    return sid != nullptr && EqualSid(sid, owner) != FALSE;
}

// The file's owner is the user running the program (or the owner that
// user's new files get), or, when `administrators`, the Administrators
// group or the system.
bool OwnedByUs(HANDLE file, bool administrators = false) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = owner != nullptr && administrators &&
                (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
    HANDLE token = nullptr;
    if (!ours && owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        ours = TokenSidIs(token, TokenUser, owner) || TokenSidIs(token, TokenOwner, owner);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

LogStatus Judge(HANDLE file, bool& empty) {
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return LogStatus::NotRegularFile;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        return LogStatus::CannotOpen;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return LogStatus::NotRegularFile;
    }
    if (info.nNumberOfLinks != 1) {
        return LogStatus::OtherNames;
    }
    if (!OwnedByUs(file)) {
        return LogStatus::NotOwned;
    }
    empty = info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    return LogStatus::Open;
}

// Every folder on the way to `path` that is a reparse point (a junction,
// a link to a folder) is owned by the user or an administrator: another
// user's junction in a shared folder would lead the log anywhere. The
// file's own name is opened without following one.
bool WayIsOurs(const wchar_t* path) {
    const DWORD size = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (size == 0) {
        return true;  // CreateFileW says what is wrong with the path
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path, size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return true;
    }
    full.resize(length);
    for (std::size_t at = full.find_first_of(L"\\/"); at != std::wstring::npos;
         at = full.find_first_of(L"\\/", at + 1)) {
        const std::wstring folder = full.substr(0, at);
        const DWORD attributes = folder.empty() || folder.back() == L':' ? INVALID_FILE_ATTRIBUTES
                                                                        : GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            continue;
        }
        const HANDLE point = CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const bool ours = point != INVALID_HANDLE_VALUE && OwnedByUs(point, true);
        if (point != INVALID_HANDLE_VALUE) {
            CloseHandle(point);
        }
        if (!ours) {
            return false;
        }
    }
    return true;
}

}  // namespace

LogStatus Open() {
    const wchar_t* path = _wgetenv(kLogVariable);
    if (path == nullptr || *path == L'\0') {
        return LogStatus::Off;
    }
    if (!WayIsOurs(path)) {
        return LogStatus::ForeignLink;
    }
    // FILE_APPEND_DATA alone: every write goes to the end. READ_CONTROL for
    // the owner, FILE_READ_ATTRIBUTES for the file's record.
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LogStatus::CannotOpen;
    }
    bool empty = false;
    const LogStatus judged = Judge(file, empty);
    if (judged != LogStatus::Open) {
        CloseHandle(file);
        return judged;
    }
    log_handle = file;
    started = GetTickCount64();
    if (LogFault fault{}; empty) {
        Write(kByteOrderMark, sizeof kByteOrderMark - 1, fault);
    }
    return LogStatus::Open;
}

std::size_t Write(const char* bytes, std::size_t count, LogFault& fault) {
    const DWORD chunk = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(log_handle, bytes, chunk, &written, nullptr) || written == 0) {
        const DWORD error = GetLastError();
        fault = error == ERROR_FILE_TOO_LARGE                                   ? LogFault::TooLarge
                : error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? LogFault::DiskFull
                                                                               : LogFault::Failed;
        return 0;
    }
    return written;
}

std::string Path() {
    const wchar_t* path = _wgetenv(kLogVariable);
    if (path == nullptr || *path == L'\0') {
        return {};
    }
    const std::u8string utf8 = std::filesystem::path(path).u8string();
    return std::string(utf8.begin(), utf8.end());
}

std::uint64_t ProcessId() { return GetCurrentProcessId(); }

std::uint64_t Milliseconds() { return GetTickCount64() - started; }

}  // namespace quendal::console::log_platform
