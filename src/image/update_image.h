// The update image: a 16-byte header followed by 256-byte pages.
//
//   byte 0     target version, major part (shown in hexadecimal)
//   byte 1     target version, minor part (shown in decimal, two digits)
//   byte 10    ImageKind: 0 microcode, 1 event codes
//   byte 16..  pages, in page order
//
// The image is taken whole, before a single page goes to the panel, so
// that a damaged file is refused first: a header cut short or a short last
// page would otherwise load part of an image and report the update
// complete. The file itself is read by the caller (console/named_file.h),
// which hands its bytes to Load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// The most of a file that Load looks at: the header, the pages of the kind
// that holds the most (microcode, from page 0), and one byte more to know
// whether the file goes on.
inline constexpr std::size_t kImageReadLimit =
    kImageHeaderSize + std::size_t{kPageBound - kFirstFirmwarePage} * kPageSize + 1;

enum class ImageStatus {
    Ok,
    ShortHeader,    // fewer than 16 bytes
    UnknownKind,    // header byte 10 not 0 or 1
    ShortLastPage,  // the data is not a whole number of pages
};

class UpdateImage {
public:
    // Takes the image from the file's bytes, or at least its first
    // kImageReadLimit bytes, and checks them: a whole header, a known kind,
    // whole pages within what the kind can hold.
    ImageStatus Load(std::span<const std::uint8_t> contents);

    // The header as read: valid unless Load found no whole header.
    const ImageHeader& Header() const { return header_; }
    // Valid after Load returned Ok.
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
