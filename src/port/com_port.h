// The serial line to the panel. ComPort owns the operating system's handle
// of one port.
//
// Line settings: the given baud rate, 8 data bits, no parity, one stop bit,
// no flow control, DTR and RTS held off. Reads and writes are all or
// nothing. A Read of n bytes with time-out T returns when all n bytes have
// arrived, when more than T passes between two received bytes, or when
// n * T + T has passed since the call, whichever comes first; its clock
// starts once everything written before it has left the driver's queue
// (on Linux; on Windows the write is synchronous). A wait for
// output to leave is bounded too: twice the bytes' time on the wire at the
// line's speed, plus T.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/fixed_values.h"

namespace quendal {

#ifndef _WIN32
struct HeldPort;  // what Open changed on a port, to be put back
#endif

// What became of a Read or a Write.
enum class IoResult : std::uint8_t {
    Done,      // every byte arrived, or was handed on and left in time
    TimedOut,  // the time-out passed first (a Read's bytes so far are lost)
    LineGone,  // the far end hung up, or the device went away
    Failed,    // the port is closed, or the system refused the call
};

// Why Open did not open a port.
enum class OpenFault : std::uint8_t {
    None,           // it opened
    AlreadyOpen,    // this object holds a port already
    NoDevice,       // there is no such device
    NoRight,        // the user may not open it (`group` may, when known)
    Held,           // another program holds it (`holderPid`, `holderName` when known)
    NotSerial,      // not a serial line: no character device of a tty driver
    KernelConsole,  // the kernel's console (Linux)
    ForeignLink,    // a link on the way to it belongs to another user (Linux)
    OtherDevice,    // another device under the name than the one first opened (Linux)
    Settings,       // the line did not take its settings
    Failed,         // the system refused for another reason
};

// The device behind a port's name, as found when it was opened (Linux; on
// Windows only `name`). Strings from outside: made visible before shown.
struct PortDevice {
    std::string name;      // the device's name as given (Linux: QUENDAL_COMn's path, or /dev/ttyS(n-1))
    std::string resolved;  // the path with the links on the way followed
    unsigned major = 0, minor = 0;
    std::string driver;    // the tty driver that has the device's numbers
    std::string usbVendor, usbProduct, usbSerial;  // empty: no USB device, or none given
    bool known = false;    // the fields above were found (the device was looked at)

    bool SameAs(const PortDevice& other) const {
        return known && other.known && major == other.major && minor == other.minor &&
               usbVendor == other.usbVendor && usbProduct == other.usbProduct && usbSerial == other.usbSerial;
    }
};

// What Open did: true when the port opened; otherwise why not.
struct OpenResult {
    OpenFault fault = OpenFault::Failed;
    long holderPid = 0;       // Held: the process, 0 when not known
    std::string holderName;   // Held: its name as the system gives it, empty when not known
    std::string group;        // NoRight: the group that may open it, empty when none or not known
    PortDevice device;        // what was found under the name (also when refused, where looked at)

    explicit operator bool() const { return fault == OpenFault::None; }
};

// Which device a name may lead to at Open.
enum class OpenAs : std::uint8_t {
    Any,         // whatever the name leads to
    SameDevice,  // only the device of the last Open that succeeded (Linux: its numbers and USB identity)
};

// What a trace of the line is told of.
enum class LineEvent : std::uint8_t {
    Sent,      // a Write: the bytes handed to the driver
    Received,  // a Read: the bytes that arrived, also when fewer than wanted
    Purged,    // a Purge of the received bytes not yet read
    // Open's look for processes that hold the device ran out of its time
    // (Linux): whether the port was held was told by the flock and the
    // exclusive flag alone. No bytes.
    HoldersUnseen,
};

// A trace of the line: told of every Read, Write and Purge with the bytes
// that went out or came in (`done` of the `wanted`) and what became of the
// call. A plain function and its context, set by whoever owns the port; it
// must not use the port.
using LineTrace = void (*)(void* context, LineEvent event, const std::uint8_t* bytes, std::size_t done,
                           std::size_t wanted, IoResult result);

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
    // flock, its exclusive flag (TIOCEXCL) is set, a UUCP lock file
    // (LCK..name in /var/lock or /run/lock, under the device's own name or
    // the name of the link it was opened by) names a live process, it is
    // the controlling terminal of a process, or a process holds it open
    // (as far as /proc shows: all of them to root, one's own otherwise);
    // all but the flock and the flag are looked at before the device is
    // opened. What the device received before it was ours is dropped just
    // before the line takes its settings. While the port is open it
    // carries an flock, the exclusive flag and a lock file of ours, and the
    // driver is asked for low-latency mode; Close puts everything back
    // (the device's own settings included), and so does the normal end of
    // the process (exit); at a signal that ends it, PutBackEveryOpenPort.
    //
    // On Linux the name is walked one part at a time, and a symbolic link on
    // the way is followed only when root or the user owns it. The device at
    // its end is looked at without opening it: only a character device of a
    // tty driver that is not the kernel's console is taken, and the holders
    // are looked for by its device number. It is then opened by its last
    // part alone (O_NOFOLLOW, in the folder reached), and refused untouched
    // unless the descriptor is the very device looked at. With
    // OpenAs::SameDevice it must be the device of the last Open that
    // succeeded on this object, as that one was (a re-open after a hang-up).
    OpenResult Open(const char* portName, unsigned baudRate, unsigned timeoutMs, OpenAs as = OpenAs::Any);

