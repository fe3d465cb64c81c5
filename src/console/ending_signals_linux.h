// The console at an ending signal on Linux: the signals whose default
// action ends the process, and what is put right before it ends.
#pragma once

#include <csignal>

namespace quendal::console {

// Signals whose default action ends the process. One that the parent set
// to be ignored stays so.
inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                         SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT};

// Puts right what the log and the window's title need as the process
// ends by `sig`: the buffered records written out with one of the signal,
// the title taken back off. Async-signal-safe; every handler of an ending
// signal that the console installs calls it.
void PutRightAtEndingSignal(int sig);

// Every ending signal that has neither a handler nor is ignored gets one
// that puts right what it must and then ends the process by the signal.
// A handler installed later (the terminal's, the port's) takes over, and
// calls this one's work or hands the signal on to it.
void CatchEndingSignals();

// The title's part of PutRightAtEndingSignal.
void PutTitleBackAtEndingSignal();

}  // namespace quendal::console
