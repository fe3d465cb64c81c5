/*
 * Checks an image's bytes, keeps its pages and hands them out one by one. Load resets the object,
 * validates the header, then the length, and stores data only when both hold; NextPage then moves
 * a cursor through that data until PageCount is reached.
 */
#include "image/update_image.h"

#include <algorithm>

namespace quendal {

std::optional<ImageKind> ImageHeader::Kind() const {
    switch (KindByte()) {
        case static_cast<std::uint8_t>(ImageKind::Firmware):
            return ImageKind::Firmware;
        case static_cast<std::uint8_t>(ImageKind::EventCodes):
            return ImageKind::EventCodes;
        default:
            return std::nullopt;
    }
}

unsigned FirstPageOf(ImageKind kind) {
    return kind == ImageKind::EventCodes ? kFirstEventCodesPage : kFirstFirmwarePage;
}

unsigned PageCapacityOf(ImageKind kind) { return kPageBound - FirstPageOf(kind); }

ImageStatus UpdateImage::Load(std::span<const std::uint8_t> contents) {
    // Drops the earlier image first, so after a failed Load there are no old pages for NextPage to
    // give.
    Close();
    if (contents.size() < kImageHeaderSize) {
        return ImageStatus::ShortHeader;
    }
    std::copy_n(contents.begin(), kImageHeaderSize, header_.bytes.begin());
    const auto kind = header_.Kind();
    if (!kind) {
        return ImageStatus::UnknownKind;
    }
    kind_ = *kind;
    const auto rest = contents.subspan(kImageHeaderSize);
    const std::size_t capacity = std::size_t{PageCapacityOf(kind_)} * kPageSize;
    // For firmware, 600 bytes after the header leave 600 % 256 = 88 and are refused. A header
    // alone passes, with zero pages.
    const std::size_t take = std::min(rest.size(), capacity);
    // Within the pages the kind can hold, the data must end on a page
    // boundary; what lies beyond the bound is never sent.
    if (take % kPageSize != 0) {
        return ImageStatus::ShortLastPage;
    }
    data_.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    beyond_bound_ = rest.size() > capacity;
    return ImageStatus::Ok;
}

bool UpdateImage::NextPage(std::span<std::uint8_t, kPageSize> page) {
    if (next_page_ >= PageCount()) {
        return false;
    }
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(next_page_ * kPageSize);
    std::copy(first, first + static_cast<std::ptrdiff_t>(kPageSize), page.begin());
    ++next_page_;
    return true;
}

void UpdateImage::Close() {
    data_.clear();
    // clear() alone would keep the memory reserved.
    data_.shrink_to_fit();
    next_page_ = 0;
    beyond_bound_ = false;
}

}  // namespace quendal
