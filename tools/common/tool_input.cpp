#include "common/tool_input.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace quendal::tools {

std::optional<unsigned long long> ParseNumber(std::string_view text, unsigned long long max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-') {
        return std::nullopt;
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> ParseDigits(std::string_view text, int base, std::size_t maxDigits, unsigned max) {
    if (text.empty() || text.size() > maxDigits || text[0] == '+' || text[0] == '-') {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseVersion(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = ParseDigits(text.substr(0, dot), 16, 2, 255);
    const auto minor = ParseDigits(text.substr(dot + 1), 10, 3, 255);
    if (!major || !minor) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor)};
}

namespace {

// The system's reason for the last failed call, kept in `error`.
void Failed(FileError* error, bool opened) {
    if (error != nullptr) {
        error->opened = opened;
        error->reason = std::strerror(errno);
    }
}

}  // namespace

// C stdio rather than streams: a failed call leaves the system's reason in
// errno, which the message names.
std::optional<Bytes> ReadFile(const std::string& path, FileError* error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        Failed(error, false);
        return std::nullopt;
    }
    Bytes bytes;
    unsigned char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    const bool failed = std::ferror(file) != 0;
    if (failed) {
        Failed(error, true);
    }
    std::fclose(file);
    if (failed) {
        return std::nullopt;
    }
    return bytes;
}

bool WriteFile(const std::string& path, const Bytes& bytes, FileError* error) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        Failed(error, false);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
    if (!written) {
        Failed(error, true);
    }
    if (std::fclose(file) != 0 && written) {
        Failed(error, true);
        return false;
    }
    return written;
}

}  // namespace quendal::tools
