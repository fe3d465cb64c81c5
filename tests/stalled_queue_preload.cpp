// Loaded into the updater (LD_PRELOAD) by the fault matrix: a serial
// driver that takes the closing frame and then never sends it, which a
// pseudo-terminal cannot play (it keeps no output queue). From the write
// of a frame of 0xFF on, the driver's output queue (TIOCOUTQ) reports the
// frame still queued; everything else goes to the system as it is.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kFrameBytes = 258;
constexpr std::size_t kDataBytes = 256;

bool stalled = false;

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
    static const auto real = Next<ssize_t (*)(int, const void*, std::size_t)>("write");
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (count == kFrameBytes && isatty(fd) && std::all_of(data, data + kDataBytes, [](std::uint8_t b) { return b == 0xFF; })) {
        stalled = true;
    }
    return real(fd, bytes, count);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const auto real = Next<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && stalled) {
        *static_cast<int*>(argument) = static_cast<int>(kFrameBytes);
        return 0;
    }
    return real(fd, request, argument);
}
