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
// after it. (The C library's own signals, just below SIGRTMIN, take no
// handler and are left to it.) It runs each clean-up once, in a fixed
// order that does not depend on the order in which the rooms were set up:
// the ports' (the function given here: their settings, flags, exclusive
// flag and lock file), the log's (what is buffered, and the signal's
// record), the title's (popped), the terminal's (its settings back, the
// keys typed but not taken discarded); then it says on standard output
// that the run was interrupted (the line given to SayAtEndingSignal, if
// any). Then the process ends by the first signal, as it would have
// without the handler. A clean-up of a part that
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
// process, and nothing is said.
#pragma once

#include <string_view>

namespace quendal::console {

// A clean-up of a room the console does not know: a plain function, run
// inside a signal handler, so async-signal-safe.
using CleanUp = void (*)();

// Installs the handler, once; `putBackPorts` is the first clean-up.
// `portSignal` is the signal the port uses for its own waits (0: none):
// it is left to the port, and let through at the start.
void CatchEndingSignals(CleanUp putBackPorts, int portSignal);

// The run's progress, as the texts said at an ending signal tell it: the
// last page the panel accepted (when one was), the page on its way (when
// one is). Page numbers below 65535; cheap enough for every page.
void SetEndingProgress(bool anyAccepted, unsigned accepted, bool onTheWay, unsigned page);

// A text said at an ending signal, in pieces made ready before a signal
// can come: `head`, with the signal's number for its %d; then, as the
// progress stands, `accepted` with the last page accepted for its %u, or,
// when none was and a page is on its way, `noneAccepted`; `stopped` with
// the page on its way for its %u, when one is; then `tail`. Only the first
// %d or %u of a piece is filled in; everything else is taken as it is. A
// piece may be empty; an empty `head` says nothing at all.
struct EndingText {
    std::string_view head;
    std::string_view accepted;
    std::string_view noneAccepted;
    std::string_view stopped;
    std::string_view tail;
};

// The line written to standard output when an ending signal ends the run:
// CP866, shown as Write shows it (the line ends as CR LF; on a terminal in
// its codeset), written at once, terminal and pipe alike, with a bound on
// the wait for room. Replaces the one given before; none until one is.
void SayAtEndingSignal(const EndingText& cp866);

}  // namespace quendal::console
