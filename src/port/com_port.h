// The serial line to the panel. ComPort owns the operating system's handle
// of one port; every operation reports success or failure as a truth value.
//
// Line settings: the given baud rate, 8 data bits, no parity, one stop bit,
// no flow control, DTR and RTS held off. Reads and writes are all or
// nothing. A Read of n bytes with time-out T returns when all n bytes have
// arrived, when more than T passes between two received bytes, or when
// n * T + T has passed since the call, whichever comes first; its clock
// starts once everything written before it has left the port.
#pragma once

#include <cstddef>
#include <cstdint>
#ifndef _WIN32
#include <string>
#endif

namespace quendal {

class ComPort {
public:
    ComPort() = default;
    ~ComPort();
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Opens the port exclusively and configures it. `portName` is "COM1" to
    // "COM9" (on Linux, "COMn" is the device named by the environment
    // variable QUENDAL_COMn, else /dev/ttyS(n-1); any other name is taken as
    // a device path). Fails, changing nothing, if this object is already
    // open; on any other failure the object stays closed.
    //
    // On Linux a port counts as held by another program when it has an
    // flock, its exclusive flag (TIOCEXCL) is set, or a UUCP lock file
    // (LCK..name in /var/lock or /run/lock) names a live process. While the
    // port is open it carries all three of ours, and the driver is asked
    // for low-latency mode; Close puts everything back, and so does the
    // normal end of the process (exit) for a port still open then.
    bool Open(const char* portName, unsigned baudRate, unsigned timeoutMs);

    // Sets the read time-out T. Used by Open right after the port opened.
    bool SetTimeouts(unsigned timeoutMs);

    // Discards every received byte not yet read. Output is never discarded.
    bool Purge();

    // Hands all `count` bytes to the driver, or fails.
    bool Write(const std::uint8_t* bytes, std::size_t count);
    bool Read(std::uint8_t* buffer, std::size_t count);

    // Closes the port if it is open, once what was written has left.
    // Closing a closed port does nothing.
    bool Close();

    bool IsOpen() const;

private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(~std::uintptr_t{0});  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
    unsigned timeout_ms_ = 0;
    bool unsent_ = false;          // written, not yet known to have left
    bool exclusive_set_ = false;   // TIOCEXCL is ours to clear
    bool low_latency_set_ = false; // ASYNC_LOW_LATENCY is ours to clear
    std::string lock_path_;        // our lock file; empty: none
#endif
};

}  // namespace quendal
