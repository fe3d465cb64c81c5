// The dialogue's texts that carry values, formatted from the table of
// messages (FormatText, dialogue/text_format.h, fills in any of them).
#pragma once

#include <cstdint>
#include <string>

#include "dialogue/text_format.h"
#include "port/com_port.h"
#include "port/port_list.h"
#include "protocol/protocol.h"

namespace quendal {

// The line that follows kPortUnavailable: why the port did not open.
std::string OpenFaultText(const OpenResult& result);

// The rule and the three lines of the panel's device information.
std::string DeviceInfoText(const DeviceInfo& info);

// The error line for a loader answer that stops the update (anything but
// Accepted and Repeat).
std::string AnswerErrorText(std::uint8_t answer);

// The console window's title after `accepted` of `pages` pages: the share
// is rounded, and 100% only once every page was accepted.
std::string ProgressTitle(unsigned accepted, unsigned pages);

// What --ports shows of the list. Names and paths come in UTF-8 and are
// shown in CP866 ('?' for a character that it lacks).
std::string PortListText(const PortList& list);

}  // namespace quendal
