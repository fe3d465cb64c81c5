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

}  // namespace quendal::image_tool
