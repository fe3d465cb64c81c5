// ComPort on Windows: a COM device opened exclusively, with synchronous
// reads and writes whose waits the driver's time-outs bound.
#include "port/com_port.h"
#include "protocol/fixed_values.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quendal {
namespace {

constexpr DWORD kQueueSize = 1024;

HANDLE AsHandle(void* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

ComPort::~ComPort() { Close(); }

bool ComPort::IsOpen() const { return AsHandle(handle_) != INVALID_HANDLE_VALUE; }

bool ComPort::Open(const char* portName, unsigned baudRate, unsigned timeoutMs) {
    if (IsOpen()) {
        return false;
    }
    // Share mode 0: nobody else may have the port while we hold it.
    const HANDLE h = CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = h;
    // The driver keeps the settings of the program before us. Had it asked
    // for abort on error, a line error flagged since would fail every other
    // call on the port until acknowledged here.
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);

    // The DCB starts from the driver's own, as Microsoft asks and as some
    // virtual COM ports need; every documented field is then set here, so
    // nothing of an earlier program's settings is kept.
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(h, &dcb)) {
        Close();
        return false;
    }
    const WORD driverReserved = dcb.wReserved1;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.wReserved1 = driverReserved;
    dcb.BaudRate = baudRate;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Never equal: SetCommState refuses that, USB virtual COM ports with
    // "invalid parameter".
    dcb.XonChar = static_cast<char>(kXonChar);
    dcb.XoffChar = static_cast<char>(kXoffChar);

    if (!SetupComm(h, kQueueSize, kQueueSize) || !SetCommState(h, &dcb) || !SetTimeouts(timeoutMs)) {
        Close();
        return false;
    }
    return true;
}

bool ComPort::SetTimeouts(unsigned timeoutMs) {
    // A read of n bytes ends after T of silence between two bytes, or after
    // n * T + T in all. Writes have no time-out.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = timeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = timeoutMs;
    timeouts.ReadTotalTimeoutConstant = timeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(AsHandle(handle_), &timeouts) != FALSE;
}

bool ComPort::Purge() {
    if (!IsOpen()) {
        return false;
    }
    // Only the receive side: every Write was synchronous, so none of our
    // output is waiting. Clearing the transmit side as well throws away,
    // on devices that count handed-on bytes as unsent (a pseudo-terminal
    // under Wine, adapters with a buffer of their own), the page number a
    // completed Write had just sent.
    return PurgeComm(AsHandle(handle_), PURGE_RXCLEAR) != FALSE;
}

bool ComPort::Write(const std::uint8_t* bytes, std::size_t count) {
    if (!IsOpen()) {
        return false;
    }
    DWORD written = 0;
    const auto wanted = static_cast<DWORD>(count);
    return wanted == count && WriteFile(AsHandle(handle_), bytes, wanted, &written, nullptr) != FALSE &&
           written == wanted;
}

bool ComPort::Read(std::uint8_t* buffer, std::size_t count) {
    if (!IsOpen()) {
        return false;
    }
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(count);
    return wanted == count && ReadFile(AsHandle(handle_), buffer, wanted, &got, nullptr) != FALSE &&
           got == wanted;
}

// WriteFile is synchronous and has no time-out, so every byte had been
// handed on when it returned. No FlushFileBuffers before closing: on a COM
// device it is not reliable across drivers, and Wine maps it to a flush
// that throws the unsent output away.
bool ComPort::Close() {
    if (IsOpen()) {
        CloseHandle(AsHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
    return true;
}

}  // namespace quendal
