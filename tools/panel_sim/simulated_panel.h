// The panel's loader, played on the far end of a serial line: powers on,
// greets, and runs a LoaderSession over the line at the line's pace. The
// loader's rules and faults are the session's; here are the line and the
// clock.
#pragma once

#include "panel_sim/loader_session.h"

struct termios;

namespace quendal::sim {

// The loader's line as the far end sets a serial device or a test's line
// up: raw, at the line's speed and frame (protocol/fixed_values.h), no
// flow control, reads of one byte at a time.
void SetLoaderLine(termios& tio);
// Whether the updater has set the line up (raw, at the line's speed), as a
// pseudo-terminal master sees it.
bool IsLoaderLine(const termios& tio);

struct PanelOptions : LoaderOptions {
    unsigned powerOnDelayMs = 300;
    // The line is the master end of a pseudo-terminal, whose far end shows
    // when the updater sets the line up and when it closes it: the panel
    // powers on once the line is raw at the line's speed, and the close ends the
    // session. A serial device shows neither: the panel powers on after the
    // delay alone, and once no page can follow (page 247 accepted), quiet
    // ends the session as the close would.
    bool pseudoTerminalLine = true;
    unsigned paceBaud = 0;                 // 0: as fast as the line goes
};

// How long the loader waits, after answering a frame of 256 bytes 0xFF,
// for a further page number before taking that frame as the closing frame;
// on a serial device, also how long it waits after accepting page 247
// before it takes the updater as gone.
inline constexpr unsigned kClosingSilenceMs = 1000;

class SimulatedPanel {
public:
    explicit SimulatedPanel(PanelOptions options);

    // Plays the loader on `lineFd` (a pseudo-terminal master or a serial
    // device) until the closing frame, the line closing (on a serial
    // device: quiet after page 247), or a scripted fault ends the session.
    // Does not close `lineFd` except to unplug; then the descriptor is left
    // open on /dev/null, for its owner to close.
    PanelReport Run(int lineFd);

private:
    PanelOptions options_;
};

}  // namespace quendal::sim
