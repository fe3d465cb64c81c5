#include "common/tool_input.h"

#include <charconv>
#include <fstream>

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

std::optional<Bytes> ReadFile(const std::string& path, bool* opened) {
    std::ifstream in(path, std::ios::binary);
    if (opened != nullptr) {
        *opened = static_cast<bool>(in);
    }
    if (!in) {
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
        return std::nullopt;
    }
    return bytes;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace quendal::tools
