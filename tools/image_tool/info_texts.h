// The texts of `quendal-image info`, in Russian like the updater's: the
// labels of its lines and the words of their values, in UTF-8 (the tool's
// text until the console shows it, as it shows the updater's, in CP866 or
// the terminal's codeset). Each "{}" takes a value, in order.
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
inline constexpr const char* kShortLastPageVerdict = "не загрузится: неполная последняя страница (данные — не целое число страниц по {} байт)";
inline constexpr const char* kCannotOpen = "не загрузится: файл не открывается";
inline constexpr const char* kNotRegular = "не загрузится: это не обычный файл";
inline constexpr const char* kReadError = "не загрузится: файл не прочитан до конца";
inline constexpr const char* kChanged = "не загрузится: файл изменился, пока его читали";

}  // namespace quendal::image_tool::texts
