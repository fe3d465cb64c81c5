// The log of a run: when the environment variable QUENDAL_LOG names a
// file, records are appended to it, each stamped with the milliseconds
// since the log was opened (a monotonic clock), in UTF-8 with CR LF line
// ends (on Windows a new log begins with a byte-order mark, for Notepad).
//
// The file is opened only when it is a regular file of the user running
// the program with no other name: never through a symbolic link (or, on
// Windows, any reparse point), never another user's file, never a hard
// link, so that nothing planted in a shared folder such as /tmp is ever
// written into, by root neither.
//
// The path is walked part by part: a symbolic link on the way is followed
// only when root or the user owns it (on Windows: a reparse point only
// when the user or an administrator does), so that another user's link in
// a shared folder never leads the log into a folder of their choosing.
//
// Every record carries the process's id after its stamp, so that two runs
// sharing one file are told apart. A write that fails (the file-size
// limit, a full disk, an error of the device) stops the log for the rest
// of the run; the caller is told once, and the run goes on.
//
// Records go into a buffer of fixed size, written out before every wait
// (Flush), when asked (WriteOutLog), when it is full, at the end of the
// process, and on Linux in the handler of the ending signals (with a
// record of the signal). Writing it is never a wait of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/ending.h"

namespace quendal::console {

enum class LogStatus : std::uint8_t {
    Off,             // QUENDAL_LOG unset or empty
    Open,
    CannotOpen,      // the file cannot be created or opened
    NotRegularFile,  // a link, a folder, a device
    NotOwned,        // another user's file
    OtherNames,      // the file has other names (hard links)
    ForeignLink,     // a link on the way belongs to another user
};

// Why the log stopped taking records.
enum class LogFault : std::uint8_t {
    TooLarge,  // the file-size limit
    DiskFull,  // no room left on the disk (or the user's quota)
    Failed,    // any other error of the write
};
using LogStopped = void (*)(LogFault fault);

// Opens the file that QUENDAL_LOG names. `stopped` is called once,
// outside any signal handler, when a write fails and the log stops.
LogStatus OpenLog(LogStopped stopped);

// The record written when an ending signal ends the process (UTF-8, made
// ready now: console/ending.h); replaces the one given before. None until
// one is given.
void SetLogSignalRecord(const EndingText& utf8);
bool LogIsOpen();

// The path that QUENDAL_LOG names, in UTF-8 and as given (outside text:
// show it through VisibleUtf8).
std::string LogPath();

// Appends one record: the stamp, two blanks, `utf8`, the line end.
void LogRecord(std::string_view utf8);

// Writes the records buffered so far to the file.
void WriteOutLog();

// Now, as "2026-12-22 07:15:03 UTC".
std::string UtcTimeNow();

// Writes CP866 text to standard error, as Write does to standard output
// (each '\n' as CR LF; on a Linux terminal in the terminal's codeset).
void WriteError(std::string_view cp866);

}  // namespace quendal::console
