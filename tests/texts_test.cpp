#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dialogue/messages.h"
#include "dialogue/texts.h"

namespace quendal {
namespace {

TEST(Texts, DeviceInfoLines) {
    struct Case {
        DeviceInfo info;
        const char* serial;
        const char* date;
        const char* version;
    };
    const Case cases[] = {
        {{{0x39, 0x30, 0x11, 0x03, 0x0F, 0x00, 0x00, 0x02, 0x07}}, "12345", "15-3-17", "2.07"},
        {{{0x01, 0x02, 0, 0, 0, 0, 0, 0x85, 0x90}}, "513", "0-0-0", "85.144"},
        {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "65535", "255-255-255", "ff.255"},
        {{{0, 0, 1, 2, 3, 0, 0, 0x10, 0x05}}, "0", "3-2-1", "10.05"},
    };
    for (const Case& c : cases) {
        // "Серийный номер прибора", "Дата выпуска", "Версия ПО" in CP866.
        const std::string expected = std::string(messages::kInfoRule.view()) +
                                     "\x91\xA5\xE0\xA8\xA9\xAD\xEB\xA9 \xAD\xAE\xAC\xA5\xE0 \xAF\xE0\xA8\xA1\xAE\xE0\xA0 .... " +
                                     c.serial + "\n\x84\xA0\xE2\xA0 \xA2\xEB\xAF\xE3\xE1\xAA\xA0............... " + c.date +
                                     "\n\x82\xA5\xE0\xE1\xA8\xEF \x8F\x8E ................. " + c.version + "\n";
        EXPECT_EQ(DeviceInfoText(c.info), expected) << c.serial;
    }
}

TEST(Texts, EveryAnswerThatStopsTheUpdateHasItsLine) {
    for (unsigned answer = 0; answer < 256; ++answer) {
        if (answer == 0x01 || answer == 0x06) {
            continue;
        }
        std::string expected;
        if (answer == 0x15) {
            expected = messages::kTransferError.view();
        } else if (answer == 0x16) {
            expected = messages::kPageWriteError.view();
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", answer);
            // "Ошибка(00)-НЕИЗВЕСТНЫЙ ОТВЕТ 0xNN\n" in CP866.
            expected = std::string("\x8E\xE8\xA8\xA1\xAA\xA0(00)-\x8D\x85\x88\x87\x82\x85\x91\x92\x8D\x9B\x89 \x8E\x92\x82\x85\x92 ") + hex + "\n";
        }
        EXPECT_EQ(AnswerErrorText(static_cast<std::uint8_t>(answer)), expected) << answer;
    }
}

}  // namespace
}  // namespace quendal
