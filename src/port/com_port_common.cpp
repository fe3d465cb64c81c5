// ComPort's reads and writes as every system has them: the system's own
// part (ReadBytes, WriteBytes), then the line's trace, when one is set.
#include "port/com_port.h"

namespace quendal {

IoResult ComPort::Write(const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    const IoResult result = WriteBytes(bytes, count, done);
    Trace(LineEvent::Sent, bytes, done, count, result);
    return result;
}

IoResult ComPort::Read(std::uint8_t* buffer, std::size_t count) {
    std::size_t got = 0;
    const IoResult result = ReadBytes(buffer, count, got);
    Trace(LineEvent::Received, buffer, got, count, result);
    return result;
}

}  // namespace quendal
