/*
 * Timed reads and writes on the line, with arrivals and send delays booked in the caller's Wire.
 * ReadExactly polls until the count is in or the deadline passes; Send writes a message whole, or
 * byte by byte when the wire is paced. Deadlines and start times must come from the clock that Now
 * reads.
 */
#include "wire.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quendal::bench {
namespace {

// False when the line has hung up.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The line has no room: wait for some, at most 100 ms, then try the write again
            // whatever poll returned.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (n < 0 && errno == EIO) {
            return false;
        } else if (n < 0 && errno != EINTR) {
            Fail("write to the line: " + Errno());
        }
    }
    return true;
}

}  // namespace

Nanos Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

void SleepUntil(Nanos when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when / kSecond);
    ts.tv_nsec = static_cast<long>(when % kSecond);
    // The time is absolute, so going back to sleep after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double Ms(Nanos n) { return static_cast<double>(n) / 1e6; }

void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Errno() { return std::strerror(errno); }

Got ReadExactly(int fd, std::uint8_t* into, std::size_t count, Nanos deadline, Wire& wire, Nanos* firstAt) {
    std::size_t got = 0;
    while (got < count) {
        const Nanos left = deadline - Now();
        if (left <= 0) {
            return Got::TimedOut;
        }
        pollfd p{fd, POLLIN, 0};
        // Rounded up: 1,200,000 ns left gives 2 ms. Rounded down, the last part of a millisecond
        // would be a timeout of 0 and the loop would spin.
        const int ready = poll(&p, 1, static_cast<int>((left + kMs - 1) / kMs));
        const Nanos at = Now();
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            Fail("poll on the line: " + Errno());
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, into + got, count - got);
        if (n > 0) {
            if (got == 0 && firstAt != nullptr) {
                *firstAt = at;
            }
            got += static_cast<std::size_t>(n);
            wire.Received(at, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return Got::HungUp;  // EIO: the updater closed its end
    }
    return Got::Ok;
}

std::optional<Nanos> Send(int fd, const std::uint8_t* bytes, std::size_t count, Nanos start, Wire& wire) {
    if (!wire.Paced()) {
        // Taken before the write, so that an answer cannot seem to come before its message.
        const Nanos at = Now();
        if (!WriteAll(fd, bytes, count)) {
            return std::nullopt;
        }
        return at;
    }
    Nanos at = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // Counted from the start, so one late byte does not delay the rest: at 9600 baud byte 0 is
        // due after 1,041,667 ns, byte 2 after 3,125,001.
        const Nanos due = wire.Due(start, k);
        SleepUntil(due);
        at = Now();
        wire.AddLate(at - due);
        if (!WriteAll(fd, bytes + k, 1)) {
            return std::nullopt;
        }
    }
    return at;
}

}  // namespace quendal::bench
