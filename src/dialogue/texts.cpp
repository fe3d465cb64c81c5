#include "dialogue/texts.h"

#include <cstdio>

#include "dialogue/messages.h"

namespace quendal {
namespace {

template <class... Args>
std::string Format(const char* format, Args... args) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, format, args...);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length) : sizeof text - 1)
                      : std::string();
}

}  // namespace

std::string DeviceInfoText(const DeviceInfo& info) {
    std::string text(messages::kInfoRule.view());
    text += Format(messages::kSerialNumber.c_str(), static_cast<int>(info.SerialNumber()));
    text += Format(messages::kReleaseDate.c_str(), static_cast<int>(info.DateFirst()),
                   static_cast<int>(info.DateSecond()), static_cast<int>(info.DateThird()));
    text += Format(messages::kSoftwareVersion.c_str(), info.VersionMajor(), info.VersionMinor());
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
    const std::string unknown = Format(messages::kUnknownAnswer.c_str(), unsigned{answer});
    return Format(messages::kOtherError.c_str(), unknown.c_str());
}

}  // namespace quendal
