// The codeset that the text goes out in on Linux: the one the locale
// names, on a terminal, a pipe or a file alike.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quendal::console {

// The codeset that the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty names (a null pointer: unset), whether or not that locale is
// installed: "KOI8-R" of "ru_RU.KOI8-R@cyrillic". A locale that names none
// ("ru_RU") has the codeset the C library gives it where it is installed
// (ISO-8859-5 for ru_RU). Empty when none is set, for "C" and "POSIX", and
// for a locale that names no codeset and is not installed.
std::string LocaleCodeset(const char* lcAll, const char* lcCtype, const char* lang);

// How the texts are written in a codeset: their own CP866, UTF-8, or
// another codeset of the C library's, each byte of CP866's upper half in
// it. '?' for a character that the codeset lacks, and for one that is no
// letter there but comes out as a byte 0x80-0x9F, which a terminal that
// honours 8-bit controls would take for one (KOI8-R's box drawing).
class OutputCodeset {
public:
    // UTF-8 for an empty name, for one the C library cannot convert to, and
    // for one that does not keep ASCII as it is (UTF-16).
    static OutputCodeset Named(const std::string& codeset);

    // CP866 text, line ends as they are, in this codeset.
    std::string From(std::string_view cp866) const;

    enum class Kind { Cp866, Utf8, Other };
    Kind kind() const { return kind_; }

private:
    Kind kind_ = Kind::Utf8;
    std::array<std::string, 128> upperHalf_;
};

}  // namespace quendal::console
