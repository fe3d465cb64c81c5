// What console_common.cpp needs of the operating system's console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendal::console::platform {

// Any of descriptors 0, 1 and 2 that is closed is opened on the null device.
void OpenClosedStandardDescriptors();
// Makes standard output ready for the texts (on Windows: binary mode and,
// on a console, code page 866) and tells whether it is a console, which is
// written to at once rather than in blocks.
bool PrepareOutput();
// CP866 bytes (line ends already CR LF) as they go out, to a terminal, a
// pipe or a file alike: on Linux in the codeset the locale names, UTF-8
// when it names none; on Windows the console's code page is the texts'
// own, and they are left as they are.
std::string OutputText(std::string_view cp866);
// Writes all bytes to standard output, unchanged.
void WriteOut(const char* bytes, std::size_t count);
// The same for standard error.
void WriteErrorOut(const char* bytes, std::size_t count);
// Gives the console back what the program changed in it: the terminal's
// settings on Linux, the output code page and input mode on Windows.
void RestoreConsole();

}  // namespace quendal::console::platform
