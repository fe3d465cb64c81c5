#include "dialogue/texts.h"

#include "dialogue/messages.h"

namespace quendal {

std::string DeviceInfoText(const DeviceInfo& info) {
    std::string text(messages::kInfoRule.view());
    text += FormatText(messages::kSerialNumber, static_cast<int>(info.SerialNumber()));
    text += FormatText(messages::kReleaseDate, static_cast<int>(info.DateFirst()), static_cast<int>(info.DateSecond()),
                       static_cast<int>(info.DateThird()));
    text += FormatText(messages::kSoftwareVersion, info.VersionMajor(), info.VersionMinor());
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
    const std::string unknown = FormatText(messages::kUnknownAnswer, unsigned{answer});
    return FormatText(messages::kOtherError, unknown.c_str());
}

}  // namespace quendal
