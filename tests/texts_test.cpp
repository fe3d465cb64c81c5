/*
 * Checks the texts the updater shows for device details, answer errors, the progress title, the
 * port list and the reasons a port did not open. Each test walks a table or a range of values,
 * calls one text function and compares the whole string, so a changed space, dot or line end fails
 * too. The port tests build their structures in memory and open no port. Their expected texts are
 * UTF-8 literals, so the CP866 result is converted back before it is compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console/cp866.h"
#include "dialogue/messages.h"
#include "dialogue/texts.h"

namespace quendal {
namespace {

// The rows pin the byte layout. Bytes 0 and 1 are the serial number, low byte first: 0x39, 0x30 is
// 0x3039, shown as 12345. The date prints bytes 4, 3 and 2 in that order: 0x0F, 0x03, 0x11 gives
// 15-3-17. Byte 7 is shown in hexadecimal and byte 8 in decimal with at least two digits, so 0x85,
// 0x90 gives 85.144 and 0x02, 0x07 gives 2.07.
TEST(Texts, DeviceInfoLines) {
    struct Case {
        DeviceInfo info;
        const char* serial;
        const char* date;
        const char* version;
    };
    // Date values are printed as they come, without a range check: 0-0-0 and 255-255-255 both pass
    // through. The row full of 0xFF also shows that hexadecimal letters are lower case and that
    // bytes 5 and 6 leave no trace in the text.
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
    // The counter is wider than the byte it stands for: an 8-bit one would wrap from 255 to 0 and
    // the loop would never end.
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

// The share is rounded to the nearest percent: 37/248 is 14.9 and shows 15. 247/248 is 99.6 and
// would round to 100, yet the title must stay at 99 until the last page is accepted. With no
// pages, 0/0 must give 100 without a division by zero.
TEST(Texts, ProgressTitleRoundsTheShareAndHoldsBack100) {
    struct Case {
        unsigned accepted;
        unsigned pages;
        const char* title;
    };
    const Case cases[] = {
        {0, 248, "Quendal 5T16: 0/248, 0%"},     {37, 248, "Quendal 5T16: 37/248, 15%"},
        {1, 3, "Quendal 5T16: 1/3, 33%"},        {2, 3, "Quendal 5T16: 2/3, 67%"},
        {247, 248, "Quendal 5T16: 247/248, 99%"}, {248, 248, "Quendal 5T16: 248/248, 100%"},
        {0, 0, "Quendal 5T16: 0/0, 100%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressTitle(c.accepted, c.pages), c.title);
    }
}

// --ports: each port on its line, with what is known of it; on Linux the
// adapters follow, each with the line that maps it. Names in UTF-8 are
// shown in CP866, '?' for what it lacks, every control character in them
// as an escape. A device that is no terminal is no port; one the user may
// not open names the group that may, and how to join it.
TEST(Texts, PortListShowsWhatIsKnownOfEachPort) {
    // Describes a port that has been examined. An existing device is taken for a terminal; the
    // entry that needs otherwise resets the field afterwards.
    const auto looked = [](const char* name, const char* path, bool exists, bool mayOpen) {
        PortInfo p;
        p.name = name;
        p.path = path;
        p.looked = true;
        p.exists = exists;
        p.mayOpen = mayOpen;
        p.terminal = exists;
        return p;
    };
    PortList linux;
    linux.mapped = true;
    linux.ports.push_back(looked("COM1", "/dev/ttyS0", true, true));
    linux.ports.push_back(looked("COM2", "/dev/ttyS1", false, false));
    // The two holds of process 42 are merged under one name with both kinds in brackets, while the
    // lock file with process number 0 is listed apart as held by someone unknown. No group is set,
    // so the missing right is told without advice on joining one.
    PortInfo held = looked("COM3", "/tmp/com3", true, false);
    held.target = "/dev/pts/4";
    held.holders = {{HoldKind::FileLock, 42, "minicom"}, {HoldKind::Open, 42, "minicom"}, {HoldKind::LockFile, 0, ""}};
    linux.ports.push_back(held);
    PortInfo usb = looked("COM4", "/dev/ttyUSB0", true, true);
    usb.description = "Café Serial (0403:6001)";
    usb.holders = {{HoldKind::Terminal, 7, "agetty"}};
    linux.ports.push_back(usb);
    // Control characters sit in the path, the target, the description and the holder's name. ESC,
    // BEL and CR must come out as \x1B, \x07 and \x0D, while the Cyrillic words and the run of
    // spaces stay as they are.
    PortInfo hostile = looked("COM5", "/tmp/\x1B]0;PWNED\x07", true, true);
    hostile.target = "/dev/pts/\x1B[2J";
    hostile.description = "\x1B[6n\r   12  итог    обновление завершено";
    hostile.holders = {{HoldKind::Open, 9, "\x1B]52;c;eA==\x07"}};
    hostile.lockFolder = "/run/lock/LCK..pts_9";
    linux.ports.push_back(hostile);
    // The port may be opened, but the terminal flag outranks that: the line says only that this is
    // no serial port, with no word on opening or holders. The kernel console flag of COM8 works
    // the same way.
    PortInfo file = looked("COM6", "/dev/null", true, true);
    file.terminal = false;
    linux.ports.push_back(file);
    PortInfo dialout = looked("COM7", "/dev/ttyS6", true, false);
    dialout.group = "dialout";
    linux.ports.push_back(dialout);
    PortInfo console = looked("COM8", "/dev/ttyS7", true, true);
    console.kernelConsole = true;
    linux.ports.push_back(console);
    // An adapter has no COM name, so its line starts with the path; the number and the mapped path
    // form the indented line below. It leads to the same /dev/ttyUSB0 that COM4 shows as busy, yet
    // reads as free, because each entry is described from its own holders.
    AdapterInfo adapter;
    adapter.port = looked("", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", true, true);
    adapter.port.target = "/dev/ttyUSB0";
    adapter.port.description = "FTDI FT232R USB UART (0403:6001)";
    adapter.comNumber = 4;
    adapter.mappedPath = adapter.port.path;
    linux.adapters = {adapter};

    PortList noAdapters;
    noAdapters.mapped = true;
    noAdapters.ports.push_back(looked("COM1", "/dev/ttyS0", false, false));
    noAdapters.holdersCutShort = true;

    // Neither the list nor its ports are marked as mapped or looked at, so the heading speaks of
    // the system's ports, no adapter section follows and nothing is said of opening or holders.
    // Without a description the line ends after the path, with no colon. COM12 gets one space
    // where COM1 gets two, which keeps the paths in one column.
    PortList windows;
    PortInfo com1;
    com1.name = "COM1";
    com1.path = "\\Device\\Serial0";
    com1.description = "Последовательный порт (COM1)";
    PortInfo com2;  // nothing known of it but its name
    com2.name = "COM2";
    com2.path = "\\Device\\Serial1";
    PortInfo com12;
    com12.name = "COM12";
    com12.path = "\\Device\\VCP0";
    com12.description = "USB Serial Port (COM12)";
    com12.usable = false;
    windows.ports = {com1, com2, com12};

    struct Case {
        const char* what;
        PortList list;
        std::string shown;
    };
    const Case cases[] = {
        {"Linux", linux,
         "Порты программы (COMn - устройство из QUENDAL_COMn, без неё /dev/ttyS(n-1)):\n"
         "COM1  /dev/ttyS0: открыть можно, свободен\n"
         "COM2  /dev/ttyS1: нет устройства\n"
         "COM3  /tmp/com3 -> /dev/pts/4: открыть нельзя: нет прав, "
         "занят: 42 minicom (flock, открыт); неизвестно кем (файл блокировки)\n"
         "COM4  /dev/ttyUSB0: Caf? Serial (0403:6001), открыть можно, занят: 7 agetty (управляющий терминал)\n"
         "COM5  /tmp/\\x1B]0;PWNED\\x07 -> /dev/pts/\\x1B[2J: \\x1B[6n\\x0D   12  итог    обновление завершено, "
         "открыть можно, занят: 9 \\x1B]52;c;eA==\\x07 (открыт), "
         "на месте файла блокировки папка /run/lock/LCK..pts_9 (порту не мешает, оставлена)\n"
         "COM6  /dev/null: это не последовательный порт (не терминал)\n"
         "COM7  /dev/ttyS6: открыть нельзя: нет прав (их даёт группа dialout: sudo usermod -aG dialout $USER, "
         "затем войдите в систему заново), свободен\n"
         "COM8  /dev/ttyS7: консоль ядра: программа через неё не обновляет\n"
         "USB-адаптеры и модемы:\n"
         "/dev/serial/by-id/usb-FTDI_A1-if00-port0 -> /dev/ttyUSB0: FTDI FT232R USB UART (0403:6001), "
         "открыть можно, свободен\n"
         "  QUENDAL_COM4=/dev/serial/by-id/usb-FTDI_A1-if00-port0\n"},
        {"Linux, no adapter, the look at the processes cut short", noAdapters,
         "Порты программы (COMn - устройство из QUENDAL_COMn, без неё /dev/ttyS(n-1)):\n"
         "COM1  /dev/ttyS0: нет устройства\n"
         "USB-адаптеров и модемов нет.\n"
         "Просмотр процессов прерван: время на него вышло. Названы не все, кто держит порт открытым.\n"},
        {"Windows", windows,
         "COM-порты системы:\n"
         "COM1  \\Device\\Serial0: Последовательный порт (COM1)\n"
         "COM2  \\Device\\Serial1\n"
         "COM12 \\Device\\VCP0: USB Serial Port (COM12), программа с ним не работает: только COM1-COM9\n"},
        {"Windows, no port", PortList{}, "COM-порты системы:\nCOM-портов нет.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utf8FromCp866(PortListText(c.list)), c.shown);
    }
}

// The line under the busy message: one for each reason, the group and the
// holder named, the holder's name from outside made visible.
TEST(Texts, EveryReasonAPortDidNotOpenHasItsLine) {
    // The defaults stand for details that are not known. Process number 0 thus means no known
    // holder: Held then speaks of another program instead of naming process 0, and NoRight without
    // a group leaves out the usermod advice.
    const auto result = [](OpenFault fault, long pid = 0, const char* name = "", const char* group = "") {
        OpenResult r;
        r.fault = fault;
        r.holderPid = pid;
        r.holderName = name;
        r.group = group;
        return r;
    };
    struct Case {
        OpenResult result;
        std::string shown;
    };
    const Case cases[] = {
        {result(OpenFault::NoDevice), "Причина: такого устройства нет.\n"},
        {result(OpenFault::NoRight), "Причина: нет прав открыть порт.\n"},
        {result(OpenFault::NoRight, 0, "", "dialout"),
         "Причина: нет прав открыть порт; их даёт группа dialout: sudo usermod -aG dialout $USER, "
         "затем войдите в систему заново.\n"},
        {result(OpenFault::Held, 1234, "minicom"), "Причина: порт занят процессом 1234 minicom.\n"},
        {result(OpenFault::Held, 99, "\x1B]0;PWN\x07"), "Причина: порт занят процессом 99 \\x1B]0;PWN\\x07.\n"},
        {result(OpenFault::Held), "Причина: порт занят другой программой.\n"},
        {result(OpenFault::NotSerial), "Причина: это не последовательный порт.\n"},
        {result(OpenFault::KernelConsole), "Причина: это консоль ядра, обновлять через неё нельзя.\n"},
        {result(OpenFault::ForeignLink), "Причина: путь к порту идёт через ссылку другого пользователя.\n"},
        {result(OpenFault::OtherDevice), "Причина: под этим именем теперь другое устройство.\n"},
        {result(OpenFault::Settings), "Причина: порт не принимает настройки линии.\n"},
        {result(OpenFault::Failed), "Причина: система отказала в открытии порта.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Utf8FromCp866(OpenFaultText(c.result)), c.shown);
    }
}

}  // namespace
}  // namespace quendal
