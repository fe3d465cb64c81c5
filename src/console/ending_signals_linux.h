// The clean-ups of the console's parts that the one handler of the ending
// signals runs (console/ending.h), each async-signal-safe and harmless when
// its part was never set up.
#pragma once

namespace quendal::console {

// The title taken back off (title_linux.cpp).
void PutTitleBackAtEndingSignal();

// The terminal's own settings back, and the keys typed but not taken
// discarded (console_linux.cpp).
void GiveBackTerminalAtEndingSignal();

// On a terminal, a line end after a last line that has none, so that the
// shell's prompt begins a line of its own (console_linux.cpp).
void EndOpenLineAtEndingSignal();

}  // namespace quendal::console
