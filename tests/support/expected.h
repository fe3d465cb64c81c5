// What the updater shows and what a loader sends, as the end-to-end tests
// expect them: console texts as CP866 bytes with CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/updater_process.h"

namespace quendal::test {

inline const std::string kTitle = Console("Программа обновления ППКОП Quendal 5T16\n");
inline const std::string kQuestion = Console("\nВыберите COM  порт(1-COM1,2-COM2,3-COM3...,9-COM9) ?");
inline const std::string kReadError = Console("\nОшибка чтения из порта");
inline const std::string kWriteError = Console("\nОшибка записи в порт");
inline const std::string kImageOpenError = Console("Ошибка открытия файла .dat\n");
inline const std::string kDamaged = Console("Ошибка: файл .dat повреждён или неполон\n");
inline const std::string kLoaderNotFound =
    Console("Загрузчик не обнаружен.\nДля завершения программы нажмите любую клавишу.");
inline const std::string kFirmwareTo307 = Console("\nВыполняется обновление до версии 3.07\n");
inline const std::string kEventCodes = Console("\nВыполняется обновление кодов событий");
inline const std::string kComplete =
    Console("\nОбновление микрокода завершенно.\nДля завершения программы нажмите любую клавишу.");

inline std::string PortOpen(const std::string& name) {
    return Console("\n" + name + " открыт. Включите питание прибора или нажмите любую клавишу для выхода.\n");
}

inline std::string Identified(const std::string& serial, const std::string& date, const std::string& version) {
    return Console("\n--------------------------------------\n"
                   "Серийный номер прибора .... " + serial + "\n"
                   "Дата выпуска............... " + date + "\n"
                   "Версия ПО ................. " + version + "\n");
}

// Everything up to the wait for the loader, with COM1 chosen.
inline const std::string kUntilPortOpen = kTitle + kQuestion + PortOpen("COM1");
// ...and the device information of the simulated panel's defaults (kInfo).
inline const std::string kStart = kUntilPortOpen + Identified("12345", "15-3-17", "2.07");

inline const std::vector<std::uint8_t> kGreeting = {0, 0, 0, 0, 0, 0, 1};
inline const std::vector<std::uint8_t> kInfo = {0x39, 0x30, 0x11, 0x03, 0x0F, 0x00, 0x00, 0x02, 0x07};

}  // namespace quendal::test
