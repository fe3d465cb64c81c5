// The one handler of the ending signals on Linux (console/ending.h).
#include <signal.h>

#include <atomic>
#include <csignal>
#include <iterator>

#include "console/ending.h"
#include "console/ending_signals_linux.h"
#include "console/log_platform.h"

namespace quendal::console {
namespace {

// Signals whose default action ends the process. One that the parent set
// to be ignored stays so. (SIGXFSZ is ignored: see ending.h.)
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT};
// The faults of a crash. They are the only signals not held back while the
// handler runs: a fault inside a clean-up comes back into the handler,
// which goes on with the clean-ups after it.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<CleanUp> put_back_ports{nullptr};
static_assert(std::atomic<CleanUp>::is_always_lock_free, "the signal handler reads it");

// The first signal that came, and the next clean-up to run.
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t next_step = 0;

void PutBackPorts(int) {
    if (const CleanUp putBack = put_back_ports.load()) {
        putBack();
    }
}
void PutBackTitle(int) { PutTitleBackAtEndingSignal(); }
void GiveBackTerminal(int) { GiveBackTerminalAtEndingSignal(); }

// In this order, whatever the order of set-up was.
constexpr void (*kSteps[])(int sig) = {PutBackPorts, WriteOutLogAtSignal, PutBackTitle, GiveBackTerminal};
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

void CatchEndingSignals(CleanUp putBackPorts) {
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

    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigfillset(&action.sa_mask);
    for (const int fault : kFaults) {
        sigdelset(&action.sa_mask, fault);
    }
    auto install = [&](int sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaction(sig, &action, nullptr);
        }
    };
    for (const int sig : kEndingSignals) {
        install(sig);
    }
    for (const int sig : kFaults) {
        install(sig);
    }
}

}  // namespace quendal::console
