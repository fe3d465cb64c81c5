// The codeset of the text out on Linux, through the C library's iconv.
#include "console/codeset_linux.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include "console/cp866.h"

namespace quendal::console {
namespace {

// A locale variable's value, an empty one counting as unset.
const char* Set(const char* value) { return value != nullptr && *value != '\0' ? value : nullptr; }

// A codeset's name as names are compared: lower case, without '-' and '_'.
std::string Plain(const std::string& codeset) {
    std::string plain;
    for (char c : codeset) {
        if (c != '-' && c != '_') {
            plain += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return plain;
}

// The codeset of an installed locale whose name names none; empty when it
// is not installed. Asked without changing the program's own locale.
std::string InstalledCodeset(const std::string& locale) {
    const locale_t installed = newlocale(LC_CTYPE_MASK, locale.c_str(), static_cast<locale_t>(nullptr));
    if (installed == static_cast<locale_t>(nullptr)) {
        return {};
    }
    const char* codeset = nl_langinfo_l(CODESET, installed);
    std::string name = codeset != nullptr ? codeset : "";
    freelocale(installed);
    return name;
}

// The Unicode letters among CP866's: the Cyrillic ones.
bool IsLetter(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

// A character's bytes in a codeset may go out: no control byte (the shift
// sequences of a stateful codeset are escape sequences), and no byte
// 0x80-0x9F but of a letter.
bool Showable(const std::string& bytes, bool letter) {
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F || (!letter && byte >= 0x80 && byte <= 0x9F)) {
            return false;
        }
    }
    return true;
}

// The codeset keeps ASCII as it is, as the texts' line ends and digits
// are written unconverted.
bool KeepsAscii(iconv_t convert) {
    char in[] = "A\n";
    char bytes[8];
    char* from = in;
    char* to = bytes;
    std::size_t inLeft = 2;
    std::size_t outLeft = sizeof bytes;
    const bool converted = iconv(convert, &from, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1) &&
                           iconv(convert, nullptr, nullptr, &to, &outLeft) != static_cast<std::size_t>(-1);
    return converted && std::string(bytes, to) == "A\n";
}

}  // namespace

std::string LocaleCodeset(const char* lcAll, const char* lcCtype, const char* lang) {
    const char* locale = Set(lcAll) != nullptr ? lcAll : Set(lcCtype) != nullptr ? lcCtype : Set(lang);
    if (locale == nullptr) {
        return {};
    }
    const std::string name(locale);
    if (name == "C" || name == "POSIX") {
        return {};
    }
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
        return InstalledCodeset(name);
    }
    return name.substr(dot + 1, name.find('@', dot) - dot - 1);
}

OutputCodeset OutputCodeset::Named(const std::string& codeset) {
    OutputCodeset out;
    const std::string plain = Plain(codeset);
    if (plain.empty() || plain == "utf8") {
        return out;
    }
    if (plain == "cp866" || plain == "ibm866" || plain == "866") {
        out.kind_ = Kind::Cp866;
        return out;
    }
    const iconv_t convert = iconv_open(codeset.c_str(), "CP866");
    if (convert == reinterpret_cast<iconv_t>(-1)) {
        return out;
    }
    if (!KeepsAscii(convert)) {
        iconv_close(convert);
        return out;
    }
    out.kind_ = Kind::Other;
    for (std::size_t i = 0; i < out.upperHalf_.size(); ++i) {
        char in = static_cast<char>(0x80 + i);
        char bytes[8];
        char* from = &in;
        char* to = bytes;
        std::size_t inLeft = 1;
        std::size_t outLeft = sizeof bytes;
        iconv(convert, nullptr, nullptr, nullptr, nullptr);
        const bool converted = iconv(convert, &from, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1) &&
                               iconv(convert, nullptr, nullptr, &to, &outLeft) != static_cast<std::size_t>(-1) &&
                               to != bytes;
        const std::string text(bytes, converted ? to : bytes);
        out.upperHalf_[i] = converted && Showable(text, IsLetter(kCp866Upper[i])) ? text : std::string("?");
    }
    iconv_close(convert);
    return out;
}

std::string OutputCodeset::From(std::string_view cp866) const {
    if (kind_ == Kind::Cp866) {
        return std::string(cp866);
    }
    if (kind_ == Kind::Utf8) {
        return Utf8FromCp866(cp866);
    }
    std::string out;
    out.reserve(cp866.size());
    for (const char ch : cp866) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80) {
            out += upperHalf_[byte - 0x80];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace quendal::console
