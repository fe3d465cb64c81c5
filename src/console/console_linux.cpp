// The console on Linux: standard output, and keys from the controlling
// terminal (/dev/tty) in non-canonical mode without echo.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "console/codeset_linux.h"
#include "console/console.h"
#include "console/console_platform.h"
#include "console/ending_signals_linux.h"

namespace quendal::console {
namespace {

// The bytes of one escape sequence (an arrow, a function key) arrive
// together; a lone Esc has nothing behind it within this gap.
constexpr int kEscapeSequenceGapMs = 50;

constexpr int kEsc = 27;
// Keys that yield no character are reported above the byte range.
constexpr int kNonCharacterKey = 0x100;

constexpr const char* kNullDevice = "/dev/null";
constexpr const char* kTerminal = "/dev/tty";

struct Keyboard {
    int fd = -1;
    bool hungUp = false;  // the terminal is gone: from then on, no terminal
    termios original{};
    termios keys{};     // between key reads: no echo, no line editing, no Ctrl+S
    termios reading{};  // during a key read: Ctrl+C and the like are keys too
    volatile std::sig_atomic_t inKeyRead = 0;
    // Bytes read from the terminal but not yet taken: the next key's.
    std::deque<int> pending;
};

Keyboard keyboard;

// Standard output is a terminal, and the last byte the program wrote there
// (or to standard error on a terminal) was not a line end: the texts end
// as the dialogue wrote them, and the shell's prompt would follow on the
// same line. Read in the handler of the ending signals too.
volatile std::sig_atomic_t outputIsTerminal = 0;
volatile std::sig_atomic_t lineOpen = 0;

void NoteWritten(const char* bytes, std::size_t count) {
    if (count > 0) {
        lineOpen = bytes[count - 1] != '\n';
    }
}

void WriteAll(int fd, const char* bytes, std::size_t count);

// On a terminal the program's last line is ended, so that the shell's
// prompt begins a line of its own; a pipe or a file keeps the bytes as
// they were. Async-signal-safe.
void EndOpenLine() {
    if (outputIsTerminal != 0 && lineOpen != 0) {
        constexpr char kLineEnd[] = "\r\n";
        WriteAll(STDOUT_FILENO, kLineEnd, sizeof kLineEnd - 1);
        lineOpen = 0;
    }
}

bool InForeground() { return keyboard.fd >= 0 && tcgetpgrp(keyboard.fd) == getpgrp(); }

// SIGTTOU is held back meanwhile, so that a program in the background is
// not stopped for giving the terminal back.
void SetModes(const termios& modes) {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    tcsetattr(keyboard.fd, TCSANOW, &modes);  // TCSANOW keeps keys typed ahead
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void RestoreTerminal() {
    if (keyboard.fd >= 0) {
        SetModes(keyboard.original);
    }
}

// The terminal's settings back, and the keys typed but not taken are
// discarded, so that none reaches the shell (an Enter among them would run
// a command). Only in the foreground: a job in the background would throw
// away the keys of the one in front. Async-signal-safe, for the ending
// signals, whose handler ends the last line itself (it may say why the
// run ended first).
void RestoreTerminalAndKeys() {
    RestoreTerminal();
    if (InForeground()) {
        tcflush(keyboard.fd, TCIFLUSH);
    }
}

// At the normal end of the process: the last line ended first (on a
// terminal), as the shell's prompt follows it; then the terminal back.
void GiveBackTerminal() {
    EndOpenLine();
    RestoreTerminalAndKeys();
}

// The mode of the moment, taken again after a stop. Not while another job
// has the terminal: that one is taken when the program is brought back.
void TakeModes() {
    if (InForeground()) {
        SetModes(keyboard.inKeyRead ? keyboard.reading : keyboard.keys);
    }
}

extern "C" void OnStop(int sig);

void Install(int sig, void (*handler)(int), int flags) {
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Ctrl+Z: the terminal is given back, the program stops the way it would
// have, and once it continues it takes key mode again. Keys typed before
// the stop are kept for the waits after it.
extern "C" void OnStop(int sig) {
    const int savedErrno = errno;
    RestoreTerminal();
    std::signal(sig, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    std::raise(sig);  // stops here; an orphaned process group does not stop
    Install(sig, OnStop, SA_RESTART);
    TakeModes();
    errno = savedErrno;
}

extern "C" void OnContinue(int) {
    const int savedErrno = errno;
    TakeModes();
    errno = savedErrno;
}

bool Usable() { return keyboard.fd >= 0 && !keyboard.hungUp; }

// Waits until the terminal has a byte to read, at most `timeoutMs` (-1: no
// limit). A terminal that hung up never has one again: it is marked gone.
bool WaitReadable(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Usable()) {
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{keyboard.fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            keyboard.hungUp = true;
            return false;
        }
        return ready > 0 && (p.revents & POLLIN) != 0;
    }
    return false;
}

// The next byte of the keyboard, waiting at most `timeoutMs` (-1: no
// limit); -1 when none comes.
int NextByte(int timeoutMs) {
    if (!keyboard.pending.empty()) {
        const int byte = keyboard.pending.front();
        keyboard.pending.pop_front();
        return byte;
    }
    while (WaitReadable(timeoutMs)) {
        unsigned char byte = 0;
        const ssize_t n = ::read(keyboard.fd, &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        keyboard.hungUp = true;  // end of file or an error: the terminal is gone
    }
    return -1;
}

// Bytes that belong to the next key, in the order they came.
void Unread(std::initializer_list<int> bytes) {
    for (auto it = bytes.end(); it != bytes.begin();) {
        --it;
        if (*it >= 0) {
            keyboard.pending.push_front(*it);
        }
    }
}

bool IsFinalByte(int c) { return c >= 0x40 && c <= 0x7E; }
bool IsParameterOrIntermediateByte(int c) { return c >= 0x20 && c <= 0x3F; }

// After "ESC [": parameters and intermediates up to the final byte; the
// Linux console's function keys are "ESC [ [" and a letter. Returns false
// when nothing of a sequence follows, so that the Esc stands alone.
bool ReadControlSequence() {
    int c = NextByte(kEscapeSequenceGapMs);
    if (c == '[') {
        NextByte(kEscapeSequenceGapMs);
        return true;
    }
    if (!IsFinalByte(c) && !IsParameterOrIntermediateByte(c)) {
        Unread({'[', c});
        return false;
    }
    while (!IsFinalByte(c)) {
        c = NextByte(kEscapeSequenceGapMs);
        if (c < 0) {
            return true;  // cut short: still one key
        }
        if (!IsFinalByte(c) && !IsParameterOrIntermediateByte(c)) {
            Unread({c});  // not part of it: the next key begins here
            return true;
        }
    }
    return true;
}

// After an Esc byte. A CSI sequence (ESC [ ... final) or an SS3 sequence
// (ESC O and one byte) is one key that yields no character. Esc followed
// by anything else is the Esc key, and what follows begins the next key:
// Esc Esc is two keys, and Esc with a letter (Alt and the letter) is Esc.
int ReadAfterEsc() {
    const int second = NextByte(kEscapeSequenceGapMs);
    if (second == '[' && ReadControlSequence()) {
        return kNonCharacterKey;
    }
    if (second == 'O') {
        const int third = NextByte(kEscapeSequenceGapMs);
        if (third > 0x20 && third <= 0x7E) {
            return kNonCharacterKey + third;
        }
        Unread({'O', third});
        return kEsc;
    }
    if (second != '[') {
        Unread({second});
    }
    return kEsc;
}

// A character of several UTF-8 bytes is one key press.
void SkipContinuationBytes(int lead) {
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    for (int i = 0; i < more; ++i) {
        const int c = NextByte(kEscapeSequenceGapMs);
        if (c < 0) {
            return;
        }
        if ((c & 0xC0) != 0x80) {
            Unread({c});
            return;
        }
    }
}

// Writes all bytes to `fd`, unchanged, as far as it takes them.
void WriteAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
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

}  // namespace

namespace platform {

void OpenClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one: those below it are open.
        const int opened = ::open(kNullDevice, O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
}

bool PrepareOutput() {
    outputIsTerminal = isatty(STDOUT_FILENO) == 1 ? 1 : 0;
    return outputIsTerminal != 0;
}

std::string OutputText(std::string_view cp866) {
    static const OutputCodeset codeset =
        OutputCodeset::Named(LocaleCodeset(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")));
    return codeset.From(cp866);
}

void WriteOut(const char* bytes, std::size_t count) {
    WriteAll(STDOUT_FILENO, bytes, count);
    if (outputIsTerminal != 0) {
        NoteWritten(bytes, count);
    }
}

void WriteErrorOut(const char* bytes, std::size_t count) {
    WriteAll(STDERR_FILENO, bytes, count);
    if (isatty(STDERR_FILENO) == 1) {
        NoteWritten(bytes, count);
    }
}

void RestoreConsole() { GiveBackTerminal(); }

}  // namespace platform

std::vector<std::filesystem::path> Arguments(int argc, char** argv) {
    std::vector<std::filesystem::path> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

void GiveBackTerminalAtEndingSignal() { RestoreTerminalAndKeys(); }

void EndOpenLineAtEndingSignal() { EndOpenLine(); }

void TakeKeyboard() {
    if (keyboard.fd >= 0) {
        return;
    }
    const int fd = ::open(kTerminal, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (tcgetattr(fd, &keyboard.original) != 0) {
        ::close(fd);
        return;
    }
    keyboard.keys = keyboard.original;
    keyboard.keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // No output flow control: Ctrl+S would stop the console output, and
    // with it the whole transfer; Ctrl+S and Ctrl+Q are keys like others.
    keyboard.keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
    keyboard.keys.c_cc[VMIN] = 1;
    keyboard.keys.c_cc[VTIME] = 0;
    keyboard.reading = keyboard.keys;
    keyboard.reading.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    keyboard.fd = fd;
    std::atexit(GiveBackTerminal);
    Install(SIGTSTP, OnStop, SA_RESTART);
    Install(SIGCONT, OnContinue, SA_RESTART);
    TakeModes();
}

bool KeyWaiting() { return !keyboard.pending.empty() || WaitReadable(0); }

bool KeyWaitingWithin(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!keyboard.pending.empty() || WaitReadable(ms)) {
        return true;
    }
    // No terminal, or it hung up: the wait still lasts its time.
    std::this_thread::sleep_until(deadline);
    return false;
}

int ReadKey() {
    if (!Usable() && keyboard.pending.empty()) {
        return -1;
    }
    // While a key is read, Ctrl+C is an ordinary key (3).
    keyboard.inKeyRead = 1;
    TakeModes();
    int key = NextByte(-1);
    if (key == kEsc) {
        key = ReadAfterEsc();
    } else if (key >= 0xC0) {
        SkipContinuationBytes(key);
    }
    keyboard.inKeyRead = 0;
    TakeModes();
    return key;
}

}  // namespace quendal::console
