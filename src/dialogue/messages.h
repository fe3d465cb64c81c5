// Every text the update dialogue shows, in CP866. "\n" is a line end
// (written as CR LF); nothing is added to a text. A text that carries
// values names their types (dialogue/text_format.h).
#pragma once

#include "console/cp866.h"
#include "dialogue/text_format.h"

namespace quendal::messages {

// A Cp866Text goes out exactly as it stands and FormatText does not take one. A text that gains a
// value has to move to Format, where its conversions are checked against the types.
inline constexpr Cp866Text kTitle{"Программа обновления ППКОП Quendal 5T16\n"};
inline constexpr Cp866Text kGiveImageName{"Укажите имя .dat файла в командной строке \n"};
// Ends at the question mark without a line end, so the cursor stays on this line for the answer.
inline constexpr Cp866Text kChoosePort{"\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?"};
inline constexpr Cp866Text kWrongInput{"\nНеправильный ввод. \n"};
// FormatText sizes its result to the values, so a long device path is not cut here. The line is
// ended, and the reason that follows starts at the left edge.
inline constexpr auto kPortUnavailable = Format<const char*>("Ошибка: %s занят, неисправен или отсутствует.\n");
// The line after kPortUnavailable: why the port did not open.
inline constexpr Cp866Text kWhyNoDevice{"Причина: такого устройства нет.\n"};
inline constexpr Cp866Text kWhyNoRight{"Причина: нет прав открыть порт.\n"};
// The group's name stands twice in the text, so the text takes two values. A positional conversion
// such as %1$s would not compile, because Check stops at the '$'.
inline constexpr auto kWhyNoRightGroup = Format<const char*, const char*>(
    "Причина: нет прав открыть порт; их даёт группа %s: sudo usermod -aG %s $USER, затем войдите в систему заново.\n");
// Process number first, then its name. The two types differ, so arguments given in the wrong order
// do not compile.
inline constexpr auto kWhyHeldBy = Format<int, const char*>("Причина: порт занят процессом %d %s.\n");
// Names no process, unlike kWhyHeldBy, so it needs neither a number nor a name to be known.
inline constexpr Cp866Text kWhyHeld{"Причина: порт занят другой программой.\n"};
inline constexpr Cp866Text kWhyNotSerial{"Причина: это не последовательный порт.\n"};
inline constexpr Cp866Text kWhyKernelConsole{"Причина: это консоль ядра, обновлять через неё нельзя.\n"};
inline constexpr Cp866Text kWhyForeignLink{"Причина: путь к порту идёт через ссылку другого пользователя.\n"};
inline constexpr Cp866Text kWhyOtherDevice{"Причина: под этим именем теперь другое устройство.\n"};
inline constexpr Cp866Text kWhySettings{"Причина: порт не принимает настройки линии.\n"};
inline constexpr Cp866Text kWhyFailed{"Причина: система отказала в открытии порта.\n"};
// The leading line end moves the text off the line of kChoosePort, which has none of its own.
inline constexpr auto kPortOpenPowerOn = Format<const char*>(
    "\n%s открыт. Включите питание прибора или нажмите любую клавишу для выхода.\n");
inline constexpr Cp866Text kLoaderNotFound{
    "Загрузчик не обнаружен.\nДля завершения программы нажмите любую клавишу."};
// Begins with a line end, like kPortWriteError, so that it gets a line of its own even after a row
// of kPageAccepted dots, which leaves its line open.
inline constexpr Cp866Text kPortReadError{"\nОшибка чтения из порта"};
inline constexpr Cp866Text kPortWriteError{"\nОшибка записи в порт"};
inline constexpr Cp866Text kInfoRule{"\n--------------------------------------\n"};
// The dots pad the three labels of this block to one width, so that the values start in the same
// column. A reworded label needs its dots counted again.
inline constexpr auto kSerialNumber = Format<int>("Серийный номер прибора .... %d\n");
// Plain %d adds no leading zeros: the values 1, 2 and 2020 print as 1-2-2020.
inline constexpr auto kReleaseDate = Format<int, int, int>("Дата выпуска............... %d-%d-%d\n");
// The first number is printed in hexadecimal and the second in decimal with at least two digits:
// 0x16 and 5 give 16.05. A decimal first number would show 22.05 for the same values.
inline constexpr auto kSoftwareVersion = Format<unsigned, unsigned>("Версия ПО ................. %x.%.2u\n");

inline constexpr Cp866Text kImageOpenError{"Ошибка открытия файла .dat\n"};
inline constexpr Cp866Text kImageDamaged{"Ошибка: файл .dat повреждён или неполон\n"};
inline constexpr Cp866Text kUnknownDataType{"Неизвестный тип данных\n"};
// Uses the conversions of kSoftwareVersion, so the version in the panel and the version in the
// image can be compared as printed. Change both together, and kLogImageFirmware with them.
inline constexpr auto kUpdatingFirmware = Format<unsigned, unsigned>("\nВыполняется обновление до версии %x.%.2u\n");
// Has no line end, unlike kUpdatingFirmware: what is shown next continues on this line.
inline constexpr Cp866Text kUpdatingEventCodes{"\nВыполняется обновление кодов событий"};
// One character and no line end, so that repeated showings grow into a row.
inline constexpr Cp866Text kPageAccepted{"."};
inline constexpr Cp866Text kTransferError{"Ошибка(01)-ОШИБКА ПЕРЕДАЧИ ДАННЫХ\n"};
inline constexpr Cp866Text kPageWriteError{"Ошибка(02)-ОШИБКА ЗАПИСИ СТРАНИЦЫ\n"};
inline constexpr auto kOtherError = Format<const char*>("Ошибка(00)-%s\n");
// At least two hexadecimal digits, padded with zero: 7 prints as 0x07 and 255 as 0xFF. The text
// leaves its line open.
inline constexpr auto kUnknownAnswer = Format<unsigned>("НЕИЗВЕСТНЫЙ ОТВЕТ 0x%02X");
// Said when a signal (Ctrl+C among them, on Linux) ends the run: the
// signal, and the last page accepted or that none was, when a page went out.
inline constexpr auto kInterrupted = Format<int>("\nПрервано сигналом %d");
// A continuation of kInterrupted, which leaves its line open for it. For signal 2 after page 12
// the two together read "Прервано сигналом 2, последняя принятая страница 12". The leading comma
// belongs to this piece, so leaving the piece out leaves no stray punctuation.
inline constexpr auto kInterruptedAccepted = Format<unsigned>(", последняя принятая страница %u");
inline constexpr Cp866Text kInterruptedNoneAccepted{", ни одна страница не принята"};
// Closes the line of kInterrupted, whose pieces carry no line end at their tails.
inline constexpr Cp866Text kInterruptedEnd{"\n"};
// Stops without a line end after asking for a key, as kLoaderNotFound does.
inline constexpr Cp866Text kUpdateComplete{
    "\nОбновление микрокода завершенно.\nДля завершения программы нажмите любую клавишу."};

// The progress in the console window's title during the transfer: pages
// accepted, pages of the image, the share done.
inline constexpr auto kProgressTitle = Format<unsigned, unsigned, unsigned>("Quendal 5T16: %u/%u, %u%%");

// --- The options ---------------------------------------------------------------

// The usage, as each system writes its commands.
inline constexpr Cp866Text kUsage{
    "Программа обновления ППКОП Quendal 5T16\n"
    "\n"
    "Запуск: quendal-update ФАЙЛ.dat\n"
    "  Загружает в прибор микрокод (прошивку) или таблицу кодов событий из файла\n"
    "  обновления ФАЙЛ.dat. Номер COM-порта (1-9) программа спросит сама.\n"
    "\n"
    "  quendal-update --help      эта справка (также -h)\n"
    "  quendal-update --version   версия программы\n"
    "  quendal-update --ports     последовательные порты: какие есть и чем заняты\n"
    "  quendal-update --identify  сведения о приборе, ничего в него не записывая\n"
    "Параметр действует, только если он единственный и файла с таким именем нет.\n"
    "\n"
    "Переменные окружения:\n"
    "  QUENDAL_LOG=ФАЙЛ          дописывать в ФАЙЛ журнал обмена с прибором\n"
    "  QUENDAL_COMn=УСТРОЙСТВО   устройство порта COMn, n от 1 до 9;\n"
    "                            без неё COMn - это /dev/ttyS(n-1)\n"
    "\n"
    "Подробно: руководство техника (/usr/share/doc/quendal-update/guide-ru.md.gz)\n"
    "и man quendal-update.\n"};
// Shares its first lines and several options with kUsage, so a change to an option's meaning has
// to be made in both. The quotes around the whole assignment are cmd syntax: they keep blanks
// typed after the value out of the file's name.
inline constexpr Cp866Text kUsageWindows{
    "Программа обновления ППКОП Quendal 5T16\n"
    "\n"
    "Запуск: quendal-update.exe ФАЙЛ.dat\n"
    "  Загружает в прибор микрокод (прошивку) или таблицу кодов событий из файла\n"
    "  обновления ФАЙЛ.dat. Номер COM-порта (1-9) программа спросит сама.\n"
    "\n"
    "  quendal-update.exe /?          эта справка (также --help, -h)\n"
    "  quendal-update.exe --version   версия программы\n"
    "  quendal-update.exe --ports     COM-порты: какие есть и как называются\n"
    "  quendal-update.exe --identify  сведения о приборе, ничего в него не записывая\n"
    "Параметр действует, только если он единственный и файла с таким именем нет.\n"
    "\n"
    "Журнал обмена с прибором: перед запуском в том же окне задайте его файл,\n"
    "и программа будет дописывать журнал в него:\n"
    "  set \"QUENDAL_LOG=журнал.txt\"\n"
    "\n"
    "Подробно: руководство техника guide-ru.txt в папке программы.\n"};
// The version is a value, not part of the literal; kLogHeader takes one in the same way.
inline constexpr auto kVersionLine = Format<const char*>("quendal-update %s\n");

// --ports. A port's line: its name, its path, where a link leads, then
// what is known of it.
inline constexpr Cp866Text kPortsMapped{"Порты программы (COMn - устройство из QUENDAL_COMn, без неё /dev/ttyS(n-1)):\n"};
inline constexpr Cp866Text kPortsOfSystem{"COM-порты системы:\n"};
inline constexpr Cp866Text kNoPorts{"COM-портов нет.\n"};
inline constexpr Cp866Text kAdapters{"USB-адаптеры и модемы:\n"};
inline constexpr Cp866Text kNoAdapters{"USB-адаптеров и модемов нет.\n"};
// The first column is padded to five characters, enough for COM10; a longer name is not cut but
// shifts its line. The last two values bring their own separators (kLinkTo, kPortState), so an
// empty string for either leaves no gap. A full line reads "COM3  /dev/ttyS2 -> /dev/ttyUSB0:
// свободен".
inline constexpr auto kPortLine = Format<const char*, const char*, const char*, const char*>("%-5s %s%s%s\n");
// As kPortLine, but without the name column.
inline constexpr auto kAdapterLine = Format<const char*, const char*, const char*>("%s%s%s\n");
// Wraps one of the state texts below. They carry neither the colon nor a line end, and a new one
// should not either.
inline constexpr auto kPortState = Format<const char*>(": %s");
// The leading blank and arrow are part of the piece, so a path that is no link can be followed by
// an empty string.
inline constexpr auto kLinkTo = Format<const char*>(" -> %s");
inline constexpr Cp866Text kPortAbsent{"нет устройства"};
inline constexpr Cp866Text kPortMayOpen{"открыть можно"};
inline constexpr Cp866Text kPortMayNotOpen{"открыть нельзя: нет прав"};
// Takes the group twice, as kWhyNoRightGroup does. It is a state inside a port's line, so it has
// no line end.
inline constexpr auto kPortMayNotOpenGroup = Format<const char*, const char*>(
    "открыть нельзя: нет прав (их даёт группа %s: sudo usermod -aG %s $USER, затем войдите в систему заново)");
inline constexpr Cp866Text kPortNotTerminal{"это не последовательный порт (не терминал)"};
inline constexpr auto kPortLockFolder = Format<const char*>("на месте файла блокировки папка %s (порту не мешает, оставлена)");
inline constexpr Cp866Text kPortFree{"свободен"};
inline constexpr Cp866Text kPortKernelConsole{"консоль ядра: программа через неё не обновляет"};
// The value is text already made, in the form of kHolder or kHolderUnknown.
inline constexpr auto kPortHeld = Format<const char*>("занят: %s");
// Number, name, then how the port is held, in words such as those of the four kHeld texts below:
// 812, cat and "flock" give "812 cat (flock)".
inline constexpr auto kHolder = Format<int, const char*, const char*>("%d %s (%s)");
// For a holder without a number or a name; the brackets still tell how the port is held.
inline constexpr auto kHolderUnknown = Format<const char*>("неизвестно кем (%s)");
inline constexpr Cp866Text kHeldByLockFile{"файл блокировки"};
inline constexpr Cp866Text kHeldByFileLock{"flock"};
inline constexpr Cp866Text kHeldAsTerminal{"управляющий терминал"};
inline constexpr Cp866Text kHeldOpen{"открыт"};
inline constexpr Cp866Text kPortNotUsable{"программа с ним не работает: только COM1-COM9"};
// A whole sentence with its own line end, unlike the states above: it speaks of the listing and
// not of one port.
inline constexpr Cp866Text kHoldersCutShort{
    "Просмотр процессов прерван: время на него вышло. Названы не все, кто держит порт открытым.\n"};
// Prints an assignment in the form kUsage describes: 1 and /dev/ttyUSB0 give "
// QUENDAL_COM1=/dev/ttyUSB0", which can be copied without the indent.
inline constexpr auto kAdapterMapping = Format<unsigned, const char*>("  QUENDAL_COM%u=%s\n");

// --- The log (QUENDAL_LOG) --------------------------------------------------------

// Said once on standard error, with the path and why.
inline constexpr auto kLogRefused = Format<const char*, const char*>(
    "Журнал QUENDAL_LOG=%s не ведётся: %s. Обновление идёт без него.\n");
// The counterpart of kLogRefused for a log that was opened and failed later. Both take the path
// first and the reason second, and as both are strings, the compiler does not notice a swap.
inline constexpr auto kLogStopped = Format<const char*, const char*>(
    "Журнал QUENDAL_LOG=%s прерван: %s. Обновление идёт без него.\n");
// This and the reasons down to kLogWriteFailed are set into the middle of kLogRefused or
// kLogStopped, so they start in lower case and have neither a full stop nor a line end.
inline constexpr Cp866Text kLogCannotOpen{"файл нельзя создать или открыть"};
inline constexpr Cp866Text kLogNotRegularFile{"это не обычный файл (ссылка, папка, устройство)"};
inline constexpr Cp866Text kLogNotOwned{"файл принадлежит другому пользователю"};
inline constexpr Cp866Text kLogOtherNames{"у файла есть другие имена (жёсткие ссылки)"};
inline constexpr Cp866Text kLogForeignLink{"путь идёт через ссылку другого пользователя"};
inline constexpr Cp866Text kLogTooLarge{"файл достиг предела размера"};
inline constexpr Cp866Text kLogDiskFull{"на диске нет места"};
inline constexpr Cp866Text kLogWriteFailed{"ошибка записи"};

// The records, each after its stamp: a label, then what happened.
inline constexpr auto kLogHeader = Format<const char*, const char*>("начало  quendal-update %s, %s; время записей - мс от начала");
// The labels of the records are padded to eight characters, here and inside the longer texts
// below, so that what happened starts in one column. A new label should keep that width.
inline constexpr Cp866Text kLogPort{"порт    "};
inline constexpr Cp866Text kLogPortIs{" = "};
inline constexpr Cp866Text kLogLinkTo{" -> "};
inline constexpr Cp866Text kLogDescriptionOpen{" ("};
inline constexpr Cp866Text kLogDescriptionClose{")"};
// The value stands between quotes, so quotes, backslashes and line ends in it must be escaped
// first; Show does this through Escaped.
inline constexpr auto kLogShown = Format<const char*>("экран   \"%s\"");
inline constexpr Cp866Text kLogSent{"->      "};
inline constexpr Cp866Text kLogReceived{"<-      "};
// Follows the bytes that did move: a read that got 3 of 8 bytes before its time ran out ends in "
// (время вышло: 3 из 8 байт)".
inline constexpr auto kLogShort = Format<const char*, unsigned, unsigned>(" (%s: %u из %u байт)");
inline constexpr Cp866Text kLogTimedOut{"время вышло"};
inline constexpr Cp866Text kLogLineGone{"линия пропала"};
inline constexpr Cp866Text kLogFailed{"отказ"};
inline constexpr Cp866Text kLogPurged{"сброс   принятое и не прочитанное"};
inline constexpr Cp866Text kLogPurgeFailed{"сброс   отказ"};
inline constexpr Cp866Text kLogHoldersUnseen{
    "порт    просмотр процессов прерван: время на него вышло; занят ли порт, решили только flock и TIOCEXCL"};
inline constexpr auto kLogPortGone = Format<const char*>("порт    %s: линия пропала, порт закрыт; открывается снова");
inline constexpr auto kLogPortOpenedAgain = Format<const char*>("порт    %s открыт снова");
// Ends in a colon and a blank, waiting for the reason; kLogWaitGoesOn closes the record after it.
inline constexpr auto kLogPortNotOpened = Format<const char*>("порт    %s не открыт: ");
inline constexpr Cp866Text kLogWaitGoesOn{"; ожидание продолжается"};
// The device at each open: name, what it resolves to, major:minor, driver, USB.
inline constexpr Cp866Text kLogDevice{"устр.   "};
// Major number, then minor: 188 and 0 give ", 188:0".
inline constexpr auto kLogDeviceNumbers = Format<unsigned, unsigned>(", %u:%u");
inline constexpr Cp866Text kLogDeviceDriver{", драйвер "};
inline constexpr Cp866Text kLogDeviceUsb{", USB "};
inline constexpr Cp866Text kLogDeviceSerial{", серийный номер "};
inline constexpr auto kLogRepeat = Format<unsigned>("повтор  страница %u");
inline constexpr Cp866Text kLogImage{"образ   "};
// The size comes as text already made from the number. It can exceed an unsigned, and Check knows
// no length modifier that would let a wider integer through.
inline constexpr auto kLogImageSize = Format<const char*>(", %s байт");
inline constexpr auto kLogImageFirmware = Format<unsigned, unsigned>(", микрокод до версии %x.%.2u");
inline constexpr Cp866Text kLogImageEventCodes{", коды событий"};
inline constexpr auto kLogImageDigest = Format<const char*>(", SHA-256 %s");
inline constexpr auto kLogImageNotRead = Format<const char*>(", не прочитан: %s");
inline constexpr Cp866Text kLogImageAbsent{"нет такого файла"};
inline constexpr Cp866Text kLogImageNoRight{"нет прав на чтение"};
inline constexpr Cp866Text kLogImageCannotOpen{"файл не открывается"};
inline constexpr Cp866Text kLogImageNotRegular{"это не обычный файл (папка, канал, устройство)"};
inline constexpr Cp866Text kLogImageReadError{"ошибка чтения"};
inline constexpr Cp866Text kLogImageChanged{"файл менялся, пока его читали"};
inline constexpr Cp866Text kLogIdentify{"опрос   только сведения о приборе (--identify): без образа, в прибор ничего не пишется"};
// The elapsed time and the rate are 64-bit numbers, so they come as strings, like the size in
// kLogImageSize; the three counters fit an unsigned.
inline constexpr auto kLogExchange = Format<unsigned, unsigned, unsigned, const char*, const char*>(
    "обмен   страниц отправлено %u, принято %u, повторов %u, %s мс, %s байт/с");
// The start of the outcome record. The pieces below are appended only where they apply, and each
// brings its own comma.
inline constexpr auto kLogOutcome = Format<const char*, int>("итог    %s, код завершения %d");
inline constexpr auto kLogOutcomePort = Format<const char*>(", порт %s");
inline constexpr auto kLogOutcomeAccepted = Format<unsigned>(", последняя принятая страница %u");
inline constexpr Cp866Text kLogOutcomeNoneAccepted{", ни одна страница не принята"};
// Can follow either of the two pieces above: a run may stop on a page with or without an earlier
// one accepted.
inline constexpr auto kLogOutcomeStopped = Format<unsigned>(", остановка на странице %u");
// The record of a signal that ends the run, with the port and the pages as
// the outcome tells them; once the outcome was written, one that is no
// second outcome.
inline constexpr auto kLogSignal = Format<int>("итог    конец по сигналу %d");
// Bears another label than kLogSignal, so that a log keeps a single "итог" record when a signal
// comes after the outcome.
inline constexpr auto kLogSignalAfterOutcome = Format<int>("сигнал  %d после итога");
// These phrases fill the first value of kLogOutcome, so they have no capital and no line end.
inline constexpr Cp866Text kOutcomeComplete{"обновление завершено"};
inline constexpr Cp866Text kOutcomeLeft{"выход по Esc"};
inline constexpr Cp866Text kOutcomeFailed{"обновление не выполнено"};
inline constexpr Cp866Text kOutcomeIdentified{"прибор опрошен"};
inline constexpr Cp866Text kOutcomeNotIdentified{"опрос не выполнен"};

}  // namespace quendal::messages
