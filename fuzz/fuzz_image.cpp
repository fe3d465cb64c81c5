// The image reader over arbitrary file contents: it never reads past what
// it was given, and what it accepts is a header and whole pages within the
// bound of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "image/update_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quendal;
    UpdateImage image;
    const ImageStatus status = image.Load(std::span<const std::uint8_t>(data, size));
    if (status != ImageStatus::Ok) {
        return 0;
    }
    const std::size_t capacity = PageCapacityOf(image.Kind());
    const std::size_t dataBytes = size - kImageHeaderSize;
    if (size < kImageHeaderSize || image.PageCount() > capacity ||
        image.BeyondBound() != (dataBytes > capacity * kPageSize) ||
        (!image.BeyondBound() && image.PageCount() * kPageSize != dataBytes)) {
        std::abort();
    }
    std::array<std::uint8_t, kPageSize> page;
    std::size_t n = 0;
    while (image.NextPage(page)) {
        if (std::memcmp(page.data(), data + kImageHeaderSize + n * kPageSize, kPageSize) != 0) {
            std::abort();
        }
        ++n;
    }
    if (n != image.PageCount()) {
        std::abort();
    }
    return 0;
}
