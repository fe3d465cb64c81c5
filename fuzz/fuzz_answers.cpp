// What the loader sends back: a DeviceInfo and page answers. Every answer
// that is not Accepted or Repeat gets an error line; the device
// information always formats into its four lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "dialogue/texts.h"
#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quendal;
    if (size >= DeviceInfo::kSize) {
        DeviceInfo info;
        std::copy_n(data, DeviceInfo::kSize, info.bytes.begin());
        const std::string text = DeviceInfoText(info);
        if (std::count(text.begin(), text.end(), '\n') != 5) {
            std::abort();
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        const auto response = ResponseFrom(data[i]);
        if (response && static_cast<std::uint8_t>(*response) != data[i]) {
            std::abort();
        }
        if (response == Response::Accepted || response == Response::Repeat) {
            continue;
        }
        const std::string line = AnswerErrorText(data[i]);
        if (line.empty() || line.back() != '\n') {
            std::abort();
        }
    }
    return 0;
}
