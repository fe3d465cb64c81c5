// Code page 866, the code page of the console's messages. Texts are kept
// in the sources as UTF-8 and turned into CP866 at compile time; a
// character that CP866 lacks is a compile error.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quendal {

// The Unicode code points of CP866 bytes 0x80 to 0xFF. Bytes below 0x80
// are ASCII.
inline constexpr std::array<char32_t, 128> kCp866Upper = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

namespace cp866_detail {

// Throwing in a constant evaluation makes the text a compile error.
struct NotInCodePage866 {};

// The character at byte `i` of UTF-8 text, and how many bytes it takes;
// a length of 0 for bytes that are no UTF-8 (a stray continuation byte, a
// character cut short).
struct Utf8Character {
    char32_t c = 0;
    std::size_t length = 0;
};

constexpr Utf8Character DecodeUtf8(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// The CP866 byte of a character, or -1 when CP866 lacks it.
constexpr int Cp866Byte(char32_t c) {
    if (c < 0x80) {
        return static_cast<int>(c);
    }
    for (std::size_t i = 0; i < kCp866Upper.size(); ++i) {
        if (kCp866Upper[i] == c) {
            return static_cast<int>(0x80 + i);
        }
    }
    return -1;
}

}  // namespace cp866_detail

// A CP866 text made at compile time from a UTF-8 literal; NUL-terminated
// so that it can serve as a format.
template <std::size_t N>
struct Cp866Text {
    std::array<char, N> bytes{};
    std::size_t size = 0;

    consteval Cp866Text(const char (&utf8)[N]) {  // NOLINT: implicit on purpose
        const std::string_view text(utf8, N - 1);
        for (std::size_t i = 0; i < text.size();) {
            const cp866_detail::Utf8Character character = cp866_detail::DecodeUtf8(text, i);
            const int byte = character.length == 0 ? -1 : cp866_detail::Cp866Byte(character.c);
            if (byte < 0) {
                throw cp866_detail::NotInCodePage866{};
            }
            bytes[size++] = static_cast<char>(static_cast<unsigned char>(byte));
            i += character.length;
        }
        bytes[size] = '\0';
    }

    constexpr const char* c_str() const { return bytes.data(); }
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// Appends the UTF-8 form of code point `c` (below U+10000).
inline void AppendUtf8(std::string& to, char32_t c) {
    if (c < 0x80) {
        to += static_cast<char>(c);
    } else if (c < 0x800) {
        to += static_cast<char>(0xC0 | (c >> 6));
        to += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        to += static_cast<char>(0xE0 | (c >> 12));
        to += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// CP866 text as the console takes it: each '\n' as CR LF, the rest
// unchanged.
inline std::string ConsoleBytes(std::string_view cp866) {
    std::string out;
    out.reserve(cp866.size() + cp866.size() / 8);
    for (char ch : cp866) {
        if (ch == '\n') {
            out += "\r\n";
        } else {
            out += ch;
        }
    }
    return out;
}

// CP866 text in UTF-8, line ends as they are.
inline std::string Utf8FromCp866(std::string_view cp866) {
    std::string out;
    for (char ch : cp866) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80) {
            AppendUtf8(out, kCp866Upper[byte - 0x80]);
        } else {
            out += ch;
        }
    }
    return out;
}

namespace cp866_detail {

// A character from outside that is shown as an escape: the controls (C0,
// DEL, C1), and those that change how a line reads without being seen:
// the line and paragraph separators (a reader splitting lines there sees
// a forged record), the bidi controls and marks (text shown in another
// order than it is stored), the zero-width characters and the byte order
// mark.
constexpr bool ShownAsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// A backslash that would begin an escape ("\\x", "\\u") is one itself, so
// that none is forged; any other stands as it is (a Windows path stays
// readable), and the text still reads back one way only.
constexpr bool BackslashShownAsEscape(std::string_view text, std::size_t i) {
    return text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'u');
}

// The character at byte `i` of text from outside, as DecodeUtf8 gives it,
// and a length of 0 also where it is not the shortest form, a surrogate or
// beyond U+10FFFF.
constexpr Utf8Character DecodeShortestUtf8(std::string_view text, std::size_t i) {
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    const Utf8Character character = DecodeUtf8(text, i);
    const char32_t c = character.c;
    if (character.length == 0 || c < kLeast[character.length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return {};
    }
    return character;
}

}  // namespace cp866_detail

// Text from outside the program (a name, a path, a device's or a
// process's strings, a lock file's contents) as it may be shown or
// logged, in UTF-8 of the shortest form: each control character (C0, DEL,
// C1, a CR as well) as a visible escape "\x1B"; a line or paragraph
// separator, a bidi control, a zero-width character and the byte order
// mark as "\u2028"; a backslash before 'x' or 'u' as "\x5C"; a byte
// that is no UTF-8 (a stray or cut short sequence, an overlong form, a
// surrogate, beyond U+10FFFF) as '?'. Nothing from outside reaches a
// terminal or the log but through here: an escape sequence in a USB
// device's name would otherwise set the window's title or answer into the
// keyboard, a CR or a U+2028 forge a record of the log, a literal "\x0D"
// pass for an escaped CR.
inline std::string VisibleUtf8(std::string_view utf8) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const cp866_detail::Utf8Character character = cp866_detail::DecodeShortestUtf8(utf8, i);
        const char32_t c = character.c;
        if (character.length == 0) {
            out += '?';
            i += 1;
            continue;
        }
        if (!cp866_detail::ShownAsEscape(c) && !cp866_detail::BackslashShownAsEscape(utf8, i)) {
            out.append(utf8.substr(i, character.length));
        } else if (c <= 0xFF) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHex[(c >> shift) & 0x0F];
            }
        }
        i += character.length;
    }
    return out;
}

// UTF-8 text of the program's own (a tool's texts, with what came from
// outside already made visible) in CP866: a character that CP866 lacks,
// and a byte that is no UTF-8 of the shortest form, as '?'. Line ends and
// tabs stay.
inline std::string Cp866FromOwnUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const cp866_detail::Utf8Character character = cp866_detail::DecodeShortestUtf8(utf8, i);
        const int byte = character.length == 0 ? -1 : cp866_detail::Cp866Byte(character.c);
        out += byte < 0 ? '?' : static_cast<char>(static_cast<unsigned char>(byte));
        i += character.length == 0 ? 1 : character.length;
    }
    return out;
}

// Text from outside in CP866, for the console: VisibleUtf8's, and a
// character that CP866 lacks as '?'.
inline std::string Cp866FromUtf8(std::string_view utf8) { return Cp866FromOwnUtf8(VisibleUtf8(utf8)); }

}  // namespace quendal
