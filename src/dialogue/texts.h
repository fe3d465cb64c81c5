// The dialogue's texts that carry values, formatted from the table of
// messages.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace quendal {

// A text of the table with its values filled in (printf conversions).
[[gnu::format(printf, 1, 2)]] std::string FormatText(const char* format, ...);

// The rule and the three lines of the panel's device information.
std::string DeviceInfoText(const DeviceInfo& info);

// The error line for a loader answer that stops the update (anything but
// Accepted and Repeat).
std::string AnswerErrorText(std::uint8_t answer);

}  // namespace quendal
