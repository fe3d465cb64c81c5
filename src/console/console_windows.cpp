// The console on Windows: standard output in binary mode, so that every
// byte goes out as it is (a console is switched to code page 866 while the
// program runs), and keys as the console's own input records, also when
// standard input is a pipe. Without a console, no key ever comes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/console_platform.h"
#include "console/ending.h"
#include "console/key_press_windows.h"

namespace quendal::console {
namespace {

// Keys that yield no character are reported above the range of characters,
// so none of them is Esc.
constexpr int kNonCharacterKey = 0x10000;

// Records looked at in one go when looking for a waiting key press.
constexpr DWORD kRecordsPerLook = 64;
// A console input handle that is signalled with nothing to read is looked
// at again after this pause, not at once.
constexpr DWORD kEmptySignalPauseMs = 20;

// A console write's buffer comes from a heap of 64 KB that the process
// shares with other console calls: writes go in pieces well below that.
constexpr DWORD kWriteChunk = 8192;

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
    // The console's own input: there even when standard input is a pipe.
    HANDLE input = INVALID_HANDLE_VALUE;
    bool console = false;
    bool modeChanged = false;
    DWORD original = 0;  // the input mode as found, given back at the end
    DWORD keys = 0;      // while the program runs: keys as records, not as text
};

Output output;
Keyboard keyboard;

bool IsConsole(HANDLE h, DWORD* mode) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode) != FALSE;
}

// Takes `count` records off the front of the console input: records that
// are no key press, looked at just before.
void DropRecords(DWORD count) {
    INPUT_RECORD records[kRecordsPerLook];
    DWORD read = 0;
    if (count > 0 && ReadConsoleInputW(keyboard.input, records, count, &read) == FALSE) {
        keyboard.console = false;
    }
}

// True when a key press waits in the console input. The records before the
// first key press are no key presses and are dropped, so that a wait on
// the input handle wakes for a key press, not for them; key presses are
// never dropped.
bool KeyPressWaiting() {
    while (keyboard.console) {
        INPUT_RECORD records[kRecordsPerLook];
        DWORD count = 0;
        if (PeekConsoleInputW(keyboard.input, records, kRecordsPerLook, &count) == FALSE) {
            keyboard.console = false;  // the console is gone: no key ever comes
            return false;
        }
        DWORD before = 0;
        while (before < count && !IsKeyPress(records[before])) {
            ++before;
        }
        DropRecords(before);
        if (before < count) {
            return true;
        }
        if (count < kRecordsPerLook) {
            return false;
        }
    }
    return false;
}

void SetInputMode(DWORD mode) {
    if (SetConsoleMode(keyboard.input, mode) != FALSE) {
        keyboard.modeChanged = mode != keyboard.original;
    }
}

void RestoreInputMode() {
    if (keyboard.console && keyboard.modeChanged) {
        SetInputMode(keyboard.original);
    }
}

// At the end: the input mode as found, and the keys typed but not taken
// discarded, so that none reaches the shell (an Enter among them would
// run a command).
void GiveBackKeyboard() {
    RestoreInputMode();
    if (keyboard.console) {
        FlushConsoleInputBuffer(keyboard.input);
    }
}

void RestoreCodePage() {
    if (output.originalCodePage != 0) {
        SetConsoleOutputCP(output.originalCodePage);
        output.originalCodePage = 0;
    }
}

// Writes all bytes to `handle`, unchanged, as far as it takes them.
void WriteAll(HANDLE handle, const char* bytes, std::size_t count) {
    while (count > 0) {
        const DWORD chunk = count > kWriteChunk ? kWriteChunk : static_cast<DWORD>(count);
        DWORD written = 0;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            WriteFile(handle, bytes, chunk, &written, nullptr) == FALSE || written == 0) {
            return;  // nowhere to write to; nothing else to tell it to
        }
        bytes += written;
        count -= written;
    }
}

// A navigation, editing or function key, or a key of the keypad: a key
// press although it yields no character.
bool CountsWithoutCharacter(WORD key) {
    return (key >= VK_PRIOR && key <= VK_DOWN) ||         // Page Up/Down, End, Home, arrows
           key == VK_INSERT || key == VK_DELETE ||         //
           key == VK_CLEAR ||                              // keypad 5 without Num Lock
           (key >= VK_NUMPAD0 && key <= VK_DIVIDE) ||      // keypad digits and operators
           (key >= VK_F1 && key <= VK_F12);
}

}  // namespace

