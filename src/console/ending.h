// The one way out at a signal. On Linux one handler serves every signal
// whose default action ends the process, the faults of a crash among them
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): installed once, at the start,
// it holds every other signal back while it runs, so that a burst of them
// is one ending. It runs each clean-up once, in a fixed order that does not
// depend on the order in which the rooms were set up: the ports' (the
// function given here: their settings, flags, exclusive flag and lock
// file), the log's (what is buffered, and the signal's record), the
// title's (popped), the terminal's (its settings back, the keys typed but
// not taken discarded). Then the process ends by the signal, as it would
// have without the handler. A clean-up of a part that was never set up does
// nothing. SIGXFSZ is ignored while the program runs: a log at the
// file-size limit must never end the run.
//
// On Windows the console's own handling stays: no handler, Ctrl+C ends the
// process.
#pragma once

namespace quendal::console {

// A clean-up of a room the console does not know: a plain function, run
// inside a signal handler, so async-signal-safe.
using CleanUp = void (*)();

// Installs the handler, once; `putBackPorts` is the first clean-up.
void CatchEndingSignals(CleanUp putBackPorts);

}  // namespace quendal::console
