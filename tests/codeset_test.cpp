// The codeset of the text out on Linux: which one the locale variables
// name, and the texts in it, with nothing that a terminal takes for a
// control.
#include <gtest/gtest.h>

#include <string>

#include "console/codeset_linux.h"
#include "console/cp866.h"

namespace quendal::console {
namespace {

TEST(LocaleCodeset, TheFirstVariableSetAndNotEmptyNamesIt) {
    struct Case {
        const char* lcAll;  // nullptr: unset
        const char* lcCtype;
        const char* lang;
        const char* codeset;
    };
    const Case cases[] = {
        {nullptr, nullptr, "ru_RU.UTF-8", "UTF-8"},
        {nullptr, nullptr, "ru_RU.KOI8-R@cyrillic", "KOI8-R"},
        {"ru_RU.CP866", "ru_RU.CP1251", "ru_RU.UTF-8", "CP866"},  // LC_ALL over LC_CTYPE over LANG
        {nullptr, "ru_RU.CP1251", "ru_RU.UTF-8", "CP1251"},
        {"", "ru_RU.CP1251", "ru_RU.UTF-8", "CP1251"},  // set but empty: as unset
        {"", "", "ru_RU.KOI8-R", "KOI8-R"},
        {"C", "ru_RU.CP1251", "ru_RU.UTF-8", ""},  // C and POSIX name none
        {"POSIX", nullptr, nullptr, ""},
        {"C.UTF-8", nullptr, nullptr, "UTF-8"},
        {"xx_XX", nullptr, "ru_RU.KOI8-R", ""},  // names none and is not installed
        {nullptr, nullptr, nullptr, ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "(unset)") + " LC_CTYPE=" +
                     (c.lcCtype ? c.lcCtype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        EXPECT_EQ(LocaleCodeset(c.lcAll, c.lcCtype, c.lang), c.codeset);
    }
}

// Every byte of CP866's upper half, and ASCII, in the codesets a Russian
// terminal may have.
TEST(OutputCodeset, TextsInTheNamedCodeset) {
    const std::string letters = "\x8F\xE3\xAB\xEC\xE2 \xF0\xF1 5T16\r\n";  // "Пульт Ёё 5T16"
    struct Case {
        const char* codeset;
        OutputCodeset::Kind kind;
        std::string shown;
    };
    const Case cases[] = {
        {"", OutputCodeset::Kind::Utf8, "Пульт Ёё 5T16\r\n"},
        {"utf8", OutputCodeset::Kind::Utf8, "Пульт Ёё 5T16\r\n"},
        {"IBM866", OutputCodeset::Kind::Cp866, letters},
        {"KOI8-R", OutputCodeset::Kind::Other, "\xF0\xD5\xCC\xD8\xD4 \xB3\xA3 5T16\r\n"},
        {"ISO-8859-5", OutputCodeset::Kind::Other, "\xBF\xE3\xDB\xEC\xE2 \xA1\xF1 5T16\r\n"},
        {"NO-SUCH-CODESET", OutputCodeset::Kind::Utf8, "Пульт Ёё 5T16\r\n"},
        {"UTF-16", OutputCodeset::Kind::Utf8, "Пульт Ёё 5T16\r\n"},  // ASCII not as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeset);
        const OutputCodeset codeset = OutputCodeset::Named(c.codeset);
        EXPECT_EQ(codeset.kind(), c.kind);
        EXPECT_EQ(codeset.From(letters), c.shown);
    }
}

// What comes out of the conversion for a terminal that is not CP866: no
// byte 0x80-0x9F but of a letter (8-bit C1 controls to a terminal that
// honours them: «░ ° ·» are DCS, ST and PM in KOI8-R) and no control byte
// at all; a CP866 terminal takes every byte as a character.
TEST(OutputCodeset, NothingComesOutAsAControl) {
    std::string upper;
    for (int byte = 0x80; byte < 0x100; ++byte) {
        upper += static_cast<char>(byte);
    }
    for (const char* name : {"KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5", "MAC-CYRILLIC", "GB18030", "SHIFT_JIS",
                             "ISO-2022-JP", "UTF-8"}) {
        SCOPED_TRACE(name);
        const OutputCodeset codeset = OutputCodeset::Named(name);
        for (std::size_t i = 0; i < upper.size(); ++i) {
            const std::string shown = codeset.From(upper.substr(i, 1));
            const bool letter = kCp866Upper[i] >= 0x0400 && kCp866Upper[i] <= 0x04FF;
            for (const char ch : shown) {
                const auto byte = static_cast<unsigned char>(ch);
                EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "CP866 byte " << 0x80 + i;
                if (codeset.kind() == OutputCodeset::Kind::Other) {
                    EXPECT_FALSE(!letter && byte >= 0x80 && byte <= 0x9F) << "CP866 byte " << 0x80 + i;
                }
            }
        }
    }
    EXPECT_EQ(OutputCodeset::Named("KOI8-R").From(Cp866FromUtf8("x░°·y")), "x???y");
    EXPECT_EQ(OutputCodeset::Named("KOI8-R").From(Cp866FromUtf8("ЯФИВ")), "\xF1\xE6\xE9\xF7");
    EXPECT_EQ(OutputCodeset::Named("CP866").From(Cp866FromUtf8("░°·")), "\xB0\xF8\xFA");
}

}  // namespace
}  // namespace quendal::console
