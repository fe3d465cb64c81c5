#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/console.h"
#include "dialogue/messages.h"

namespace quendal {
namespace {

struct Parsed {
    std::optional<int> number;
    std::string rest;
};

Parsed Parse(const std::string& input) {
    std::size_t at = 0;
    std::string pushedBack;
    const auto number = console::ParseNumber(
        [&]() -> int {
            if (!pushedBack.empty()) {
                const int c = static_cast<unsigned char>(pushedBack.back());
                pushedBack.pop_back();
                return c;
            }
            return at < input.size() ? static_cast<unsigned char>(input[at++]) : -1;
        },
        [&](int c) { pushedBack.push_back(static_cast<char>(c)); });
    return {number, pushedBack + input.substr(at)};
}

TEST(NumberReader, TakesWhatScanningADecimalTakes) {
    struct Case {
        const char* input;
        std::optional<int> number;
        const char* rest;
    };
    const Case cases[] = {
        {"2\n", 2, "\n"},
        {"   7\n", 7, "\n"},
        {"\n\n\t 7\n", 7, "\n"},
        {"7abc\n", 7, "abc\n"},
        {"+3", 3, ""},
        {"-3\n", -3, "\n"},
        {"0", 0, ""},
        {"10", 10, ""},
        {"007", 7, ""},
        {"a\n", std::nullopt, "a\n"},
        {"", std::nullopt, ""},
        {"\n\n", std::nullopt, ""},
        {"-x", std::nullopt, "x"},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483647 - 1, ""},
        {"2147483648", std::nullopt, ""},
        {"99999999999999999999 1", std::nullopt, " 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        const Parsed parsed = Parse(c.input);
        EXPECT_EQ(parsed.number, c.number);
        EXPECT_EQ(parsed.rest, c.rest);
    }
}

TEST(Cp866, TextsBecomeCodePage866) {
    // "Ошибка" in CP866, written out byte by byte.
    constexpr Cp866Text error{"Ошибка"};
    EXPECT_EQ(error.view(), std::string("\x8E\xE8\xA8\xA1\xAA\xA0"));
    constexpr Cp866Text mixed{"ППКОП Quendal 5T16 Ёё №"};
    EXPECT_EQ(mixed.view(), std::string("\x8F\x8F\x8A\x8E\x8F Quendal 5T16 \xF0\xF1 \xFC"));
    EXPECT_EQ(messages::kInfoRule.view(), "\n" + std::string(38, '-') + "\n");
    EXPECT_EQ(messages::kChoosePort.view().substr(0, 4), "\n\x82\xEB\xA1");
    EXPECT_NE(messages::kChoosePort.view().find("COM  \xAF\xAE\xE0\xE2"), std::string_view::npos);
    EXPECT_EQ(messages::kChoosePort.view().back(), '?');
}

// The program's own text in UTF-8 (a tool's) in CP866, as the updater's
// texts are: line ends kept, '?' for what CP866 lacks and for bytes that
// are no UTF-8 of the shortest form.
TEST(Cp866, OwnTextInUtf8BecomesCodePage866) {
    struct Case {
        std::string utf8;
        std::string cp866;
    };
    const Case cases[] = {
        {"File:            image.dat, 528 bytes\n", "File:            image.dat, 528 bytes\n"},
        {"новый микрокод.dat", std::string(Cp866Text{"новый микрокод.dat"}.view())},
        {"Ёё№ ░▓█", std::string(Cp866Text{"Ёё№ ░▓█"}.view())},
        {"日本.dat", "??.dat"},          // three-byte characters CP866 lacks
        {"\xF0\x9F\x98\x80.dat", "?.dat"},  // four bytes: one character
        {"a\xFF" "b\xD0", "a?b?"},       // no UTF-8: a stray byte, a sequence cut short
        {"\xC0\xAF\xED\xA0\x80", "?????"},   // an overlong '/', a surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Cp866FromOwnUtf8(c.utf8), c.cp866);
    }
}

// Names the system gives in UTF-8 (paths, devices' names) shown in CP866:
// every letter of CP866 both ways, '?' for a character that it lacks and
// for bytes that are no UTF-8.
TEST(Cp866, NamesInUtf8AreShownInCodePage866) {
    std::string every;
    for (int byte = 0x20; byte < 0x100; ++byte) {
        every += byte == 0x7F ? '?' : static_cast<char>(byte);  // DEL is a control character
    }
    EXPECT_EQ(Cp866FromUtf8(Utf8FromCp866(every)), every);
    struct Case {
        const char* utf8;
        const char* cp866;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"Café", "Caf?"},                      // é: not in CP866
        {"x\xF0\x9F\x94\x8C!", "x?!"},     // a character beyond U+FFFF
        {"\xFF\xC3", "??"},                  // not UTF-8; cut short
        {"\xD0\x9F\xD0", "\x8F?"},            // П, then a lead byte alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cp866FromUtf8(c.utf8), c.cp866) << c.utf8;
    }
    EXPECT_EQ(Cp866FromUtf8("\x7F"), "\\x7F");
    EXPECT_EQ(Utf8FromCp866(ConsoleBytes("\x8F\n")), "\xD0\x9F\r\n");
    EXPECT_EQ(ConsoleBytes("\x8F\n"), "\x8F\r\n");
}

// Names from outside (a process's name, a USB device's strings, a path)
// that would move the cursor, set the title, answer into the keyboard,
// write to the clipboard or forge a record of the log: every control
// character shown as an escape, in UTF-8 (the log) and CP866 (the console)
// alike; letters kept.
TEST(Cp866, ControlCharactersFromOutsideAreShownAsEscapes) {
    struct Case {
        const char* outside;
        const char* visible;
    };
    const Case cases[] = {
        {"\x1B]0;PWNED\x07\x1B[2J", "\\x1B]0;PWNED\\x07\\x1B[2J"},  // the title set, the screen cleared
        {"\x1B[6n", "\\x1B[6n"},                                      // the terminal's answer as keys
        {"\x1B]52;c;cm0gLXJmIC8=\x07", "\\x1B]52;c;cm0gLXJmIC8=\\x07"},  // the clipboard
        {"FT232R\r   12  итог    обновление завершено", "FT232R\\x0D   12  итог    обновление завершено"},
        {"a\nb\tc\x7F", "a\\x0Ab\\x09c\\x7F"},
        {"\xC2\x9B" "2J", "\\x9B" "2J"},                 // C1: the one-character CSI
        {"\xC0\x9B\xE0\x80\x9B", "?" "?" "?" "?" "?"},  // overlong forms of ESC and CSI
        {"\xED\xA0\x80", "???"},                          // a surrogate
        {"Пульт\x1B", "Пульт\\x1B"},
        {"\xF4\x90\x80\x80", "????"},                    // beyond U+10FFFF
        {"\x1F \x20\xC2\x9F\xC2\xA0", "\\x1F  \\x9F\xC2\xA0"},  // either bound of C0 and C1
        // What changes how a line reads: a forged record after a line
        // separator, text shown backwards, characters that take no room.
        {"a\xE2\x80\xA8  12  итог\xE2\x80\xA9", "a\\u2028  12  итог\\u2029"},
        {"\xE2\x80\xAEtad.exe\xE2\x80\xAC", "\\u202Etad.exe\\u202C"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD", "\\u202A\\u202B\\u202D"},
        {"\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", "\\u2066\\u2069\\u061C"},
        {"\xE2\x80\x8B\xE2\x80\x8F\xE2\x81\xA0\xEF\xBB\xBF", "\\u200B\\u200F\\u2060\\uFEFF"},
        // A backslash that would begin an escape is one: a literal "\x0D"
        // never passes for an escaped CR. Any other stays, as in a path.
        {"FT232R\\x0D  12  итог", "FT232R\\x5Cx0D  12  итог"},
        {"\\u2028\\\\x", "\\x5Cu2028\\\\x5Cx"},
        {"C:\\Quendal\\log.txt\\", "C:\\Quendal\\log.txt\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.visible);
        EXPECT_EQ(VisibleUtf8(c.outside), c.visible);
        EXPECT_EQ(Utf8FromCp866(Cp866FromUtf8(c.outside)), c.visible);
    }
    // Beside them (U+200A, U+2010, U+202F, U+206A): kept.
    const std::string beside = "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xAA";
    EXPECT_EQ(VisibleUtf8(beside), beside);
}

}  // namespace
}  // namespace quendal
