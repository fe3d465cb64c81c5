// The panel's loader, played on the far end of a serial line: powers on,
// greets, and runs a LoaderSession over the line at the line's pace. The
// loader's rules and faults are the session's; here are the line and the
// clock.
#pragma once

#include "panel_sim/loader_session.h"

namespace quendal::sim {

struct PanelOptions : LoaderOptions {
    unsigned powerOnDelayMs = 300;
    // Wait until the updater has opened and configured the line (raw,
    // 9600 baud) before powering on; for a pseudo-terminal master.
    bool waitForConfiguredLine = true;
    unsigned paceBaud = 0;                 // 0: as fast as the line goes
};

// How long the loader waits, after answering a frame of 256 bytes 0xFF,
// for a further page number before taking that frame as the closing frame.
inline constexpr unsigned kClosingSilenceMs = 1000;

class SimulatedPanel {
public:
    explicit SimulatedPanel(PanelOptions options);

    // Plays the loader on `lineFd` (a pseudo-terminal master or a serial
    // device) until the closing frame, the line closing, or a scripted
    // fault ends the session. Does not close `lineFd` except to unplug;
    // then the descriptor is left open on /dev/null, for its owner to close.
    PanelReport Run(int lineFd);

private:
    PanelOptions options_;
};

}  // namespace quendal::sim
