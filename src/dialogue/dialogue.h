// The update dialogue, from the title to the end of the process.
#pragma once

namespace quendal {

// Runs the whole update and ends the process; every way out ends it with
// status 1, the completed update included.
[[noreturn]] void RunUpdate(int argc, char** argv);

}  // namespace quendal
