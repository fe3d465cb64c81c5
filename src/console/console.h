// The technician's console: CP866 messages out, the port number in,
// single key presses, and the command line with the files named on it.
//
// Output is written byte for byte in CP866 with CR LF line ends; on a
// terminal at once, otherwise in blocks of 512 bytes, and whatever is
// pending is written out by Flush, which the dialogue calls before each
// wait: for the port number, the greeting, the DeviceInfo, each page's
// answer, the closing frame to leave, and a key. On Linux the text goes
// out in the codeset the locale names (LC_ALL, else LC_CTYPE, else LANG;
// console/codeset_linux.h), converted by the C library, on a terminal, a
// pipe or a file alike, and in UTF-8 when none names one (unset, "C",
// "POSIX") or the C library knows no codeset of that name, so that it can
// be read; on Windows it stays CP866, the console's code page. On a Linux
// terminal the last line is ended at the end (the normal end and an ending
// signal alike), so that the shell's prompt begins a line of its own; a
// file or a pipe gets the texts' bytes and nothing more.
//
// Key presses come from the console itself (the controlling terminal on
// Linux), even when standard input is a pipe. A key that yields a
// character, or a navigation, editing or function key, is one key press;
// Esc is 27. Keys pressed earlier are kept for the next wait. With no
// console, a wait for a key ends at once and no key is ever waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quendal::console {

// Done first of all: any of standard input, output and error that is
// closed is opened on the null device, so that no file the program opens
// later takes its place; then the output mode is chosen (at once on a
// console, in blocks otherwise).
void OpenStandardStreams();

// The command-line arguments after the program's name, as the system
// holds them: on Windows from the wide command line, so that a file name
// in any alphabet stays whole.
std::vector<std::filesystem::path> Arguments(int argc, char** argv);

// A file named on the command line, read as the system holds it: opened by
// its own name (on Windows the wide one), and read only when it is a
// regular file. A FIFO, a device, a pipe or a directory is never read: it
// could block the program for ever, or hand over bytes without end.
enum class FileStatus {
    Ok,
    CannotOpen,  // absent, or the system refused to open it
    NotRegular,  // a directory, a FIFO, a device, a pipe, a socket
    ReadError,   // opened, but not read to its end
    Changed,     // its size changed while it was read
};

struct NamedFile {
    FileStatus status = FileStatus::CannotOpen;
    // Ok: the first `limit` bytes of the file (all of it, when shorter).
    // Otherwise empty.
    std::vector<std::uint8_t> bytes;
    // The file's size when it was opened; 0 unless it opened as a regular
    // file.
    std::uintmax_t size = 0;
    // The system's reason as an errno value, for a tool's message; 0 when
    // the system gave none (NotRegular, Changed).
    int error = 0;
};

// Reads at most `limit` bytes of the file at `path`. The read is refused
// as Changed when the file grew or shrank between its opening and the end
// of the read, so that a file being written is never taken for a whole one.
NamedFile ReadNamedFile(const std::filesystem::path& path, std::size_t limit);

// Writes CP866 text; each '\n' goes out as CR LF.
void Write(std::string_view cp866);
// Writes out what is pending, and the log's records (console/log.h): done
// before each wait, for the panel or the technician.
void Flush();

// Reads one decimal number from standard input: leading white space (empty
// lines too) is skipped, an optional sign and the digits are taken, and
// reading stops at the first other character, which stays unread. Empty
// when there is no number or it does not fit an int.
std::optional<int> ReadNumber();

// From here on keys are taken without echo and kept for the next wait;
// Ctrl+S and Ctrl+Q are keys, not output flow control. On Linux the
// terminal gets its own settings back on every way out: the end of the
// process, an ending signal, a stop (Ctrl+Z; key mode is taken again when
// the program continues). When the console is given back at the end, keys
// typed but not taken are discarded, so that none reaches the shell (on
// Linux at an ending signal too; not at a stop).
void TakeKeyboard();
// True when a key press is waiting.
bool KeyWaiting();
// Waits up to `ms` milliseconds for a key press to be waiting (at once
// when one is); true when one is. Sleeps the whole time when there is no
// console.
bool KeyWaitingWithin(int ms);
// Waits for one key press and returns its character code (27 for Esc,
// another non-27 code for a key that yields no character). Returns -1 at
// once when there is no console.
int ReadKey();

// Flushes the output, gives the console back its settings and ends the
// process with `status`.
[[noreturn]] void Exit(int status);

// The number reader over any character source; `next` returns the next
// character or a negative value at the end, `unread` puts one back.
template <class Next, class Unread>
std::optional<int> ParseNumber(Next next, Unread unread) {
    int c = next();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        c = next();
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    if (c < '0' || c > '9') {
        if (c >= 0) {
            unread(c);
        }
        return std::nullopt;
    }
    // Digits past the range of an int are still consumed, then refused.
    constexpr long long kLimit = 2147483648LL;  // |INT_MIN|
    long long value = 0;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
        if (!overflow) {
            value = value * 10 + (c - '0');
            overflow = value > kLimit;
        }
        c = next();
    }
    if (c >= 0) {
        unread(c);
    }
    if (overflow || (!negative && value == kLimit)) {
        return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace quendal::console
