// What log_common.cpp needs of the operating system for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/log.h"

namespace quendal::console::log_platform {

// Opens the file that QUENDAL_LOG names, with the checks of LogStatus.
LogStatus Open();
// Writes bytes to the open log; the count written, 0 when nothing could
// be, and then `fault` says why. Async-signal-safe on Linux.
std::size_t Write(const char* bytes, std::size_t count, LogFault& fault);
// The path QUENDAL_LOG names, in UTF-8; empty when it is unset.
std::string Path();
// The id of the running process.
std::uint64_t ProcessId();
// Milliseconds since Open, on a monotonic clock. Async-signal-safe on
// Linux.
std::uint64_t Milliseconds();

}  // namespace quendal::console::log_platform

namespace quendal::console {

// At an ending signal (console/ending.h): what is buffered, and the
// signal's record, go to the file. Async-signal-safe; nothing when no log
// is open.
void WriteOutLogAtSignal(int sig);

}  // namespace quendal::console
