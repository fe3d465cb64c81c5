/*
 * Pins the loader protocol's bytes with fixed values: the check of a page frame, the answers, the
 * page number, the greeting and the device info. The frame tests fill a page, make a frame from it
 * and read the check from the two bytes after the data. Since fixed values cover few pages, a
 * random test also holds the check against CheckRegister, a second way to compute it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>

#include "protocol/protocol.h"

namespace quendal {
namespace {

std::array<std::uint8_t, kPageSize> Filled(std::uint8_t value) {
    std::array<std::uint8_t, kPageSize> data;
    data.fill(value);
    return data;
}

TEST(FrameCheck, CatalogueCheckValue) {
    const char* text = "123456789";
    // Nine bytes, so the null that ends the text stays out of the check.
    std::array<std::uint8_t, 9> message;
    std::memcpy(message.data(), text, message.size());
    EXPECT_EQ(CheckOver(message), 0xFEE8);
}

TEST(FrameCheck, FrameBytesOfKnownPages) {
    struct Case {
        unsigned page;
        std::uint8_t fill;
        std::uint8_t high, low;
    };
    // An all-zero message leaves the check at 0, as page 0 filled with 0x00 shows; the same fill
    // for page 1 gives 0x867B, so the page number counts.
    for (const Case& c : {Case{0, 0x00, 0x00, 0x00}, Case{0, 0xFF, 0x02, 0x2A}, Case{1, 0x00, 0x86, 0x7B},
                          Case{192, 0xFF, 0x20, 0x25}}) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " fill " << int{c.fill});
        const PageFrame frame = MakePageFrame(c.page, Filled(c.fill));
        EXPECT_EQ(frame[256], c.high);
        EXPECT_EQ(frame[257], c.low);
        EXPECT_EQ(frame[0], c.fill);
        EXPECT_EQ(frame[255], c.fill);
        EXPECT_TRUE(FrameCheckMatches(c.page, frame));
    }
    EXPECT_EQ(MakeClosingFrame(0), MakePageFrame(0, Filled(0xFF)));
}

TEST(FrameCheck, CoversThePageNumber) {
    std::array<std::uint8_t, kPageSize> data;
    // 7 is odd, so the pattern 3, 10, 17 and on repeats no value within 256 bytes.
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    EXPECT_NE(FrameCheck(5, data), FrameCheck(6, data));
    // Both numbers hold the bytes 0x01 and 0x00, in opposite order: a plain sum would not tell
    // them apart.
    EXPECT_NE(FrameCheck(0x100, data), FrameCheck(0x001, data));
    // A check over the data alone is not the frame's check.
    EXPECT_NE(FrameCheck(5, data), CheckOver(data));
    const PageFrame frame = MakePageFrame(5, data);
    EXPECT_FALSE(FrameCheckMatches(6, frame));
    PageFrame flipped = frame;
    flipped[100] ^= 0x10;
    EXPECT_FALSE(FrameCheckMatches(5, flipped));
}

TEST(FrameCheck, AgreesWithTheRegisterForm) {
    std::mt19937 random(42);
    std::array<std::uint8_t, kPageSize> data;
    for (int round = 0; round < 200; ++round) {
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(random());
        }
        const auto page = static_cast<unsigned>(random() % kPageBound);
        CheckRegister reg;
        reg.Feed(EncodePageNumber(page));
        reg.Feed(data);
        // The register form needs sixteen zero bits behind the message to push its last two bytes
        // through; FrameCheck and CheckOver take the message without them.
        reg.Feed(0);
        reg.Feed(0);
        ASSERT_EQ(FrameCheck(page, data), reg.Value()) << "page " << page;
        const std::size_t length = random() % data.size();
        CheckRegister part;
        part.Feed(std::span<const std::uint8_t>(data.data(), length));
        part.Feed(0);
        part.Feed(0);
        ASSERT_EQ(CheckOver(std::span<const std::uint8_t>(data.data(), length)), part.Value()) << length;
    }
}

// Every answer byte: the four defined ones, written out here as the
// loader sends them, and no other.
TEST(Messages, EveryAnswerByteIsReadAsItsOwn) {
    // The braces leave each entry an empty optional, the expected result for a byte not set below.
    std::array<std::optional<Response>, 256> expected{};
    expected[0x06] = Response::Accepted;
    expected[0x01] = Response::Repeat;
    expected[0x15] = Response::TransferError;
    expected[0x16] = Response::PageWriteError;
    for (unsigned byte = 0; byte < expected.size(); ++byte) {
        SCOPED_TRACE(testing::Message() << "answer 0x" << std::hex << byte);
        EXPECT_EQ(ResponseFrom(static_cast<std::uint8_t>(byte)), expected[byte]);
    }
}

TEST(Messages, PageNumberGoesHighByteFirst) {
    EXPECT_EQ(EncodePageNumber(0), (PageNumber{0x00, 0x00}));
    EXPECT_EQ(EncodePageNumber(192), (PageNumber{0x00, 0xC0}));
    EXPECT_EQ(EncodePageNumber(0x1234), (PageNumber{0x12, 0x34}));
}

TEST(Messages, GreetingLooksOnlyAtByteSix) {
    LoaderGreeting greeting;
    greeting.bytes = {0xAA, 0x55, 0xFF, 0x00, 0x12, 0x34, 0x01};
    EXPECT_TRUE(greeting.LoaderPresent());
    for (int other : {0x00, 0x02, 0x06, 0xFF}) {
        greeting.bytes[6] = static_cast<std::uint8_t>(other);
        EXPECT_FALSE(greeting.LoaderPresent()) << other;
    }
}

TEST(Messages, DeviceInfoFields) {
    DeviceInfo info;
    // The serial number has its low byte first, 0x01 + 0x02 * 256 = 513, and the date's parts are
    // stored last to first, in bytes 4, 3 and 2. The 0xEE bytes belong to no field checked here.
    info.bytes = {0x01, 0x02, 0x11, 0x03, 0x0F, 0xEE, 0xEE, 0x85, 0x90};
    EXPECT_EQ(info.SerialNumber(), 513u);
    EXPECT_EQ(info.DateFirst(), 15u);
    EXPECT_EQ(info.DateSecond(), 3u);
    EXPECT_EQ(info.DateThird(), 17u);
    EXPECT_EQ(info.VersionMajor(), 0x85u);
    EXPECT_EQ(info.VersionMinor(), 144u);
    info.bytes[0] = 0xFF;
    info.bytes[1] = 0xFF;
    EXPECT_EQ(info.SerialNumber(), 65535u);
}

}  // namespace
}  // namespace quendal
