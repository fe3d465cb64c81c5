// The update image: a 16-byte header followed by 256-byte pages.
//
//   byte 0     target version, major part (shown in hexadecimal)
//   byte 1     target version, minor part (shown in decimal, two digits)
//   byte 10    ImageKind: 0 microcode, 1 event codes
//   byte 16..  pages, in page order
//
// The image is read whole when it is opened, so that a damaged file is
// refused before a single page goes to the panel: a read error, a header
// cut short or a short last page would otherwise load part of an image
// and report the update complete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "protocol/fixed_values.h"

namespace quendal {

// Size of the image file header.
inline constexpr std::size_t kImageHeaderSize = 16;

// The panel page that the first page of an image fills, by image kind.
inline constexpr unsigned kFirstFirmwarePage = 0;
inline constexpr unsigned kFirstEventCodesPage = 192;

enum class ImageKind : std::uint8_t {
    Firmware = 0,
    EventCodes = 1,
};

struct ImageHeader {
    std::array<std::uint8_t, kImageHeaderSize> bytes{};

    unsigned VersionMajor() const { return bytes[0]; }
    unsigned VersionMinor() const { return bytes[1]; }
    std::uint8_t KindByte() const { return bytes[10]; }
    // Empty for a kind byte other than 0 or 1.
    std::optional<ImageKind> Kind() const;
};

// The panel page that the image's first page fills.
unsigned FirstPageOf(ImageKind kind);
// How many pages of this kind fit below the page bound.
unsigned PageCapacityOf(ImageKind kind);

enum class ImageStatus {
    Ok,
    CannotOpen,     // absent or unreadable
    ShortHeader,    // fewer than 16 bytes
    UnknownKind,    // header byte 10 not 0 or 1
    ReadError,      // the file could not be read to its end
    ShortLastPage,  // the data is not a whole number of pages
};

class UpdateImage {
public:
    // Opens the file, reads the header and every page that its kind can
    // hold (and one byte more, to know whether the file goes on), closes
    // the file again and takes what it read as Load does. The path is
    // opened by its own name (on Windows the wide one), unchanged.
    ImageStatus Open(const std::filesystem::path& path);

    // The checks over contents already in memory: the file's bytes, or at
    // least its first 16 + capacity * 256 + 1 bytes.
    ImageStatus Load(std::span<const std::uint8_t> contents);

    // The header as read: valid unless Open or Load found no whole header
    // (CannotOpen, ShortHeader, or ReadError before byte 16).
    const ImageHeader& Header() const { return header_; }
    // Valid after Open or Load returned Ok.
    ImageKind Kind() const { return kind_; }
    unsigned FirstPageNumber() const { return FirstPageOf(kind_); }
    // The pages that will be sent: at most the kind's capacity.
    std::size_t PageCount() const { return data_.size() / kPageSize; }
    // The file holds data beyond the last page that can be sent.
    bool BeyondBound() const { return beyond_bound_; }

    // Copies the next page into `page`. False when the image has no
    // further page (the end of the image is met).
    bool NextPage(std::span<std::uint8_t, kPageSize> page);

    void Close();

private:
    ImageHeader header_;
    ImageKind kind_ = ImageKind::Firmware;
    std::vector<std::uint8_t> data_;
    std::size_t next_page_ = 0;
    bool beyond_bound_ = false;
};

}  // namespace quendal
