// What console_common.cpp needs of the operating system's console.
#pragma once

#include <cstddef>

namespace quendal::console::platform {

// Standard output is a terminal (a console): write at once, not in blocks.
bool OutputIsTerminal();
// The terminal shows UTF-8, not CP866.
bool OutputWantsUtf8();
// Writes all bytes to standard output, unchanged.
void WriteOut(const char* bytes, std::size_t count);
// Gives the keyboard back its settings.
void RestoreKeyboard();

}  // namespace quendal::console::platform
