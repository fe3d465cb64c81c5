// The console on Linux: standard output, and keys from the controlling
// terminal (/dev/tty) in non-canonical mode without echo.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console/console.h"
#include "console/console_platform.h"

namespace quendal::console {
namespace {

// The bytes of one escape sequence (an arrow, a function key) arrive
// together; a lone Esc has nothing behind it within this gap.
constexpr int kEscapeSequenceGapMs = 50;

constexpr int kEsc = 27;
// Keys that yield no character are reported above the byte range.
constexpr int kNonCharacterKey = 0x100;

struct Keyboard {
    int fd = -1;
    bool saved = false;
    termios original{};
    termios keys{};
};

Keyboard keyboard;

void RestoreTerminal() {
    if (keyboard.saved) {
        tcsetattr(keyboard.fd, TCSANOW, &keyboard.original);
    }
}

// Ends the process the way the signal would have, but with the terminal's
// own settings back.
extern "C" void OnEndingSignal(int sig) {
    RestoreTerminal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool WaitReadable(int timeoutMs) {
    for (;;) {
        pollfd p{keyboard.fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (p.revents & POLLIN);
    }
}

// One byte, waiting at most `timeoutMs` (-1: no limit); -1 when none.
int NextByte(int timeoutMs) {
    if (!WaitReadable(timeoutMs)) {
        return -1;
    }
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(keyboard.fd, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

// The rest of an escape sequence: CSI (ESC [ params final), SS3 (ESC O x),
// or a key pressed with Alt (ESC x).
int ReadEscapeSequence() {
    const int second = NextByte(kEscapeSequenceGapMs);
    if (second < 0) {
        return kEsc;
    }
    if (second == '[') {
        for (;;) {
            const int c = NextByte(kEscapeSequenceGapMs);
            if (c < 0 || (c >= 0x40 && c <= 0x7E)) {
                return kNonCharacterKey + (c < 0 ? 0 : c);
            }
        }
    }
    if (second == 'O') {
        const int c = NextByte(kEscapeSequenceGapMs);
        return kNonCharacterKey + (c < 0 ? 0 : c);
    }
    return kNonCharacterKey + second;
}

}  // namespace

namespace platform {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool OutputWantsUtf8() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

void WriteOut(const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere to write to; nothing else to tell it to
        }
    }
}

void RestoreKeyboard() { RestoreTerminal(); }

}  // namespace platform

void TakeKeyboard() {
    if (keyboard.fd >= 0) {
        return;
    }
    keyboard.fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keyboard.fd < 0) {
        return;
    }
    if (tcgetattr(keyboard.fd, &keyboard.original) != 0) {
        ::close(keyboard.fd);
        keyboard.fd = -1;
        return;
    }
    keyboard.keys = keyboard.original;
    keyboard.keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keyboard.keys.c_cc[VMIN] = 1;
    keyboard.keys.c_cc[VTIME] = 0;
    keyboard.saved = true;
    std::atexit(RestoreTerminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(sig, OnEndingSignal);
    }
    // TCSANOW keeps keys typed ahead: they wait for the next key read.
    tcsetattr(keyboard.fd, TCSANOW, &keyboard.keys);
}

bool KeyWaiting() { return keyboard.fd >= 0 && WaitReadable(0); }

bool KeyWaitingWithin(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (keyboard.fd >= 0 && WaitReadable(ms)) {
        return true;
    }
    // No terminal, or it hung up: the wait still lasts its time.
    std::this_thread::sleep_until(deadline);
    return false;
}

int ReadKey() {
    if (keyboard.fd < 0) {
        return -1;
    }
    // While a key is read, Ctrl+C is an ordinary key (3).
    termios reading = keyboard.keys;
    reading.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    tcsetattr(keyboard.fd, TCSANOW, &reading);
    int key = NextByte(-1);
    if (key == kEsc) {
        key = ReadEscapeSequence();
    } else if (key >= 0xC0) {
        // A character of several UTF-8 bytes is one key press.
        const int more = key >= 0xF0 ? 3 : key >= 0xE0 ? 2 : 1;
        for (int i = 0; i < more && NextByte(kEscapeSequenceGapMs) >= 0; ++i) {
        }
    }
    tcsetattr(keyboard.fd, TCSANOW, &keyboard.keys);
    return key;
}

}  // namespace quendal::console
