#include "console/ending_signals_linux.h"

#include <signal.h>

#include <cerrno>

#include "console/log_platform.h"

namespace quendal::console {
namespace {

// SA_RESETHAND | SA_NODEFER: raising the signal again ends the process the
// way it would have ended.
extern "C" void OnConsoleEndingSignal(int sig) {
    PutRightAtEndingSignal(sig);
    raise(sig);
}

}  // namespace

void PutRightAtEndingSignal(int sig) {
    const int savedErrno = errno;
    WriteOutLogAtSignal(sig);
    PutTitleBackAtEndingSignal();
    errno = savedErrno;
}

void CatchEndingSignals() {
    for (int sig : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = OnConsoleEndingSignal;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace quendal::console
