#include "protocol/protocol.h"

#include <algorithm>

namespace quendal {

std::optional<Response> ResponseFrom(std::uint8_t byte) {
    switch (static_cast<Response>(byte)) {
        case Response::Accepted:
        case Response::Repeat:
        case Response::TransferError:
        case Response::PageWriteError:
            return static_cast<Response>(byte);
    }
    return std::nullopt;
}

void CheckRegister::Feed(std::uint8_t byte) {
    // The byte lands in the low 8 bits, which are zero here. Each shift
    // moves a bit out to bit 24; when it is set the polynomial, shifted
    // left by 8, is XORed in. Bit 24 and above are dropped afterwards.
    r_ |= byte;
    for (int bit = 0; bit < 8; ++bit) {
        r_ <<= 1;
        if (r_ & 0x1000000u) {
            r_ ^= 0x800500u;
        }
        r_ &= 0xFFFFFFu;
    }
    r_ &= 0xFFFF00u;
}

void CheckRegister::Feed(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        Feed(b);
    }
}

std::uint16_t CheckOver(std::span<const std::uint8_t> message) {
    CheckRegister reg;
    reg.Feed(message);
    reg.Feed(0);
    reg.Feed(0);
    return reg.Value();
}

std::uint16_t FrameCheck(unsigned pageNumber, std::span<const std::uint8_t, kPageSize> data) {
    CheckRegister reg;
    reg.Feed(EncodePageNumber(pageNumber));
    reg.Feed(data);
    reg.Feed(0);
    reg.Feed(0);
    return reg.Value();
}

PageFrame MakePageFrame(unsigned pageNumber, std::span<const std::uint8_t, kPageSize> data) {
    PageFrame frame{};
    std::copy(data.begin(), data.end(), frame.begin());
    const std::uint16_t check = FrameCheck(pageNumber, data);
    frame[kPageSize] = static_cast<std::uint8_t>(check >> 8);
    frame[kPageSize + 1] = static_cast<std::uint8_t>(check & 0xFF);
    return frame;
}

PageFrame MakeClosingFrame(unsigned pageNumber) {
    std::array<std::uint8_t, kPageSize> data;
    data.fill(0xFF);
    return MakePageFrame(pageNumber, data);
}

bool FrameCheckMatches(unsigned pageNumber, const PageFrame& frame) {
    const std::uint16_t check =
        FrameCheck(pageNumber, std::span<const std::uint8_t, kPageSize>(frame.data(), kPageSize));
    return frame[kPageSize] == (check >> 8) && frame[kPageSize + 1] == (check & 0xFF);
}

}  // namespace quendal
