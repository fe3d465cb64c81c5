// The image reader over arbitrary file contents: what Load accepts is a
// header and whole pages within the bound of its kind, the pages it hands
// out are the file's own, and the part of the file that the updater reads
// (the first kImageReadLimit bytes) gets the same answer as the whole.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "image/update_image.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quendal;
    UpdateImage image;
    const ImageStatus status = image.Load(std::span<const std::uint8_t>(data, size));
    UpdateImage read;
    Require(read.Load(std::span<const std::uint8_t>(data, std::min(size, kImageReadLimit))) == status);
    if (status != ImageStatus::Ok) {
        return 0;
    }
    const std::size_t capacity = PageCapacityOf(image.Kind());
    const std::size_t dataBytes = size - kImageHeaderSize;
    Require(size >= kImageHeaderSize && image.PageCount() <= capacity && image.PageCount() == read.PageCount() &&
            image.BeyondBound() == read.BeyondBound() && image.BeyondBound() == (dataBytes > capacity * kPageSize) &&
            (image.BeyondBound() || image.PageCount() * kPageSize == dataBytes));
    std::array<std::uint8_t, kPageSize> page;
    std::size_t n = 0;
    while (image.NextPage(page)) {
        Require(std::memcmp(page.data(), data + kImageHeaderSize + n * kPageSize, kPageSize) == 0);
        ++n;
    }
    Require(n == image.PageCount());
    return 0;
}
