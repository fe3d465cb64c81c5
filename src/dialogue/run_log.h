// The log of a run (QUENDAL_LOG), as the dialogue keeps it: the texts
// shown, the port and its device, every byte on the line, the purges, the
// repeats, the time-outs and the outcome. Without a log, only the texts
// are shown.
#pragma once

#include <string_view>

#include "port/com_port.h"

namespace quendal::run_log {

// Opens the log and writes its first record: the program's version and
// the date. A log that cannot be opened is said once on standard error;
// the update goes on without it.
void Start();

// Shows a text of the table (CP866) on the console, and logs it.
void Show(std::string_view cp866);

// Logs the port chosen and its device; from here on, when there is a
// log, every Read, Write and Purge of `port` goes into it.
void TracePort(ComPort& port, const char* portName);

// The line of `portName` went away during the wait for the greeting, and
// the port was closed; and the port was opened again.
void PortGone(const char* portName);
void PortOpenedAgain(const char* portName);

// The loader asked for `page` again.
void Repeat(unsigned page);

// How the run ends (a text of the table) and its exit status.
void Outcome(std::string_view cp866, int status);

}  // namespace quendal::run_log
