// Every text the update dialogue shows, in CP866. "\n" is a line end
// (written as CR LF); nothing is added to a text.
#pragma once

#include "console/cp866.h"

namespace quendal::messages {

inline constexpr Cp866Text kTitle{"Программа обновления ППКОП Quendal 5T16\n"};
inline constexpr Cp866Text kGiveImageName{"Укажите имя .dat файла в командной строке \n"};
inline constexpr Cp866Text kChoosePort{"\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?"};
inline constexpr Cp866Text kWrongInput{"\nНеправильный ввод. \n"};
inline constexpr Cp866Text kPortUnavailable{"Ошибка: %s занят, неисправен или отсутствует.\n"};
inline constexpr Cp866Text kPortOpenPowerOn{
    "\n%s открыт. Включите питание прибора или нажмите любую клавишу для выхода.\n"};
inline constexpr Cp866Text kLoaderNotFound{
    "Загрузчик не обнаружен.\nДля завершения программы нажмите любую клавишу."};
inline constexpr Cp866Text kPortReadError{"\nОшибка чтения из порта"};
inline constexpr Cp866Text kPortWriteError{"\nОшибка записи в порт"};
inline constexpr Cp866Text kInfoRule{"\n--------------------------------------\n"};
inline constexpr Cp866Text kSerialNumber{"Серийный номер прибора .... %d\n"};
inline constexpr Cp866Text kReleaseDate{"Дата выпуска............... %d-%d-%d\n"};
inline constexpr Cp866Text kSoftwareVersion{"Версия ПО ................. %x.%.2u\n"};

inline constexpr Cp866Text kImageOpenError{"Ошибка открытия файла .dat\n"};
inline constexpr Cp866Text kImageDamaged{"Ошибка: файл .dat повреждён или неполон\n"};
inline constexpr Cp866Text kUnknownDataType{"Неизвестный тип данных\n"};
inline constexpr Cp866Text kUpdatingFirmware{"\nВыполняется обновление до версии %x.%.2u\n"};
inline constexpr Cp866Text kUpdatingEventCodes{"\nВыполняется обновление кодов событий"};
inline constexpr Cp866Text kPageAccepted{"."};
inline constexpr Cp866Text kTransferError{"Ошибка(01)-ОШИБКА ПЕРЕДАЧИ ДАННЫХ\n"};
inline constexpr Cp866Text kPageWriteError{"Ошибка(02)-ОШИБКА ЗАПИСИ СТРАНИЦЫ\n"};
inline constexpr Cp866Text kOtherError{"Ошибка(00)-%s\n"};
inline constexpr Cp866Text kUnknownAnswer{"НЕИЗВЕСТНЫЙ ОТВЕТ 0x%02X"};
inline constexpr Cp866Text kUpdateComplete{
    "\nОбновление микрокода завершенно.\nДля завершения программы нажмите любую клавишу."};

}  // namespace quendal::messages
