// The image reader over arbitrary file contents, through the Open that the
// updater calls: it never reads past what the file holds, what it accepts
// is a header and whole pages within the bound of its kind, and it gives
// the same answer as Load over the same bytes in memory.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "image/update_image.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// One file per fuzzing process, written anew for each input and removed
// at the end.
struct ImageFile {
    std::string path = "/tmp/fuzz_image_" + std::to_string(::getpid()) + ".dat";
    ~ImageFile() { std::remove(path.c_str()); }
};

const std::string& ImagePath() {
    static const ImageFile file;
    return file.path;
}

bool WriteImage(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(ImagePath().c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quendal;
    Require(WriteImage(data, size));
    UpdateImage image;
    const ImageStatus status = image.Open(ImagePath());
    UpdateImage loaded;
    Require(loaded.Load(std::span<const std::uint8_t>(data, size)) == status);
    if (status != ImageStatus::Ok) {
        return 0;
    }
    const std::size_t capacity = PageCapacityOf(image.Kind());
    const std::size_t dataBytes = size - kImageHeaderSize;
    Require(size >= kImageHeaderSize && image.PageCount() <= capacity && image.PageCount() == loaded.PageCount() &&
            image.BeyondBound() == (dataBytes > capacity * kPageSize) &&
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
