// What the updater shows and what a loader sends, as the end-to-end tests
// expect them: console texts as CP866 bytes with CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel_sim/loader_session.h"
#include "protocol/protocol.h"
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

// The port refused: the message with its name, and the line that says why.
inline std::string PortUnavailable(const std::string& name, const std::string& why) {
    return Console("Ошибка: " + name + " занят, неисправен или отсутствует.\nПричина: " + why + "\n");
}
// Why a port whose device is missing did not open. Wine opens a COM port
// whose Unix device is missing all the same and fails it only at
// GetCommState (ERROR_INVALID_FUNCTION), so the Windows build under Wine
// says it is no serial port; on Windows a missing port fails CreateFileA
// with ERROR_FILE_NOT_FOUND.
inline std::string NoSuchDevice() {
    return WindowsUpdater() ? "это не последовательный порт." : "такого устройства нет.";
}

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

// What a loader sends, for the tests that play it by hand: made with the
// protocol's own layouts, for who the simulated panel says it is by default
// (serial 12345, date 15-3-17, version 2.07).
inline std::vector<std::uint8_t> GreetingBytes(bool loaderPresent = true) {
    const LoaderGreeting greeting = MakeGreeting(loaderPresent);
    return {greeting.bytes.begin(), greeting.bytes.end()};
}
inline std::vector<std::uint8_t> InfoBytes(const DeviceInfo::Fields& fields = sim::LoaderOptions{}) {
    const DeviceInfo info = MakeDeviceInfo(fields);
    return {info.bytes.begin(), info.bytes.end()};
}
inline const std::vector<std::uint8_t> kGreeting = GreetingBytes();
inline const std::vector<std::uint8_t> kNoLoaderGreeting = GreetingBytes(false);
inline const std::vector<std::uint8_t> kInfo = InfoBytes();

}  // namespace quendal::test
