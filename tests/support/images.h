// Update images for the tests: random pages behind a header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "image/update_image.h"

namespace quendal::test {

using Page = std::array<std::uint8_t, kPageSize>;

// `count` pages of random bytes, the same for the same seed.
std::vector<Page> RandomPages(std::size_t count, unsigned seed);
// The first of them.
Page RandomPage(unsigned seed);
// A page of one value throughout.
Page FilledPage(std::uint8_t value);

// An image file's bytes: a header of target version 3.07 and the given
// kind byte, then the pages.
std::vector<std::uint8_t> ImageBytes(std::uint8_t kind, const std::vector<Page>& pages);

// Writes `bytes` as the whole file at `path`.
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quendal::test