// The lock keys, Pause, Print Screen, the Windows keys and the modifiers
// alone yield no character and are none of those keys.
bool IsKeyPress(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || record.Event.KeyEvent.bKeyDown == FALSE) {
        return false;
    }
    return record.Event.KeyEvent.uChar.UnicodeChar != 0 ||
           CountsWithoutCharacter(record.Event.KeyEvent.wVirtualKeyCode);
}

int KeyCode(const KEY_EVENT_RECORD& key) {
    if (key.uChar.UnicodeChar != 0) {
        return key.uChar.UnicodeChar;  // Esc is 27, Ctrl+C during a key read 3
    }
    return kNonCharacterKey + key.wVirtualKeyCode;
}

// A console whose earlier program asked for keys as terminal sequences
// would hand over an arrow as Esc, '[' and 'A': keys come as records with
// their key codes while the program runs.
DWORD RunMode(DWORD found) { return found & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT); }

// While a key is read, Ctrl+C is an ordinary key (3): the console's own
// handling of it is off for the read and on again after it.
DWORD KeyReadMode(DWORD runMode) { return runMode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT); }

namespace platform {

// Standard handles that are missing stay missing: what the program opens
// gets a handle of its own and never becomes standard output.
void OpenClosedStandardDescriptors() {}

// Once, before the first byte: binary mode (no '\n' to CR LF of the C
// library on top of ours) and, on a console, code page 866 so that the
// letters show as they are meant; the console gets its own page back at
// the end.
bool PrepareOutput() {
    if (output.prepared) {
        return output.console;
    }
    output.prepared = true;
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    output.handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    output.console = IsConsole(output.handle, &mode);
    if (output.console) {
        const UINT page = GetConsoleOutputCP();
        if (page != 0 && page != kCp866 && SetConsoleOutputCP(kCp866) != FALSE) {
            output.originalCodePage = page;
            std::atexit(RestoreCodePage);
        }
    }
    return output.console;
}

std::string OutputText(std::string_view cp866) { return std::string(cp866); }

void WriteOut(const char* bytes, std::size_t count) {
    PrepareOutput();
    WriteAll(output.handle, bytes, count);
}

void WriteErrorOut(const char* bytes, std::size_t count) {
    WriteAll(GetStdHandle(STD_ERROR_HANDLE), bytes, count);
}

void RestoreConsole() {
    RestoreCodePage();
    GiveBackKeyboard();
}

}  // namespace platform

std::vector<std::filesystem::path> Arguments(int argc, char** argv) {
    std::vector<std::filesystem::path> arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.emplace_back(std::wstring(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

// No handler: Ctrl+C ends the process by the console's default handling,
// and the log holds what was written out at the last wait.
void CatchEndingSignals(CleanUp, int) {}

void TakeKeyboard() {
    if (keyboard.taken) {
        return;
    }
    keyboard.taken = true;
    keyboard.input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    keyboard.console = IsConsole(keyboard.input, &keyboard.original);
    if (!keyboard.console) {
        return;
    }
    keyboard.keys = RunMode(keyboard.original);
    if (keyboard.keys != keyboard.original) {
        SetInputMode(keyboard.keys);
    }
    std::atexit(GiveBackKeyboard);
}

bool KeyWaiting() { return KeyPressWaiting(); }

bool KeyWaitingWithin(int ms) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
    while (keyboard.console) {
        if (KeyPressWaiting()) {
            return true;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return false;
        }
        // The input handle is signalled while records wait in the input.
        const DWORD waited = WaitForSingleObject(keyboard.input, static_cast<DWORD>(deadline - now));
        if (waited == WAIT_TIMEOUT) {
            return false;
        }
        if (waited != WAIT_OBJECT_0) {
            keyboard.console = false;
            break;
        }
        DWORD count = 0;
        if (GetNumberOfConsoleInputEvents(keyboard.input, &count) != FALSE && count == 0) {
            Sleep(kEmptySignalPauseMs);
        }
    }
    const ULONGLONG now = GetTickCount64();
    if (now < deadline) {
        Sleep(static_cast<DWORD>(deadline - now));
    }
    return false;
}

int ReadKey() {
    if (!keyboard.console) {
        return -1;
    }
    SetInputMode(KeyReadMode(keyboard.keys));
    int key = -1;
    while (key < 0) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (ReadConsoleInputW(keyboard.input, &record, 1, &read) == FALSE) {
            keyboard.console = false;
            break;
        }
        if (read == 1 && IsKeyPress(record)) {
            key = KeyCode(record.Event.KeyEvent);
        }
    }
    SetInputMode(keyboard.keys);
    return key;
}

}  // namespace quendal::console
