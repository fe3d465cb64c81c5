// The title on Windows: the console's own, saved at the first change and
// put back at the end of the process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/cp866.h"
#include "console/title.h"

namespace quendal::console {
namespace {

// A console's title is shorter than 64 KB.
constexpr DWORD kTitleChars = 32768;

struct Title {
    bool started = false;
    bool saved = false;
    std::wstring before;
};

Title title;

void RestoreTitle() {
    if (title.saved) {
        SetConsoleTitleW(title.before.c_str());
    }
}

std::wstring Wide(std::string_view cp866) {
    std::wstring wide;
    for (char ch : cp866) {
        const auto byte = static_cast<unsigned char>(ch);
        wide += static_cast<wchar_t>(byte < 0x80 ? byte : kCp866Upper[byte - 0x80]);
    }
    return wide;
}

}  // namespace

void ShowTitle(std::string_view cp866) {
    if (!title.started) {
        title.started = true;
        // An empty title and a failure both give 0: the error code tells.
        std::vector<wchar_t> before(kTitleChars, L'\0');
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetConsoleTitleW(before.data(), kTitleChars);
        if (length == 0 && GetLastError() != ERROR_SUCCESS) {
            return;  // no console: no title
        }
        title.before.assign(before.data(), length < kTitleChars ? length : kTitleChars - 1);
        title.saved = true;
        std::atexit(RestoreTitle);
    }
    if (title.saved) {
        SetConsoleTitleW(Wide(cp866).c_str());
    }
}

}  // namespace quendal::console
