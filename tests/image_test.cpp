// The image reader: the file read as the updater reads it
// (console::ReadNamedFile) and its bytes taken by UpdateImage::Load.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "console/console.h"
#include "image/sha256.h"
#include "image/update_image.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

// read() is wrapped here, in this test program only, so that a file can
// change between its opening and its read, as one being written does. A
// change armed for a file happens once, at the first read of that file.
namespace {

struct ArmedChange {
    std::filesystem::path path;
    std::function<void()> change;
};
ArmedChange armed;

bool IsFile(int fd, const std::filesystem::path& path) {
    struct stat open{};
    struct stat named{};
    return fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

using ReadFunction = ssize_t (*)(int, void*, size_t);

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    if (armed.change && IsFile(fd, armed.path)) {
        const std::function<void()> change = std::move(armed.change);
        armed = {};
        change();
    }
    static const auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    return real(fd, buffer, count);
}
#endif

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

    // The file as the updater takes it; its status, or the image's.
    static console::NamedFile Read(const fs::path& path) { return console::ReadNamedFile(path, kImageReadLimit); }
    static ImageStatus Take(UpdateImage& image, const fs::path& path) {
        const console::NamedFile file = Read(path);
        EXPECT_EQ(file.status, console::FileStatus::Ok);
        return image.Load(file.bytes);
    }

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
        // No more of the file is read than an image can hold.
        const console::NamedFile file = Read(Write(bytes));
        ASSERT_EQ(file.status, console::FileStatus::Ok);
        EXPECT_EQ(file.size, bytes.size());
        EXPECT_EQ(file.bytes.size(), std::min(bytes.size(), kImageReadLimit));
        UpdateImage fromFile;
        ASSERT_EQ(fromFile.Load(file.bytes), c.status);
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

TEST_F(ImageFile, ShortMissingOrNoFileAtAll) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}}) {
        SCOPED_TRACE(size);
        UpdateImage image;
        EXPECT_EQ(Take(image, Write(std::vector<std::uint8_t>(size, 0))), ImageStatus::ShortHeader);
    }
    EXPECT_EQ(Read(fs::temp_directory_path() / "no such image.dat").status, console::FileStatus::CannotOpen);
    // A directory is no image, nor an empty one. Linux opens it for reading
    // and sees what it is; Windows does not open it at all, and its
    // attributes tell why.
    EXPECT_EQ(Read(fs::temp_directory_path()).status, console::FileStatus::NotRegular);
}

#ifndef _WIN32
// A file that grows or shrinks while it is read (a copy still under way, a
// build writing it) is refused, whether the read meets the change or only
// the size after it does.
TEST_F(ImageFile, FileThatChangesWhileItIsReadIsRefused) {
    struct Case {
        const char* what;
        std::size_t pages;        // the image when it is opened
        std::size_t sizeAtRead;   // its size when the read begins; bytes
    };
    const auto sizeOf = [](std::size_t pages) { return kImageHeaderSize + pages * kPageSize; };
    const Case cases[] = {
        {"cut to half", 4, sizeOf(2)},
        {"cut to nothing", 4, 0},
        {"a page more", 4, sizeOf(5)},
        {"one byte more", 4, sizeOf(4) + 1},
        {"beyond the bound, a page more", 300, sizeOf(301)},
        {"beyond the bound, cut to less than the bound", 300, sizeOf(100)},
        {"beyond the bound, cut within what is not read", 300, sizeOf(299)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = Write(ImageBytes(0, c.pages * kPageSize));
        armed = {path, [&] { fs::resize_file(path, c.sizeAtRead); }};
        const console::NamedFile file = Read(path);
        EXPECT_FALSE(armed.change) << "the file was never read";
        armed = {};
        EXPECT_EQ(file.status, console::FileStatus::Changed);
        EXPECT_TRUE(file.bytes.empty());
        // Read again, now that it holds still, it is taken.
        EXPECT_EQ(Read(path).status, console::FileStatus::Ok);
    }
}
#endif

TEST_F(ImageFile, PagesComeInOrderThenTheEnd) {
    const auto bytes = ImageBytes(0, 3 * 256);
    UpdateImage image;
    ASSERT_EQ(Take(image, Write(bytes)), ImageStatus::Ok);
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
    ASSERT_EQ(Take(image, Write(bytes)), ImageStatus::Ok);
    EXPECT_EQ(image.Kind(), ImageKind::EventCodes);
    EXPECT_EQ(image.FirstPageNumber(), 192u);
    EXPECT_EQ(PageCapacityOf(ImageKind::EventCodes), 56u);
    EXPECT_EQ(PageCapacityOf(ImageKind::Firmware), 248u);
}

}  // namespace
}  // namespace quendal

namespace quendal {
namespace {

// The log's digest of the image file: the standard's test vectors, and
// lengths around the padding's edges (55, 56, 64 bytes), a whole image's
// size, against digests worked out apart.
TEST(Sha256, GivesTheStandardsDigests) {
    const auto digest = [](const std::string& text) {
        return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(digest(c.text), c.digest);
    }
}

}  // namespace
}  // namespace quendal
