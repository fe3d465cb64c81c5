// The fixed values of the line and the panel: line settings, time-outs and
// the page layout of the panel's memory. Every other file takes them from
// here; those of the image file are the image's (image/update_image.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendal {

// The COM ports the program opens: COM1 to COM9, by their plain names.
inline constexpr unsigned kFirstComPort = 1;
inline constexpr unsigned kLastComPort = 9;

// The loader's line: 9600 baud, 8 data bits, no parity, one stop bit.
// Both ends take these: the port, the simulated panel's line and the
// tests' far end (and the driver tests' judge of the line reads them here).
inline constexpr unsigned kBaudRate = 9600;
inline constexpr unsigned kDataBits = 8;
inline constexpr unsigned kStopBits = 1;

// Bits on the wire for each byte: a start bit, 8 data bits, a stop bit.
inline constexpr unsigned kBitsPerByte = 10;

// The XON and XOFF characters of the port's settings, the standard DC1 and
// DC3. Software flow control stays off; the two are set so that the
// settings never hold two equal ones, which Windows refuses.
inline constexpr std::uint8_t kXonChar = 0x11;
inline constexpr std::uint8_t kXoffChar = 0x13;

// Read time-out of the port. A read of n bytes waits at most
// n * kReadTimeoutMs + kReadTimeoutMs, and ends after kReadTimeoutMs of
// silence once its first byte has arrived.
inline constexpr unsigned kReadTimeoutMs = 2000;

// One page of panel memory.
inline constexpr std::size_t kPageSize = 256;

// Page numbers stay below this bound: page 247 is the last one.
inline constexpr unsigned kPageBound = 248;
inline constexpr unsigned kLastPage = kPageBound - 1;

}  // namespace quendal
