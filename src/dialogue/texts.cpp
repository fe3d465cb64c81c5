#include "dialogue/texts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "dialogue/messages.h"

namespace quendal {
std::string FormatText(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) {
        return {};
    }
    return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

std::string DeviceInfoText(const DeviceInfo& info) {
    std::string text(messages::kInfoRule.view());
    text += FormatText(messages::kSerialNumber.c_str(), static_cast<int>(info.SerialNumber()));
    text += FormatText(messages::kReleaseDate.c_str(), static_cast<int>(info.DateFirst()),
                   static_cast<int>(info.DateSecond()), static_cast<int>(info.DateThird()));
    text += FormatText(messages::kSoftwareVersion.c_str(), info.VersionMajor(), info.VersionMinor());
    return text;
}

std::string AnswerErrorText(std::uint8_t answer) {
    switch (ResponseFrom(answer).value_or(Response::Accepted)) {
        case Response::TransferError:
            return std::string(messages::kTransferError.view());
        case Response::PageWriteError:
            return std::string(messages::kPageWriteError.view());
        default:
            break;
    }
    const std::string unknown = FormatText(messages::kUnknownAnswer.c_str(), unsigned{answer});
    return FormatText(messages::kOtherError.c_str(), unknown.c_str());
}

}  // namespace quendal
