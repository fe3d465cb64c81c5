// SHA-256 (FIPS 180-4) of an image file's bytes as read, for the log: the
// service centre tells by it which file was loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quendal {

// The digest of `bytes` in 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace quendal
