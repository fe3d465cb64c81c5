// Text from outside as the program shows it: VisibleUtf8, the console's
// CP866 of it, and that in the codeset of a Linux terminal. The first byte
// of the input picks the codeset, the rest is the outside string.
// What must hold, checked with a decoder of its own:
// - VisibleUtf8's text is UTF-8 of the shortest form, with no control
//   character and none of those that change how a line reads (line and
//   paragraph separators, bidi controls, zero-width characters, the byte
//   order mark); a backslash before 'x' or 'u' begins a whole escape; and
//   where the input was such UTF-8, the escapes read back give it whole;
// - the CP866 text holds no control byte, and read as UTF-8 again, none of
//   those characters either;
// - in the terminal's codeset no control byte leaves, and in the
//   single-byte Cyrillic codesets, no byte 0x80-0x9F (none of their
//   letters that CP866 holds lies there).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/codeset_linux.h"
#include "console/cp866.h"

namespace {

// A code point from strict UTF-8 at `i` (shortest form, no surrogate, at
// most U+10FFFF), `i` moved past it; empty for anything else.
std::optional<char32_t> Strict(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int more = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, c = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + static_cast<std::size_t>(more) >= text.size()) {
        return std::nullopt;
    }
    for (int k = 1; k <= more; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    i += more + 1;
    return c;
}

// A character that must never be shown as it is.
bool Hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number of `digits` hexadecimal digits at `at`; empty unless all are.
std::optional<char32_t> Hex(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const int d = HexDigit(text[at + k]);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
}

void AppendUtf8(std::string& to, char32_t c) {
    if (c >= 0x10000) {
        to += static_cast<char>(0xF0 | (c >> 18));
        to += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        to += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        quendal::AppendUtf8(to, c);
    }
}

// Checks shown text (UTF-8) and gives what its escapes read back to;
// aborts where it breaks a rule.
std::string ReadBack(std::string_view shown) {
    std::string back;
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t at = i;
        const std::optional<char32_t> c = Strict(shown, i);
        if (!c || Hidden(*c)) {
            std::abort();
        }
        if (*c == '\\' && i < shown.size() && (shown[i] == 'x' || shown[i] == 'u')) {
            const std::size_t digits = shown[i] == 'x' ? 2 : 4;
            const std::optional<char32_t> escaped = Hex(shown, i + 1, digits);
            // An escape stands for what is shown as one, and for nothing else.
            if (!escaped || !(Hidden(*escaped) || *escaped == '\\') || (digits == 4) != (*escaped > 0xFF)) {
                std::abort();
            }
            AppendUtf8(back, *escaped);
            i += 1 + digits;
            continue;
        }
        back.append(shown.substr(at, i - at));
    }
    return back;
}

bool StrictUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!Strict(text, i)) {
            return false;
        }
    }
    return true;
}

struct Codeset {
    const char* name;
    bool singleByteCyrillic;
};
constexpr Codeset kCodesets[] = {{"UTF-8", false},      {"CP866", false},  {"KOI8-R", true},
                                 {"CP1251", true},      {"ISO-8859-5", true}, {"KOI8-U", true},
                                 {"GB18030", false},    {"ISO-2022-JP", false}};
constexpr std::size_t kCodesetCount = sizeof kCodesets / sizeof kCodesets[0];

const quendal::console::OutputCodeset& CodesetAt(std::size_t n) {
    static const std::vector<quendal::console::OutputCodeset> codesets = [] {
        std::vector<quendal::console::OutputCodeset> all;
        for (const Codeset& c : kCodesets) {
            all.push_back(quendal::console::OutputCodeset::Named(c.name));
        }
        return all;
    }();
    return codesets[n];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t pick = data[0] % kCodesetCount;
    const std::string outside(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string visible = quendal::VisibleUtf8(outside);
    const std::string back = ReadBack(visible);
    if (StrictUtf8(outside) && back != outside) {
        std::abort();
    }

    const std::string cp866 = quendal::Cp866FromUtf8(outside);
    for (const char ch : cp866) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            std::abort();
        }
    }
    ReadBack(quendal::Utf8FromCp866(cp866));

    const std::string shown = CodesetAt(pick).From(quendal::ConsoleBytes(cp866 + "\n"));
    if (shown.size() < 2 || shown.compare(shown.size() - 2, 2, "\r\n") != 0) {
        std::abort();
    }
    for (std::size_t i = 0; i + 2 < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        if (byte < 0x20 || byte == 0x7F || (kCodesets[pick].singleByteCyrillic && byte >= 0x80 && byte <= 0x9F)) {
            std::abort();
        }
    }
    return 0;
}