    // Sets the read time-out T. Used by Open right after the port opened.
    bool SetTimeouts(unsigned timeoutMs);

    // Discards every received byte not yet read. Output is never discarded.
    bool Purge();

    // Hands all `count` bytes to the driver; TimedOut when the driver does
    // not take them within the bound for output.
    [[nodiscard]] IoResult Write(const std::uint8_t* bytes, std::size_t count);
    [[nodiscard]] IoResult Read(std::uint8_t* buffer, std::size_t count);

    // Closes the port if it is open, once what was written has left (or the
    // bound for output passed). True when it left; closing a closed port
    // does nothing and is true. On Linux output has left once the driver's
    // queue was seen empty and the line sent it, or the line hung up after
    // the queue was seen empty; a pseudo-terminal has no queue, and what was
    // written to it has left.
    bool Close();

    bool IsOpen() const;

    // For the handler of the signals that end the process: puts every open
    // port back as Close does, without waiting for its output to leave
    // (the output still queued is dropped). Async-signal-safe; the port
    // installs no handler of its own. On Windows there is nothing to put
    // back: the end of the process closes the handle.
    static void PutBackEveryOpenPort();

    // The signal the port uses for its own waits, its handler installed
    // from now on (0: none, as on Windows). Not a signal that ends the
    // process: whoever catches those leaves it to the port, and lets it
    // through.
    static int OwnSignal();

    // From now on every Read, Write and Purge is told to `trace` (nullptr:
    // to none). The trace sees the line; it changes nothing on it.
    void SetTrace(LineTrace trace, void* context) {
        trace_ = trace;
        trace_context_ = context;
    }

private:
    void Trace(LineEvent event, const std::uint8_t* bytes, std::size_t done, std::size_t wanted,
               IoResult result) const {
        if (trace_ != nullptr) {
            trace_(trace_context_, event, bytes, done, wanted, result);
        }
    }
    IoResult WriteBytes(const std::uint8_t* bytes, std::size_t count, std::size_t& done);
    IoResult ReadBytes(std::uint8_t* buffer, std::size_t count, std::size_t& got);

    LineTrace trace_ = nullptr;
    void* trace_context_ = nullptr;
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(~std::uintptr_t{0});  // INVALID_HANDLE_VALUE
    unsigned baud_rate_ = 0;
#else
    // How far a drain waits: until the driver's queue is empty, or until
    // the line has sent every byte.
    enum class Drained : std::uint8_t { Queue, Line };
    IoResult Drain(Drained until);
    void WaitForTheWire() const;

    int fd_ = -1;
    unsigned timeout_ms_ = 0;
    unsigned baud_rate_ = 0;
    PortDevice opened_;  // the device of the last Open that succeeded, kept after Close
    std::size_t unsent_ = 0;  // bytes written, not yet known to have left
    long long unsent_since_ns_ = 0;  // when the first of them was handed on (monotonic clock)
    HeldPort* held_ = nullptr;
#endif
};

// The longest a wait for `bytes` of output may take at `baudRate`: twice
// their time on the wire, plus `timeoutMs`.
inline unsigned OutputBoundMs(std::size_t bytes, unsigned baudRate, unsigned timeoutMs) {
    const std::size_t wireMs = (bytes * 2 * kBitsPerByte * 1000 + baudRate - 1) / baudRate;
    return static_cast<unsigned>(wireMs) + timeoutMs;
}

}  // namespace quendal
