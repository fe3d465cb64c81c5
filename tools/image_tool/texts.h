// The texts of `quendal-image`, in Russian like the updater's: its usage,
// the labels of info's lines and the words of their values, make's report,
// the errors and the system's reasons, in UTF-8 (the tool's text until the
// console shows it, as it shows the updater's, in CP866 or the locale's
// codeset). Each "{}" takes a value, in order; every character is one that
// CP866 holds.
#pragma once

namespace quendal::image_tool::texts {

// The labels, each followed by a colon and padded to one column.
inline constexpr const char* kFile = "Файл";
inline constexpr const char* kKind = "Вид";
inline constexpr const char* kTargetVersion = "Новая версия";
inline constexpr const char* kPagesInFile = "Страниц в файле";
inline constexpr const char* kPanelPages = "Страницы прибора";
inline constexpr const char* kNote = "Примечание";
inline constexpr const char* kVerdict = "Итог";
inline constexpr unsigned kLabelColumn = 18;  // characters, the colon included

// The file's size: "проба.dat, 5136 байт".
inline constexpr const char* kBytes = " байт";

// The kinds.
inline constexpr const char* kFirmware = "микрокод";
inline constexpr const char* kEventCodes = "коды событий";
inline constexpr const char* kUnknownKind = "неизвестен (байт 10 равен 0x{})";

// The panel's pages: "0-19", or none.
inline constexpr const char* kNoPages = "нет";

// What the data part holds: "1 и неполная последняя страница в 255 байт";
// what lies beyond the bound: "за страницей 247 лежит ещё страниц: 52; это
// не будет передано: микрокод помещается не более чем в 248 страниц".
inline constexpr const char* kShortLastPage = " и неполная последняя страница в {} байт";
inline constexpr const char* kMoreThan = "больше {}";
inline constexpr const char* kBeyondLead = "за страницей {} лежит ещё ";
inline constexpr const char* kBeyondPages = "страниц: {}";
inline constexpr const char* kBeyondBytes = " и байт: {}";
inline constexpr const char* kMoreData = "что-то";
inline constexpr const char* kBeyondTail = "; это не будет передано: {} помещается не более чем в {} страниц";
inline constexpr const char* kFirmwareHolds = "микрокод";
inline constexpr const char* kEventCodesHold = "таблица кодов событий";

// The verdicts.
inline constexpr const char* kLoadable = "загрузится, страниц к передаче: {}";
inline constexpr const char* kRefused = "не загрузится";
inline constexpr const char* kShortHeader = "не загрузится: короткий заголовок ({}, а нужно {} байт)";
inline constexpr const char* kHeaderBytes = "{} байт";
inline constexpr const char* kFewerBytes = "меньше";
inline constexpr const char* kUnknownKindVerdict = "не загрузится: неизвестный вид";
inline constexpr const char* kShortLastPageVerdict = "не загрузится: неполная последняя страница (данные - не целое число страниц по {} байт)";
inline constexpr const char* kCannotOpen = "не загрузится: файл не открывается";
inline constexpr const char* kNotRegular = "не загрузится: это не обычный файл";
inline constexpr const char* kReadError = "не загрузится: файл не прочитан до конца";
inline constexpr const char* kChanged = "не загрузится: файл изменился, пока его читали";

// The usage; each "{}" is the program's name as the system starts it.
inline constexpr const char* kUsage =
    "Запуск: {} info ФАЙЛ\n"
    "        {} make --kind firmware|events --version X.YY\n"
    "             (--pages N [--seed S] | --data ФАЙЛ) -o ВЫХОД\n"
    "             [--kind-byte B] [--truncate-bytes K]\n"
    "        {} --help | --version\n"
    "\n"
    "info  показывает вид, новую версию и страницы файла обновления, страницы\n"
    "      прибора, которые они займут, и загрузит ли его программа обновления.\n"
    "      Код завершения 0, если загрузит, 1, если откажется.\n"
    "\n"
    "make  пишет файл обновления: заголовок в 16 байт (байт 0 - X как\n"
    "      шестнадцатеричное число, байт 1 - YY, байт 10 - вид), затем либо N\n"
    "      страниц случайных байтов от начального числа S (по умолчанию 1),\n"
    "      либо байты ФАЙЛА, дополненные байтами 0xFF до целых страниц. N может\n"
    "      быть больше, чем вмещает вид (248 страниц микрокода, 56 страниц кодов\n"
    "      событий). Версия пишется так, как её покажет прибор: 3.05, не 3.5.\n"
    "      Для файлов, которые программа обновления должна отвергнуть:\n"
    "        --kind-byte B       записать вместо вида байт B (0-255)\n"
    "        --truncate-bytes K  отрезать K байт от конца файла\n"
    "\n"
    "      Код завершения 0, если файл записан, 1, если его нельзя записать\n"
    "      или нельзя прочитать ФАЙЛ (сообщение говорит почему).\n"
    "\n"
    "Код завершения 2 при неверном запуске.\n";

// An error of usage: the program's name, the message, then where help is.
inline constexpr const char* kUsageError = "{}: {}\n(справка: {} --help)\n";
// Any other error: the program's name and the message.
inline constexpr const char* kError = "{}: {}\n";

// What is wrong with the command line. A value or an argument given is
// shown between the quotes.
inline constexpr const char* kNoCommand = "нужна команда: info или make";
inline constexpr const char* kUnknownCommand = "неизвестная команда \"{}\"";
inline constexpr const char* kInfoNeedsFile = "info: нужен ФАЙЛ";
inline constexpr const char* kInfoTakesOneFile = "info: нужен один ФАЙЛ";
inline constexpr const char* kUnexpectedArgument = "лишний аргумент \"{}\"";
inline constexpr const char* kUnknownOption = "неизвестный параметр \"{}\"";
inline constexpr const char* kMissingValue = "нет значения у {}";
inline constexpr const char* kInvalidValue = "неверное значение {}: \"{}\" ({})";
inline constexpr const char* kKinds = "firmware или events";
inline constexpr const char* kVersionForm =
    "X.YY, как её покажет прибор: X шестнадцатеричное от 0 до FF без нулей впереди, YY десятичное от 00 до 255";
inline constexpr const char* kFromTo = "от {} до {}";
inline constexpr const char* kAFile = "файл";
inline constexpr const char* kAByteCount = "число байт";
inline constexpr const char* kNeedsKind = "make: нужен --kind firmware|events";
inline constexpr const char* kNeedsVersion = "make: нужен --version X.YY";
inline constexpr const char* kNeedsPagesOrData = "make: нужен либо --pages N, либо --data ФАЙЛ";
inline constexpr const char* kSeedWithPages = "--seed задаётся только вместе с --pages";
inline constexpr const char* kNeedsOutput = "make: нужен -o ВЫХОД";
inline constexpr const char* kTruncateTooMuch = "--truncate-bytes {} - больше, чем байт в файле ({})";

// make's files: what could not be done with which, and the system's reason.
inline constexpr const char* kCannotOpenFile = "нельзя открыть {}: {}";
inline constexpr const char* kCannotReadFile = "нельзя прочитать {}: {}";
inline constexpr const char* kCannotWriteFile = "нельзя записать {}: {}";

// make's report: "Записан проба.dat: микрокод, версия 3.05, страниц: 20,
// 5136 байт".
inline constexpr const char* kWrote = "Записан {}: {}, версия {}, страниц: {}";
inline constexpr const char* kKindByte = "байт вида 0x{}";
inline constexpr const char* kCutOff = ", отрезано байт: {}";
inline constexpr const char* kWroteBytes = ", {} байт\n";

// The system's reasons, by errno value; any other by its number.
inline constexpr const char* kNoSuchFile = "нет такого файла или каталога";
inline constexpr const char* kNoAccess = "нет доступа";
inline constexpr const char* kNotPermitted = "действие не разрешено";
inline constexpr const char* kIsDirectory = "это каталог";
inline constexpr const char* kNotDirectory = "часть пути - не каталог";
inline constexpr const char* kExists = "файл уже есть";
inline constexpr const char* kNoSpace = "на устройстве нет места";
inline constexpr const char* kReadOnly = "файловая система только для чтения";
inline constexpr const char* kInputOutput = "ошибка ввода-вывода";
inline constexpr const char* kNameTooLong = "слишком длинное имя";
inline constexpr const char* kTooManyLinks = "слишком много символьных ссылок";
inline constexpr const char* kTooManyFiles = "открыто слишком много файлов";
inline constexpr const char* kTooLarge = "файл слишком велик";
inline constexpr const char* kBusy = "устройство или файл заняты";
inline constexpr const char* kInvalidArgument = "недопустимый аргумент";
inline constexpr const char* kNoMemory = "не хватает памяти";
inline constexpr const char* kNoDevice = "нет такого устройства";
inline constexpr const char* kTryAgain = "ресурс временно недоступен";
inline constexpr const char* kInterrupted = "вызов прерван";
inline constexpr const char* kOtherReason = "ошибка системы {}";

}  // namespace quendal::image_tool::texts
