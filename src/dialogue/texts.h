// The dialogue's texts that carry values, formatted from the table of
// messages (FormatText, dialogue/text_format.h, fills in any of them).
#pragma once

#include <cstdint>
#include <string>

#include "dialogue/text_format.h"
#include "protocol/protocol.h"

namespace quendal {

// The rule and the three lines of the panel's device information.
std::string DeviceInfoText(const DeviceInfo& info);

// The error line for a loader answer that stops the update (anything but
// Accepted and Repeat).
std::string AnswerErrorText(std::uint8_t answer);

}  // namespace quendal
