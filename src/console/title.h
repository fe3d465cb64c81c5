// The console window's title, for progress that stays out of the
// dialogue's text.
//
// On Windows it is the console's own title. On Linux it is set only on a
// terminal that keeps a stack of titles (an xterm-compatible one: TERM
// begins with "xterm"): the terminal's title is pushed on that stack,
// replaced, and popped again at the end; the escape sequences go to the
// controlling terminal, never to standard output, a file or a pipe. A
// write that the terminal does not take at once is dropped: it never
// holds the program.
#pragma once

#include <string_view>

namespace quendal::console {

// Shows `cp866` as the title; the title from before comes back at every
// way out (on Linux the ending signals too).
void ShowTitle(std::string_view cp866);

}  // namespace quendal::console
