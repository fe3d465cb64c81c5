// Messages exchanged with the panel's loader and the check that guards
// every page frame.
//
// There is no framing on the line: each side knows from the point in the
// exchange how many bytes come next.
//
//   loader  -> program  LoaderGreeting  7 bytes, sent after power-on
//   program -> loader   InfoRequest     1 byte, 0x02
//   loader  -> program  DeviceInfo      9 bytes
//   for each page:
//   program -> loader   PageNumber      2 bytes, high byte first
//   program -> loader   PageFrame       256 data bytes + FrameCheck (high first)
//   loader  -> program  Response        1 byte
//   after the last page:
//   program -> loader   PageNumber, ClosingFrame (256 bytes 0xFF + check)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/fixed_values.h"

namespace quendal {

struct LoaderGreeting {
    static constexpr std::size_t kSize = 7;
    // Byte 6 is 1 when a loader answers; bytes 0-5 are not examined, and a
    // loader sends them 0.
    static constexpr std::size_t kPresenceByte = 6;
    std::array<std::uint8_t, kSize> bytes{};

    bool LoaderPresent() const { return bytes[kPresenceByte] == 1; }
};

// The greeting a loader sends, or one that says no loader answers.
inline constexpr LoaderGreeting MakeGreeting(bool loaderPresent) {
    LoaderGreeting greeting;
    greeting.bytes[LoaderGreeting::kPresenceByte] = loaderPresent ? 1 : 0;
    return greeting;
}

inline constexpr std::uint8_t kInfoRequest = 0x02;

struct DeviceInfo {
    static constexpr std::size_t kSize = 9;
    // Where each field stands; bytes 5 and 6 are not examined.
    static constexpr std::size_t kSerialLow = 0;
    static constexpr std::size_t kSerialHigh = 1;
    static constexpr std::size_t kDateThirdByte = 2;
    static constexpr std::size_t kDateSecondByte = 3;
    static constexpr std::size_t kDateFirstByte = 4;
    static constexpr std::size_t kVersionMajorByte = 7;
    static constexpr std::size_t kVersionMinorByte = 8;
    std::array<std::uint8_t, kSize> bytes{};

    // What a loader reports, field by field.
    struct Fields {
        std::uint16_t serial = 0;
        std::uint8_t dateFirst = 0;
        std::uint8_t dateSecond = 0;
        std::uint8_t dateThird = 0;
        std::uint8_t versionMajor = 0;
        std::uint8_t versionMinor = 0;
    };

    unsigned SerialNumber() const { return bytes[kSerialLow] | (unsigned{bytes[kSerialHigh]} << 8); }
    // The release date as shown: first, second and third field.
    unsigned DateFirst() const { return bytes[kDateFirstByte]; }
    unsigned DateSecond() const { return bytes[kDateSecondByte]; }
    unsigned DateThird() const { return bytes[kDateThirdByte]; }
    unsigned VersionMajor() const { return bytes[kVersionMajorByte]; }
    unsigned VersionMinor() const { return bytes[kVersionMinorByte]; }
};

// The DeviceInfo a loader sends for these fields (the bytes not examined
// are 0).
inline constexpr DeviceInfo MakeDeviceInfo(const DeviceInfo::Fields& fields) {
    DeviceInfo info;
    info.bytes[DeviceInfo::kSerialLow] = static_cast<std::uint8_t>(fields.serial & 0xFF);
    info.bytes[DeviceInfo::kSerialHigh] = static_cast<std::uint8_t>(fields.serial >> 8);
    info.bytes[DeviceInfo::kDateFirstByte] = fields.dateFirst;
    info.bytes[DeviceInfo::kDateSecondByte] = fields.dateSecond;
    info.bytes[DeviceInfo::kDateThirdByte] = fields.dateThird;
    info.bytes[DeviceInfo::kVersionMajorByte] = fields.versionMajor;
    info.bytes[DeviceInfo::kVersionMinorByte] = fields.versionMinor;
    return info;
}

// The loader's one-byte answer to a PageFrame. Any other value is not a
// defined answer and stops the update.
enum class Response : std::uint8_t {
    Accepted = 0x06,
    Repeat = 0x01,
    TransferError = 0x15,
    PageWriteError = 0x16,
};

// The defined answer a byte carries; empty for any other value.
std::optional<Response> ResponseFrom(std::uint8_t byte);

inline constexpr std::size_t kPageNumberSize = 2;
using PageNumber = std::array<std::uint8_t, kPageNumberSize>;

inline constexpr PageNumber EncodePageNumber(unsigned page) {
    return {static_cast<std::uint8_t>((page >> 8) & 0xFF), static_cast<std::uint8_t>(page & 0xFF)};
}

inline constexpr unsigned DecodePageNumber(const PageNumber& number) {
    return (unsigned{number[0]} << 8) | number[1];
}

inline constexpr std::size_t kCheckSize = 2;
inline constexpr std::size_t kFrameSize = kPageSize + kCheckSize;
using PageFrame = std::array<std::uint8_t, kFrameSize>;

// The CRC-16 of the frame (polynomial 0x8005, initial value 0, no
// reflection, no final XOR) in its register form: the message is fed in,
// followed by two zero bytes, and the check is bits 23-8 of the register.
// This is the definition; the frame check below gets the same values from a
// table made with it.
class CheckRegister {
public:
    constexpr void Feed(std::uint8_t byte) {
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
    constexpr void Feed(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            Feed(b);
        }
    }
    constexpr std::uint16_t Value() const { return static_cast<std::uint16_t>((r_ >> 8) & 0xFFFF); }

private:
    std::uint32_t r_ = 0;
};

// Check over an arbitrary message (two zero bytes are fed after it).
std::uint16_t CheckOver(std::span<const std::uint8_t> message);

// The check of a page frame: over the two PageNumber bytes and the 256
// data bytes. The page number is covered although it travels apart.
std::uint16_t FrameCheck(unsigned pageNumber, std::span<const std::uint8_t, kPageSize> data);

// A frame with the page's data and its check in bytes 256-257.
PageFrame MakePageFrame(unsigned pageNumber, std::span<const std::uint8_t, kPageSize> data);

// Every data byte of the closing frame.
inline constexpr std::uint8_t kClosingByte = 0xFF;

// The frame sent once after the last page: 256 bytes 0xFF and its check.
PageFrame MakeClosingFrame(unsigned pageNumber);

// True when the frame's data is the closing frame's, whatever its check.
bool HoldsClosingData(const PageFrame& frame);

// True when bytes 256-257 of the frame hold the check for that page number.
bool FrameCheckMatches(unsigned pageNumber, const PageFrame& frame);

}  // namespace quendal
