#include "common/tool_input.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace quendal::tools {

namespace {

// The whole of `text` as a number in `base`, up to `max`: digits only, no
// sign (from_chars takes a minus), no spaces.
template <class Number>
std::optional<Number> WholeNumber(std::string_view text, int base, Number max) {
    if (text.empty() || text[0] == '+' || text[0] == '-') {
        return std::nullopt;
    }
    Number value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<unsigned long long> ParseNumber(std::string_view text, unsigned long long max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    return WholeNumber(text, base, max);
}

std::optional<unsigned> ParseDigits(std::string_view text, int base, std::size_t maxDigits, unsigned max) {
    if (text.size() > maxDigits) {
        return std::nullopt;
    }
    return WholeNumber(text, base, max);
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

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::vector<std::string> Utf8Arguments(const std::vector<std::filesystem::path>& arguments) {
    std::vector<std::string> texts;
    for (const std::filesystem::path& argument : arguments) {
        const std::u8string text = argument.u8string();
        texts.emplace_back(text.begin(), text.end());
    }
    return texts;
}

std::string SystemReason() { return std::strerror(errno != 0 ? errno : EIO); }

namespace {

// The system's reason for the last failed call, kept in `error`.
void Failed(FileError* error, bool opened) {
    if (error != nullptr) {
        error->opened = opened;
        error->error = errno != 0 ? errno : EIO;
        error->reason = SystemReason();
    }
}

}  // namespace

// The file streams open by the path's own name (wide on Windows); a failed
// open, read or write leaves the system's reason in errno, which the
// message names.
std::optional<Bytes> ReadFile(const std::string& path, FileError* error) {
    errno = 0;
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) {
        Failed(error, false);
        return std::nullopt;
    }
    // istream::read turns a read error into badbit; the stream buffer's
    // iterators would throw instead.
    Bytes bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    if (in.bad()) {
        Failed(error, true);
        return std::nullopt;
    }
    return bytes;
}

bool WriteFile(const std::string& path, const Bytes& bytes, FileError* error) {
    errno = 0;
    std::ofstream out(PathOf(path), std::ios::binary | std::ios::trunc);
    if (!out) {
        Failed(error, false);
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        Failed(error, true);
        return false;
    }
    return true;
}

}  // namespace quendal::tools
