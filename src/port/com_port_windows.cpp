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

// The errors with which drivers fail a read or write on a port whose
// device went away (a USB adapter pulled out) or whose far end hung up.
bool LineIsGone(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_BROKEN_PIPE:
            return true;
        default:
            return false;
    }
}

// Why CreateFileA did not open a port. A COM port that another program
// holds is refused with "access denied" (the share mode 0 of both); the
// user's rights are what a privilege error means.
OpenFault FaultOfCreateFile(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_INVALID_NAME: return OpenFault::NoDevice;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY: return OpenFault::Held;
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_ACCESS_DISABLED_BY_POLICY: return OpenFault::NoRight;
        default: return OpenFault::Failed;
    }
}

IoResult Failure() { return LineIsGone(GetLastError()) ? IoResult::LineGone : IoResult::Failed; }

// Write time-outs: each byte may take twice its time on the wire, and the
// whole write the read interval on top (OutputBoundMs), rounded up to
// whole milliseconds a byte.
DWORD WriteMultiplierMs(unsigned baudRate) {
    return static_cast<DWORD>((2 * kBitsPerByte * 1000 + baudRate - 1) / baudRate);
}

}  // namespace

ComPort::~ComPort() { Close(); }

void ComPort::PutBackEveryOpenPort() {}

int ComPort::OwnSignal() { return 0; }

bool ComPort::IsOpen() const { return AsHandle(handle_) != INVALID_HANDLE_VALUE; }

// The system's name for a port is its device (a COM port's number stays
// with its device), so any device under the name is taken.
OpenResult ComPort::Open(const char* portName, unsigned baudRate, unsigned timeoutMs, OpenAs) {
    OpenResult result;
    result.device.name = portName;
    if (IsOpen()) {
        result.fault = OpenFault::AlreadyOpen;
        return result;
    }
    // Share mode 0: nobody else may have the port while we hold it.
    const HANDLE h = CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result.fault = FaultOfCreateFile(GetLastError());
        return result;
    }
    handle_ = h;
    baud_rate_ = baudRate;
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
        result.fault = OpenFault::NotSerial;  // no communications device
        return result;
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

    // What the port received before it was ours (an answer that came after
    // the last program closed it) is not the panel's: it goes, just before
    // the line takes its settings.
    if (!SetupComm(h, kQueueSize, kQueueSize) || !PurgeComm(h, PURGE_RXCLEAR) || !SetCommState(h, &dcb) ||
        !SetTimeouts(timeoutMs)) {
        Close();
        result.fault = OpenFault::Settings;
        return result;
    }
    result.fault = OpenFault::None;
    return result;
}

bool ComPort::SetTimeouts(unsigned timeoutMs) {
    // A read of n bytes ends after T of silence between two bytes, or after
    // n * T + T in all. A write that the driver does not finish within the
    // bound for output ends short: a line that stops taking bytes (a
    // virtual port whose far side stopped reading) never holds the
    // program.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = timeoutMs;
    timeouts.ReadTotalTimeoutMultiplier = timeoutMs;
    timeouts.ReadTotalTimeoutConstant = timeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = WriteMultiplierMs(baud_rate_);
    timeouts.WriteTotalTimeoutConstant = timeoutMs;
    return SetCommTimeouts(AsHandle(handle_), &timeouts) != FALSE;
}

bool ComPort::Purge() {
    // Only the receive side: every Write was synchronous, so none of our
    // output is waiting. Clearing the transmit side as well throws away,
    // on devices that count handed-on bytes as unsent (a pseudo-terminal
    // under Wine, adapters with a buffer of their own), the page number a
    // completed Write had just sent.
    const bool purged = IsOpen() && PurgeComm(AsHandle(handle_), PURGE_RXCLEAR) != FALSE;
    Trace(LineEvent::Purged, nullptr, 0, 0, purged ? IoResult::Done : IoResult::Failed);
    return purged;
}

IoResult ComPort::WriteBytes(const std::uint8_t* bytes, std::size_t count, std::size_t& done) {
    const auto wanted = static_cast<DWORD>(count);
    if (!IsOpen() || wanted != count) {
        return IoResult::Failed;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(AsHandle(handle_), bytes, wanted, &written, nullptr);
    done = written;
    if (!ok) {
        return Failure();
    }
    return written == wanted ? IoResult::Done : IoResult::TimedOut;
}

IoResult ComPort::ReadBytes(std::uint8_t* buffer, std::size_t count, std::size_t& got) {
    const auto wanted = static_cast<DWORD>(count);
    if (!IsOpen() || wanted != count) {
        return IoResult::Failed;
    }
    DWORD arrived = 0;
    const BOOL ok = ReadFile(AsHandle(handle_), buffer, wanted, &arrived, nullptr);
    got = arrived;
    if (!ok) {
        return Failure();
    }
    return arrived == wanted ? IoResult::Done : IoResult::TimedOut;
}

// WriteFile is synchronous, so every byte had been handed on when a Write
// succeeded; there is nothing left to wait for here. No FlushFileBuffers before closing: on a COM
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
