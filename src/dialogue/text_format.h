// The texts of the table that carry values. Each is declared with the types
// of its values, Format<int>("... %d\n"), and its printf conversions are
// checked against them when the table is compiled; FormatText takes values
// of exactly those types. A text whose conversions do not pair with its
// values, a value of another kind (a number for %s, a string for %d) and a
// value too many or too few do not compile. A number of another integer
// type is converted to the declared one before it is formatted.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "console/cp866.h"

namespace quendal {

namespace text_format_detail {

// Called in a constant evaluation, each makes the text a compile error
// that names the fault. Never defined.
void ConversionDoesNotTakeItsValue();
void ConversionsAndValuesDoNotPair();
void ConversionNotKnown();

enum class Kind { Int, Unsigned, String, Other };

template <class Value>
constexpr Kind KindOf() {
    if constexpr (std::is_same_v<Value, int>) {
        return Kind::Int;
    } else if constexpr (std::is_same_v<Value, unsigned>) {
        return Kind::Unsigned;
    } else if constexpr (std::is_same_v<Value, const char*>) {
        return Kind::String;
    } else {
        return Kind::Other;
    }
}

// The conversions the texts use: %d, %i and %c take an int; %u, %x, %X and
// %o an unsigned; %s a C string. Flags, a width and a precision may stand
// before each; a length modifier or a '*' is not known.
constexpr bool Takes(char conversion, Kind kind) {
    switch (conversion) {
        case 'd':
        case 'i':
        case 'c':
            return kind == Kind::Int;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            return kind == Kind::Unsigned;
        case 's':
            return kind == Kind::String;
        default:
            ConversionNotKnown();
            return false;
    }
}

template <class... Values>
consteval void Check(std::string_view format) {
    constexpr Kind kinds[] = {KindOf<Values>()...};
    std::size_t value = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (++i < format.size() && format[i] == '%') {
            continue;  // a percent sign, no value
        }
        while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
            ++i;
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            ++i;
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                ++i;
            }
        }
        if (i == format.size() || value == sizeof...(Values)) {
            ConversionsAndValuesDoNotPair();
        }
        if (!Takes(format[i], kinds[value])) {
            ConversionDoesNotTakeItsValue();
        }
        ++value;
    }
    if (value != sizeof...(Values)) {
        ConversionsAndValuesDoNotPair();
    }
}

}  // namespace text_format_detail

// A CP866 text with printf conversions for values of the types Values.
template <std::size_t N, class... Values>
struct Cp866Format {
    static_assert(sizeof...(Values) > 0, "a text without values is a Cp866Text");

    Cp866Text<N> text;

    consteval explicit Cp866Format(const char (&utf8)[N]) : text(utf8) {
        text_format_detail::Check<Values...>(text.view());
    }
};

// The text, from UTF-8, for values of the types Values:
// Format<const char*>("%s открыт.\n").
template <class... Values, std::size_t N>
consteval Cp866Format<N, Values...> Format(const char (&utf8)[N]) {
    return Cp866Format<N, Values...>(utf8);
}

// The text with its values filled in, whatever its length (a path or a
// device's name among them).
template <std::size_t N, class... Values>
std::string FormatText(const Cp866Format<N, Values...>& format, std::type_identity_t<Values>... values) {
    const int length = std::snprintf(nullptr, 0, format.text.c_str(), values...);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.text.c_str(), values...);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace quendal
