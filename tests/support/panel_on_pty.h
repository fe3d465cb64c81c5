// The simulated panel on the master end of a pseudo-terminal, run in a
// thread, for a test that starts the updater (or plays it) on the slave end.
#pragma once

#include <future>
#include <optional>
#include <thread>

#include "panel_sim/simulated_panel.h"
#include "support/pty.h"

namespace quendal::test {

class PanelOnPty {
public:
    // On a pseudo-terminal of its own.
    explicit PanelOnPty(sim::PanelOptions options);
    // On `line`, which must outlive the panel.
    PanelOnPty(sim::PanelOptions options, PseudoTerminal& line);
    // Finishes the session.
    ~PanelOnPty();
    PanelOnPty(const PanelOnPty&) = delete;
    PanelOnPty& operator=(const PanelOnPty&) = delete;

    const std::string& SlavePath() const { return line_.SlavePath(); }

    // Waits for the session to end by itself, for a few seconds at most.
    // A panel still waiting then (for an updater that never set up the
    // line, or that ended first) is released: the line is set up and hung
    // up from the slave end, so that the panel powers on into a closed line
    // and ends.
    const sim::PanelReport& Finish();

private:
    void Start(sim::PanelOptions options);

    std::optional<PseudoTerminal> own_line_;
    PseudoTerminal& line_;
    std::promise<void> done_;
    sim::PanelReport report_;
    std::thread thread_;
};

}  // namespace quendal::test
