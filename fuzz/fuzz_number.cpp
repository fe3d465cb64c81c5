// The port-number reader against the C library's reading of the same
// text: the same number, and the same characters left unread.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console.h"

namespace {

// What the reader must do, spelled out with strtoll.
std::optional<int> Reference(const std::string& text, std::size_t& used) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    std::size_t digits = i + ((i < text.size() && (text[i] == '+' || text[i] == '-')) ? 1 : 0);
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end == digits) {
        used = digits < text.size() ? digits : text.size();
        return std::nullopt;
    }
    used = end;
    errno = 0;
    const long long value = std::strtoll(text.substr(i, end - i).c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A NUL ends a C string, not the reader's input: keep them out of the
    // reference's way.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) {
        return 0;
    }
    std::size_t at = 0;
    int pushed = -1;
    const auto got = quendal::console::ParseNumber(
        [&]() -> int {
            if (pushed >= 0) {
                const int c = pushed;
                pushed = -1;
                return c;
            }
            return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1;
        },
        [&](int c) { pushed = c; });
    const std::size_t consumed = at - (pushed >= 0 ? 1 : 0);
    std::size_t used = 0;
    const auto expected = Reference(text, used);
    if (got != expected || consumed != used) {
        std::abort();
    }
    return 0;
}
