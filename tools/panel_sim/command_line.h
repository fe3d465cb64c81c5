// The command line of quendal-panel-sim, and the summary it prints at the
// end of a session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "panel_sim/simulated_panel.h"

namespace quendal::sim {

struct SimCommandLine {
    PanelOptions panel;
    std::string link;       // --link: a symlink to the pseudo-terminal
    std::string device;     // --device: a serial device instead of a pseudo-terminal
    std::string memoryIn;   // --memory-in
    std::string memoryOut;  // --memory-out
    bool help = false;
    bool version = false;   // --version: the program's own
};

// Parses the arguments after the program's name into `into`. Returns a
// message for the user when they are not valid.
std::optional<std::string> ParseCommandLine(const std::vector<std::string>& args, SimCommandLine& into);

std::string UsageText();

// The memory image of the panel from a file of at most kPageBound pages;
// what the file does not cover stays 0xFF. Empty result with `error` set
// when the file cannot be read or is too long.
std::vector<std::uint8_t> ReadMemoryFile(const std::string& path, std::string& error);

// Several lines: how the session ended, the pages written, repeats, bad
// checks, time and throughput.
std::string Summary(const PanelReport& report);

}  // namespace quendal::sim
