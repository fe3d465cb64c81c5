// The one handler of the ending signals on Linux (console/ending.h).
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "console/ending.h"
#include "console/ending_signals_linux.h"
#include "console/ending_text.h"
#include "console/log_platform.h"

namespace quendal::console {
namespace {

// Signals whose default action is not to end the process, or that no
// handler may take. Every other one from 1 to SIGRTMAX ends it, but
// SIGXFSZ, which is ignored (see ending.h), and the port's own.
constexpr int kNotEnding[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH};
// The faults of a crash that the kernel raises itself. Never held back: a
// fault inside a clean-up comes back into the handler, which goes on with
// the clean-ups after it; and a fault that is blocked ends the process
// with no handler at all.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The longest the interrupted line waits for room on standard output.
constexpr long kLineWaitMs = 1000;

std::atomic<CleanUp> put_back_ports{nullptr};
static_assert(std::atomic<CleanUp>::is_always_lock_free, "the signal handler reads it");

// The first signal that came, and the next clean-up to run.
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t next_step = 0;

bool Ends(int sig, int portSignal) {
    if (sig == SIGXFSZ || sig == portSignal) {
        return false;
    }
    for (const int other : kNotEnding) {
        if (sig == other) {
            return false;
        }
    }
    return true;
}

long MillisecondsNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

void PutBackPorts(int) {
    if (const CleanUp putBack = put_back_ports.load()) {
        putBack();
    }
}
void PutBackTitle(int) { PutTitleBackAtEndingSignal(); }
void GiveBackTerminal(int) { GiveBackTerminalAtEndingSignal(); }

// The line that says the run was interrupted, once the clean-ups are
// done: a reader that takes nothing delays the end by kLineWaitMs at most.
// It ends with a line end; when there is none to say (the run's verdict
// came first), the last line is ended on a terminal all the same.
void SayInterrupted(int sig) {
    char line[PreparedEndingText::kRoom];
    const std::size_t size = InterruptedLine().Put(line, sig);
    if (size == 0) {
        EndOpenLineAtEndingSignal();
        return;
    }
    const int savedErrno = errno;
    const long deadline = MillisecondsNow() + kLineWaitMs;
    for (std::size_t at = 0; at < size;) {
        const long left = deadline - MillisecondsNow();
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (left <= 0 || poll(&out, 1, static_cast<int>(left)) != 1 || (out.revents & POLLOUT) == 0) {
            break;
        }
        const ssize_t n = ::write(STDOUT_FILENO, line + at, size - at);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    errno = savedErrno;
}

// In this order, whatever the order of set-up was.
constexpr void (*kSteps[])(int sig) = {PutBackPorts, WriteOutLogAtSignal, PutBackTitle, GiveBackTerminal,
                                       SayInterrupted};
constexpr std::sig_atomic_t kStepCount = static_cast<std::sig_atomic_t>(std::size(kSteps));

// Ends the process by `sig` as its default action does: the signal comes
// again once the handler lets it through.
void EndBy(int sig) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(sig, &byDefault, nullptr);
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

extern "C" void OnEndingSignal(int sig) {
    if (ending_signal == 0) {
        ending_signal = sig;
    }
    while (next_step < kStepCount) {
        const std::sig_atomic_t step = next_step;
        next_step = step + 1;  // at most once, even when it faults
        kSteps[step](ending_signal);
    }
    EndBy(ending_signal);
}

}  // namespace

void CatchEndingSignals(CleanUp putBackPorts, int portSignal) {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    put_back_ports.store(putBackPorts);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);

    // Every other signal is held back while the handler runs, but the
    // faults; SA_NODEFER, so that a fault's own handler does not hold the
    // next fault back either.
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_NODEFER;
    sigfillset(&action.sa_mask);
    for (const int fault : kFaults) {
        sigdelset(&action.sa_mask, fault);
    }
    // The signals the C library keeps for itself below SIGRTMIN refuse a
    // handler, and are left so.
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        struct sigaction current {};
        if (Ends(sig, portSignal) && sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaction(sig, &action, nullptr);
        }
    }

    // What the parent blocked stays blocked, but what the program's own
    // bounds need and the faults.
    sigset_t needed;
    sigemptyset(&needed);
    for (const int fault : kFaults) {
        sigaddset(&needed, fault);
    }
    if (portSignal > 0) {
        sigaddset(&needed, portSignal);
    }
    sigprocmask(SIG_UNBLOCK, &needed, nullptr);
}

}  // namespace quendal::console
