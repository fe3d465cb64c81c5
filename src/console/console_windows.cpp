// The console on Windows: standard output in binary mode, so that every
// byte goes out as it is (a console is switched to code page 866 while the
// program runs), and keys from the console through _kbhit/_getch, also
// when standard input is a pipe. Without a console, no key ever comes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console/console.h"
#include "console/console_platform.h"

namespace quendal::console {
namespace {

// _getch announces a key that yields no character (an arrow, Insert,
// Delete, a function key) with one of these, and gives its scan code next.
constexpr int kExtendedKeyPrefix = 0x00;
constexpr int kExtendedKeyPrefixE0 = 0xE0;
// Such keys are reported above the byte range, so none of them is Esc.
constexpr int kNonCharacterKey = 0x100;

// The texts are CP866.
constexpr UINT kCp866 = 866;

struct Output {
    bool prepared = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
    UINT originalCodePage = 0;  // 0: left as it was
};

struct Keyboard {
    bool taken = false;
    bool console = false;
};

// The console's own input, as _kbhit and _getch read it: there even when
// standard input is a pipe or a file.
HANDLE OpenConsoleInput() {
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

Output output;
Keyboard keyboard;

bool IsConsole(HANDLE h) {
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != FALSE;
}

void RestoreCodePage() {
    if (output.originalCodePage != 0) {
        SetConsoleOutputCP(output.originalCodePage);
        output.originalCodePage = 0;
    }
}

// Once, before the first byte: binary mode (no '\n' to CR LF of the C
// library on top of ours) and, on a console, code page 866 so that the
// letters show as they are meant; the console gets its own page back at
// the end.
void PrepareOutput() {
    if (output.prepared) {
        return;
    }
    output.prepared = true;
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    output.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    output.console = IsConsole(output.handle);
    if (output.console) {
        const UINT page = GetConsoleOutputCP();
        if (page != 0 && page != kCp866 && SetConsoleOutputCP(kCp866) != FALSE) {
            output.originalCodePage = page;
            std::atexit(RestoreCodePage);
        }
    }
}

}  // namespace

namespace platform {

bool OutputIsTerminal() {
    PrepareOutput();
    return output.console;
}

bool OutputWantsUtf8() { return false; }

void WriteOut(const char* bytes, std::size_t count) {
    PrepareOutput();
    while (count > 0) {
        const DWORD chunk = count > 0x10000 ? 0x10000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (WriteFile(output.handle, bytes, chunk, &written, nullptr) == FALSE || written == 0) {
            return;  // nowhere to write to; nothing else to tell it to
        }
        bytes += written;
        count -= written;
    }
}

void RestoreKeyboard() { RestoreCodePage(); }

}  // namespace platform

void TakeKeyboard() {
    if (keyboard.taken) {
        return;
    }
    keyboard.taken = true;
    const HANDLE in = OpenConsoleInput();
    keyboard.console = IsConsole(in);
    if (keyboard.console) {
        // Some consoles hand key events to _kbhit only once their input has
        // been looked at.
        INPUT_RECORD record;
        DWORD count = 0;
        PeekConsoleInputA(in, &record, 1, &count);
    }
    if (in != INVALID_HANDLE_VALUE) {
        CloseHandle(in);
    }
}

bool KeyWaiting() { return keyboard.console && _kbhit() != 0; }

bool KeyWaitingWithin(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!keyboard.console) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    // _kbhit cannot be waited on: it is looked at in short steps, so that a
    // key ends the wait soon after it is pressed.
    constexpr auto kStep = std::chrono::milliseconds(20);
    while (!KeyWaiting()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    }
    return true;
}

int ReadKey() {
    if (!keyboard.console) {
        return -1;
    }
    // _getch takes the key without echo; Ctrl+C comes as 3.
    const int key = _getch();
    // 0xE0 is also a letter of code page 866 ("р"): it begins a key of two
    // codes only when the second is already held for the next _getch.
    if (key == kExtendedKeyPrefix || (key == kExtendedKeyPrefixE0 && _kbhit() != 0)) {
        return kNonCharacterKey + _getch();
    }
    return key;
}

}  // namespace quendal::console
