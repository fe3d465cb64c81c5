// The benchmark's clock and its model of the line: CLOCK_MONOTONIC
// timestamps on every byte where it is written or where it arrives, and
// the wire at 9600 baud (or none) between the loader and the updater.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/fixed_values.h"

namespace quendal::bench {

using Nanos = std::int64_t;

inline constexpr Nanos kMs = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;
// One byte on the wire: start bit, 8 data bits, stop bit at 9600 baud.
inline constexpr Nanos kByteTime = (10 * kSecond + kBaudRate / 2) / kBaudRate;

Nanos Now();
void SleepUntil(Nanos when);
double Ms(Nanos n);

[[noreturn]] void Fail(const std::string& what);
std::string Errno();

// The wire at 9600 baud, or none. Bytes the loader sends go out one per
// byte time; bytes from the updater count as arrived one byte time after
// the one before them (or after they were read, if later).
class Wire {
public:
    explicit Wire(bool paced) : paced_(paced) {}
    bool Paced() const { return paced_; }

    void Received(Nanos at, std::size_t count) {
        rx_free_ = std::max(rx_free_, at) + kByteTime * static_cast<Nanos>(count);
    }
    // When the last byte read so far is on the loader's side of the wire.
    Nanos Arrived() const { return rx_free_; }

    // When byte `k` (from 0) of a message that the loader starts sending at
    // `start` has reached the updater's side.
    Nanos Due(Nanos start, std::size_t k) const { return start + kByteTime * static_cast<Nanos>(k + 1); }

    // How late the loader's own sends were, in all: the driver's share of
    // the time over the wire time.
    void AddLate(Nanos late) { late_ += late; }
    Nanos Late() const { return late_; }

private:
    bool paced_;
    Nanos rx_free_ = 0;
    Nanos late_ = 0;
};

enum class Got { Ok, HungUp, TimedOut };

// Reads exactly `count` bytes from the line's end `fd`. `firstAt` gets the
// moment the first of them was seen (poll returned).
Got ReadExactly(int fd, std::uint8_t* into, std::size_t count, Nanos deadline, Wire& wire, Nanos* firstAt = nullptr);

// Sends a message that starts on the wire at `start` (ignored unpaced).
// The moment its last byte was handed to the line; empty when the line
// has hung up.
std::optional<Nanos> Send(int fd, const std::uint8_t* bytes, std::size_t count, Nanos start, Wire& wire);

}  // namespace quendal::bench
