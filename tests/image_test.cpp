#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/update_image.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ImageBytes(std::uint8_t kind, std::size_t dataBytes) {
    std::vector<std::uint8_t> bytes(kImageHeaderSize + dataBytes);
    bytes[0] = 0x03;
    bytes[1] = 0x09;
    bytes[10] = kind;
    for (std::size_t i = kImageHeaderSize; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i - kImageHeaderSize) / kPageSize + i);
    }
    return bytes;
}

class ImageFile : public testing::Test {
protected:
    fs::path Write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path_;
    }
    void TearDown() override { fs::remove(path_); }

    fs::path path_ = fs::temp_directory_path() /
                     ("image_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dat");
};

TEST_F(ImageFile, VerdictsByShape) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::size_t dataBytes;
        ImageStatus status;
        std::size_t pages;
        bool beyond;
    };
    const Case cases[] = {
        {"firmware, no pages", 0, 0, ImageStatus::Ok, 0, false},
        {"firmware, 3 pages", 0, 3 * 256, ImageStatus::Ok, 3, false},
        {"firmware, 248 pages", 0, 248 * 256, ImageStatus::Ok, 248, false},
        {"firmware, 300 pages", 0, 300 * 256, ImageStatus::Ok, 248, true},
        {"firmware, short page past the bound", 0, 248 * 256 + 10, ImageStatus::Ok, 248, true},
        {"event codes, 1 page", 1, 256, ImageStatus::Ok, 1, false},
        {"event codes, 60 pages", 1, 60 * 256, ImageStatus::Ok, 56, true},
        {"short last page", 0, 2 * 256 + 1, ImageStatus::ShortLastPage, 0, false},
        {"event codes, short last page", 1, 255, ImageStatus::ShortLastPage, 0, false},
        {"unknown kind", 2, 256, ImageStatus::UnknownKind, 0, false},
        {"kind 0xFF", 0xFF, 0, ImageStatus::UnknownKind, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = ImageBytes(c.kind, c.dataBytes);
        UpdateImage fromFile;
        ASSERT_EQ(fromFile.Open(Write(bytes)), c.status);
        UpdateImage fromMemory;
        ASSERT_EQ(fromMemory.Load(bytes), c.status);
        if (c.status == ImageStatus::Ok) {
            EXPECT_EQ(fromFile.PageCount(), c.pages);
            EXPECT_EQ(fromFile.BeyondBound(), c.beyond);
            EXPECT_EQ(fromMemory.PageCount(), c.pages);
            EXPECT_EQ(fromMemory.BeyondBound(), c.beyond);
        }
    }
}

TEST_F(ImageFile, ShortOrMissingFiles) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}}) {
        SCOPED_TRACE(size);
        UpdateImage image;
        EXPECT_EQ(image.Open(Write(std::vector<std::uint8_t>(size, 0))), ImageStatus::ShortHeader);
    }
    UpdateImage image;
    EXPECT_EQ(image.Open(fs::temp_directory_path() / "no such image.dat"), ImageStatus::CannotOpen);
    // A directory opens for reading on Linux, but cannot be read: that is
    // not an empty image. Windows does not open it at all.
#ifdef _WIN32
    EXPECT_EQ(image.Open(fs::temp_directory_path()), ImageStatus::CannotOpen);
#else
    EXPECT_EQ(image.Open(fs::temp_directory_path()), ImageStatus::ReadError);
#endif
}

TEST_F(ImageFile, PagesComeInOrderThenTheEnd) {
    const auto bytes = ImageBytes(0, 3 * 256);
    UpdateImage image;
    ASSERT_EQ(image.Open(Write(bytes)), ImageStatus::Ok);
    EXPECT_EQ(image.Kind(), ImageKind::Firmware);
    EXPECT_EQ(image.FirstPageNumber(), 0u);
    EXPECT_EQ(image.Header().VersionMajor(), 0x03u);
    EXPECT_EQ(image.Header().VersionMinor(), 0x09u);
    std::array<std::uint8_t, kPageSize> page;
    for (std::size_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(image.NextPage(page));
        EXPECT_TRUE(std::equal(page.begin(), page.end(), bytes.begin() + 16 + 256 * n)) << n;
    }
    EXPECT_FALSE(image.NextPage(page));
    EXPECT_FALSE(image.NextPage(page));
}

TEST_F(ImageFile, EventCodesStartAtPage192WhateverTheVersionBytes) {
    auto bytes = ImageBytes(1, 256);
    bytes[0] = 0xFF;
    bytes[1] = 0xFF;
    UpdateImage image;
    ASSERT_EQ(image.Open(Write(bytes)), ImageStatus::Ok);
    EXPECT_EQ(image.Kind(), ImageKind::EventCodes);
    EXPECT_EQ(image.FirstPageNumber(), 192u);
    EXPECT_EQ(PageCapacityOf(ImageKind::EventCodes), 56u);
    EXPECT_EQ(PageCapacityOf(ImageKind::Firmware), 248u);
}

}  // namespace
}  // namespace quendal
