// The log of a run (QUENDAL_LOG), as the dialogue keeps it: the texts
// shown, the port and its device, every byte on the line, the purges, the
// repeats, the time-outs and the outcome. Without a log, only the texts
// are shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"
#include "image/update_image.h"
#include "port/com_port.h"

namespace quendal::run_log {

// Opens the log and writes its first record: the program's version and
// the date. A log that cannot be opened is said once on standard error;
// the update goes on without it.
void Start();

// The run only asks the panel who it is (--identify).
void IdentifyOnly();

// Shows a text of the table (CP866) on the console, and logs it.
void Show(std::string_view cp866);

// Logs the port chosen and its device; from here on, when there is a
// log, every Read, Write and Purge of `port` goes into it.
void TracePort(ComPort& port, const char* portName);

// The line of `portName` went away during the wait for the greeting, and
// the port was closed; and the port was opened again.
void PortGone(const char* portName);
void PortOpenedAgain(const char* portName);

// At every open, opened or not: the device that the name led to (its
// name, what it resolves to where that differs, its numbers, its driver
// and its USB identity, as far as they were found).
void PortDevice(const quendal::PortDevice& device);

// A re-open in the wait for the greeting was refused, and why (the line
// shown at a first open that fails); the wait goes on.
void PortNotOpened(const char* portName, const OpenResult& result);

// The loader asked for `page` again.
void Repeat(unsigned page);

// The image file: its path as given (UTF-8), its size, the SHA-256 of the
// bytes read, and, when it was loaded (`loaded`), its kind and target version.
void Image(const std::string& pathUtf8, std::uintmax_t size, std::span<const std::uint8_t> bytes,
           const UpdateImage* loaded);

// The image file that was not read whole: its path as given (UTF-8) and
// why (the file's status and the system's reason).
void ImageNotRead(const std::string& pathUtf8, const console::NamedFile& file);

// The pages begin: from here on the outcome is preceded by the exchange's
// record (pages sent and accepted, repeats, the time since, the image's
// bytes accepted per second of it).
void TransferStarts();

// A page (or the closing frame, by its page number) is on its way; the
// panel accepted one. The outcome names the last accepted and, when the
// run stops with one on its way, that one.
void Sending(unsigned page);
void SendingClosingFrame(unsigned page);
void Accepted(unsigned page);
// The closing frame has left the port: nothing is on its way.
void ClosingFrameLeft();

// How the run ends (a text of the table) and its exit status, with the
// port and the pages when the run came so far.
void Outcome(std::string_view cp866, int status);

}  // namespace quendal::run_log
