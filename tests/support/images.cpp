/*
 * Builds update images for the tests and writes them to disk, with page contents drawn from a
 * seeded generator.
 */
#include "support/images.h"

#include <fstream>
#include <random>

namespace quendal::test {

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Page> RandomPages(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Page> pages(count);
    for (Page& page : pages) {
        for (auto& b : page) {
            // Keeps the low 8 bits of each draw. The C++ standard fixes the sequence of mt19937,
            // so a seed gives the same pages with any standard library.
            b = static_cast<std::uint8_t>(random());
        }
    }
    return pages;
}

Page RandomPage(unsigned seed) { return RandomPages(1, seed).front(); }

Page FilledPage(std::uint8_t value) {
    Page page;
    page.fill(value);
    return page;
}

std::vector<std::uint8_t> ImageBytes(std::uint8_t kind, const std::vector<Page>& pages) {
    std::vector<std::uint8_t> bytes(kImageHeaderSize, 0);
    // Major and minor version, one byte each.
    bytes[0] = 0x03;
    bytes[1] = 7;
    bytes[10] = kind;
    for (const Page& page : pages) {
        bytes.insert(bytes.end(), page.begin(), page.end());
    }
    return bytes;
}

}  // namespace quendal::test
