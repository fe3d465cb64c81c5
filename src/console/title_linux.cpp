// The title on Linux: xterm's title stack (CSI 22;0 t pushes the window's
// title and its icon's, OSC 0 sets both, CSI 23;0 t pops them), written
// to the controlling terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/cp866.h"
#include "console/ending_signals_linux.h"
#include "console/title.h"

namespace quendal::console {
namespace {

constexpr const char* kTerminal = "/dev/tty";
constexpr const char* kTitleStackTerminal = "xterm";  // TERM begins with it
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kPopTitle[] = "\x1b[23;0t";
constexpr char kSetTitle[] = "\x1b]0;";
constexpr char kEndOfTitle[] = "\x07";

struct Title {
    bool started = false;
    int fd = -1;
    volatile std::sig_atomic_t pushed = 0;
};

Title title;

// The bytes, or none: a terminal that does not take them at once (its
// output stopped) loses them. SIGTTOU is held back, so that a program in
// the background is not stopped for its title. Async-signal-safe.
void Send(const char* bytes, std::size_t count) {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (count > 0) {
        const ssize_t n = ::write(title.fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void PopTitle() {
    if (title.pushed) {
        title.pushed = 0;
        Send(kPopTitle, sizeof kPopTitle - 1);
    }
}

bool KeepsTitleStack() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strncmp(term, kTitleStackTerminal, std::strlen(kTitleStackTerminal)) == 0;
}

// The title's own stack entry, pushed once.
bool Start() {
    if (title.started) {
        return title.pushed != 0;
    }
    title.started = true;
    if (!KeepsTitleStack()) {
        return false;
    }
    const int fd = ::open(kTerminal, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    if (isatty(fd) != 1) {
        ::close(fd);
        return false;
    }
    title.fd = fd;
    std::atexit(PopTitle);
    Send(kPushTitle, sizeof kPushTitle - 1);
    title.pushed = 1;
    return true;
}

}  // namespace

void ShowTitle(std::string_view cp866) {
    if (!Start()) {
        return;
    }
    const std::string text = kSetTitle + Utf8FromCp866(cp866) + kEndOfTitle;
    Send(text.data(), text.size());
}

void PutTitleBackAtEndingSignal() { PopTitle(); }

}  // namespace quendal::console
