// The log's buffer and records: the same on every system.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "console/console_platform.h"
#include "console/cp866.h"
#include "console/ending_text.h"
#include "console/log.h"
#include "console/log_platform.h"

namespace quendal::console {
namespace {

// Room for some hundred pages' records between two write-outs.
constexpr std::size_t kLogBufferSize = 256 * 1024;
// The stamp: milliseconds, right-aligned, two blanks, the process's id,
// two blanks.
constexpr int kStampDigits = 8;
constexpr std::size_t kStampSize = kStampDigits + 48;
constexpr const char* kLineEnd = "\r\n";
constexpr std::size_t kLineEndSize = 2;
// Room for the whole signal's record: the stamp, the text, the line end.
constexpr std::size_t kSignalRecordSize = kStampSize + PreparedEndingText::kRoom + kLineEndSize;

static_assert(std::atomic<std::size_t>::is_always_lock_free, "the signal handler reads the buffer's counts");

// `used` bytes are buffered, of which `written` are in the file already.
// A signal handler may come at any point: it writes out bytes from
// `written` to `used`, so `used` grows only once a record is whole, and at
// a write-out falls back to 0 before `written` does.
struct Log {
    bool open = false;
    char bytes[kLogBufferSize];
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> written{0};
    PreparedEndingText signalRecord;
    std::uint64_t pid = 0;
    LogStopped stopped = nullptr;
};

Log log;

// Digits of `value`, right-aligned in `width` (at least), into `to`;
// returns how many were put there. Async-signal-safe.
std::size_t PutNumber(char* to, std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t at = 0;
    for (int pad = n; pad < width; ++pad) {
        to[at++] = ' ';
    }
    while (n > 0) {
        to[at++] = digits[--n];
    }
    return at;
}

// The stamp of a record made now, into `to`; its size. Async-signal-safe.
std::size_t PutStamp(char* to) {
    std::size_t size = PutNumber(to, log_platform::Milliseconds(), kStampDigits);
    to[size++] = ' ';
    to[size++] = ' ';
    size += PutNumber(to + size, log.pid, 0);
    to[size++] = ' ';
    to[size++] = ' ';
    return size;
}

// Writes `count` bytes to the file; false, with `fault`, when the file
// took no more. Async-signal-safe.
bool WriteAll(const char* bytes, std::size_t count, LogFault& fault) {
    for (std::size_t at = 0; at < count;) {
        const std::size_t n = log_platform::Write(bytes + at, count - at, fault);
        if (n == 0) {
            return false;
        }
        at += n;
    }
    return true;
}

// Writes bytes `from` to `to` of the buffer; false, with `fault`, when the
// file took nothing more.
bool WriteRange(std::size_t from, std::size_t to, LogFault& fault) {
    while (from < to) {
        const std::size_t n = log_platform::Write(log.bytes + from, to - from, fault);
        if (n == 0) {
            return false;
        }
        from += n;
        log.written.store(from);
    }
    return true;
}

// The file takes nothing more: the run goes on without the log (nothing
// is written to a log no longer open, so this comes once), and the caller
// is told.
void Stop(LogFault fault) {
    log.open = false;
    if (log.stopped != nullptr) {
        log.stopped(fault);
    }
}

}  // namespace

LogStatus OpenLog(LogStopped stopped) {
    if (log.open) {
        return LogStatus::Open;
    }
    const LogStatus status = log_platform::Open();
    if (status != LogStatus::Open) {
        return status;
    }
    log.open = true;
    log.pid = log_platform::ProcessId();
    log.stopped = stopped;
    std::atexit(WriteOutLog);
    return status;
}

void SetLogSignalRecord(const EndingText& utf8) { log.signalRecord.Prepare(utf8); }

bool LogIsOpen() { return log.open; }

std::string LogPath() { return log_platform::Path(); }

void LogRecord(std::string_view utf8) {
    if (!log.open) {
        return;
    }
    char stamp[kStampSize];
    const std::size_t stampSize = PutStamp(stamp);
    const std::size_t size = stampSize + utf8.size() + kLineEndSize;
    if (log.used.load() + size > kLogBufferSize) {
        WriteOutLog();
        if (!log.open) {
            return;
        }
    }
    if (size > kLogBufferSize) {
        // Longer than the buffer: straight to the file.
        const std::string record = std::string(stamp, stampSize) + std::string(utf8) + kLineEnd;
        if (LogFault fault{}; !WriteAll(record.data(), record.size(), fault)) {
            Stop(fault);
        }
        return;
    }
    const std::size_t at = log.used.load();
    std::memcpy(log.bytes + at, stamp, stampSize);
    std::memcpy(log.bytes + at + stampSize, utf8.data(), utf8.size());
    std::memcpy(log.bytes + at + stampSize + utf8.size(), kLineEnd, kLineEndSize);
    log.used.store(at + size);
}

void WriteOutLog() {
    if (!log.open) {
        return;
    }
    LogFault fault{};
    const bool whole = WriteRange(log.written.load(), log.used.load(), fault);
    log.used.store(0);
    log.written.store(0);
    if (!whole) {
        Stop(fault);
    }
}

void WriteOutLogAtSignal(int sig) {
    if (!log.open) {
        return;
    }
    const std::size_t from = log.written.load();
    const std::size_t to = log.used.load();
    LogFault fault{};
    if (from < to && !WriteRange(from, to, fault)) {
        return;
    }
    char record[kSignalRecordSize];
    std::size_t size = PutStamp(record);
    const std::size_t text = log.signalRecord.Put(record + size, sig);
    if (text == 0) {
        return;
    }
    size += text;
    std::memcpy(record + size, kLineEnd, kLineEndSize);
    size += kLineEndSize;
    WriteAll(record, size, fault);
}

std::string UtcTimeNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm* utc = std::gmtime(&now);
    char text[32] = {};
    if (utc == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc) == 0) {
        return {};
    }
    return text;
}

void WriteError(std::string_view cp866) {
    const std::string bytes = platform::OutputText(ConsoleBytes(cp866));
    platform::WriteErrorOut(bytes.data(), bytes.size());
}

}  // namespace quendal::console
