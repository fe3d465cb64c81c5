// The one way out at a signal. On Linux one handler serves every signal
// whose default action ends the process: every signal from 1 to SIGRTMAX
// but SIGKILL and SIGSTOP (which no handler takes), those whose default is
// to stop, continue or be ignored (SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT,
// SIGCHLD, SIGURG, SIGWINCH), SIGXFSZ and the signal the port uses itself;
// the faults of a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) among them. Installed once, at the start, it holds every other
// signal back while it runs, so that a burst of them is one ending; the
// four faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) alone are never held back,
// not even by a handler that runs for one of them, so that a fault inside a
// clean-up comes back into the handler, which goes on with the clean-ups
// after it. It runs each
// clean-up once, in a fixed order that does not depend on the order in
// which the rooms were set up: the ports' (the function given here: their
// settings, flags, exclusive flag and lock file), the log's (what is
// buffered, and the signal's record), the title's (popped), the
// terminal's (its settings back, the keys typed but not taken discarded).
// Then the process ends by the first signal, as it would have without the
// handler. A clean-up of a part that
// was never set up does nothing. SIGXFSZ is ignored while the program
// runs: a log at the file-size limit must never end the run.
//
// A signal the parent set to be ignored stays ignored, and one it blocked
// stays blocked (it ends the run when the program lets it through, if
// ever), but for the four faults and the port's own signal: a fault that
// is blocked ends the process without a handler, and a wait of the port
// bounded by its signal would have no bound.
//
// On Windows the console's own handling stays: no handler, Ctrl+C ends the
// process.
#pragma once

namespace quendal::console {

// A clean-up of a room the console does not know: a plain function, run
// inside a signal handler, so async-signal-safe.
using CleanUp = void (*)();

// Installs the handler, once; `putBackPorts` is the first clean-up.
// `portSignal` is the signal the port uses for its own waits (0: none):
// it is left to the port, and let through at the start.
void CatchEndingSignals(CleanUp putBackPorts, int portSignal);

}  // namespace quendal::console
