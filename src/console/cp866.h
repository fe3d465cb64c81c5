// Code page 866, the code page of the console's messages. Texts are kept
// in the sources as UTF-8 and turned into CP866 at compile time; a
// character that CP866 lacks is a compile error.
#pragma once

#include <array>
#include <cstddef>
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

consteval char ToCp866(char32_t c) {
    if (c < 0x80) {
        return static_cast<char>(c);
    }
    for (std::size_t i = 0; i < kCp866Upper.size(); ++i) {
        if (kCp866Upper[i] == c) {
            return static_cast<char>(static_cast<unsigned char>(0x80 + i));
        }
    }
    throw NotInCodePage866{};
}

}  // namespace cp866_detail

// A CP866 text made at compile time from a UTF-8 literal; NUL-terminated
// so that it can serve as a format.
template <std::size_t N>
struct Cp866Text {
    std::array<char, N> bytes{};
    std::size_t size = 0;

    consteval Cp866Text(const char (&utf8)[N]) {  // NOLINT: implicit on purpose
        std::size_t i = 0;
        while (i + 1 < N) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            char32_t c = 0;
            std::size_t length = 1;
            if (lead < 0x80) {
                c = lead;
            } else if ((lead & 0xE0) == 0xC0) {
                c = lead & 0x1F;
                length = 2;
            } else if ((lead & 0xF0) == 0xE0) {
                c = lead & 0x0F;
                length = 3;
            } else {
                throw cp866_detail::NotInCodePage866{};
            }
            for (std::size_t k = 1; k < length; ++k) {
                c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            }
            bytes[size++] = cp866_detail::ToCp866(c);
            i += length;
        }
        bytes[size] = '\0';
    }

    constexpr const char* c_str() const { return bytes.data(); }
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

}  // namespace quendal
