/*
 * Sorts the loader's answer bytes and builds and checks page frames. The frame functions all get
 * their check from one table, made at compile time from CheckRegister, so sender and receiver
 * agree on it. The page number enters the check but not the frame, so both ends must already hold
 * the same number.
 */
#include "protocol/protocol.h"

#include <algorithm>

namespace quendal {

std::optional<Response> ResponseFrom(std::uint8_t byte) {
    // The enum's fixed underlying type makes this cast valid for every byte; values without a case
    // fall through to the empty result.
    switch (static_cast<Response>(byte)) {
        case Response::Accepted:
        case Response::Repeat:
        case Response::TransferError:
        case Response::PageWriteError:
            return static_cast<Response>(byte);
    }
    return std::nullopt;
}

namespace {

// The check of each one-byte message, from the register form. With it the
// check of a longer message takes one step a byte instead of eight.
constexpr std::array<std::uint16_t, 256> kCheckTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < table.size(); ++byte) {
        CheckRegister reg;
        reg.Feed(static_cast<std::uint8_t>(byte));
        // The two zero bytes push the byte through the register: 1 gives 0x8005.
        reg.Feed(0);
        reg.Feed(0);
        table[byte] = reg.Value();
    }
    return table;
}();

constexpr std::uint16_t Continue(std::uint16_t check, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // The index stays below 256 because check has 16 bits; the cast drops what the shift moves
        // above them.
        check = static_cast<std::uint16_t>((check << 8) ^ kCheckTable[(check >> 8) ^ b]);
    }
    return check;
}

}  // namespace

std::uint16_t CheckOver(std::span<const std::uint8_t> message) { return Continue(0, message); }

std::uint16_t FrameCheck(unsigned pageNumber, std::span<const std::uint8_t, kPageSize> data) {
    // The first result seeds the second, as if number and data were one message.
    return Continue(Continue(0, EncodePageNumber(pageNumber)), data);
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
    data.fill(kClosingByte);
    return MakePageFrame(pageNumber, data);
}

// An ordinary page filled with 0xFF passes too.
bool HoldsClosingData(const PageFrame& frame) {
    return std::all_of(frame.begin(), frame.begin() + kPageSize, [](std::uint8_t b) { return b == kClosingByte; });
}

bool FrameCheckMatches(unsigned pageNumber, const PageFrame& frame) {
    const std::uint16_t check =
        FrameCheck(pageNumber, std::span<const std::uint8_t, kPageSize>(frame.data(), kPageSize));
    return frame[kPageSize] == (check >> 8) && frame[kPageSize + 1] == (check & 0xFF);
}

}  // namespace quendal
