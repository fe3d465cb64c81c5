// quendal-image: looks into update images and makes them, good or broken
// on purpose, for trying the updater. Standard C++ and the console room
// (which reads an image file as the updater does), so that it builds for
// Windows as well.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quendal::image_tool {

// Exit status of RunImageTool.
inline constexpr int kLoadable = 0;   // info: the updater would load it; make: written
inline constexpr int kRefused = 1;    // info: the updater would refuse it; make: cannot read or write
inline constexpr int kBadUsage = 2;

// Runs the tool on the arguments after the program's name. What it writes
// is UTF-8 text (file names as the arguments gave them).
int RunImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The tool's text in CP866, the texts' code page, for the console's output:
// a character that CP866 lacks, and a byte that is no part of UTF-8,
// become '?'.
std::string Cp866FromUtf8(std::string_view utf8);

}  // namespace quendal::image_tool
