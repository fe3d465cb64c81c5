// What the command line asks for: an update, or one of the options that
// the system's programs are expected to take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quendal::console {

enum class Request : std::uint8_t {
    Update,   // the dialogue, with the arguments as they are
    Help,     // --help or -h, and on Windows /?
    Version,  // --version
    Ports,    // --ports
    Identify, // --identify: the first half of the dialogue, and no image
};

// An option counts only as the one argument, and only when no file of
// that name exists: then the name is the image's, as it always was.
Request RequestOf(const std::vector<std::filesystem::path>& arguments);

// Whose ways of writing a command the usage shows: the program's name,
// how a variable is set, where the guide lies.
enum class CommandForm : std::uint8_t { Linux, Windows };
CommandForm SystemCommandForm();

}  // namespace quendal::console
