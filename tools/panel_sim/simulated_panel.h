// The panel's loader, played on the far end of a serial line: greets after
// power-on, answers the information request, takes pages with their frame
// check into a memory of 248 pages and answers each frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace quendal::sim {

struct PanelOptions {
    // DeviceInfo contents.
    std::uint16_t serial = 12345;
    std::uint8_t dateFirst = 15;   // DeviceInfo byte 4
    std::uint8_t dateSecond = 3;   // DeviceInfo byte 3
    std::uint8_t dateThird = 17;   // DeviceInfo byte 2
    std::uint8_t versionMajor = 0x02;
    std::uint8_t versionMinor = 7;

    unsigned powerOnDelayMs = 300;
    // Wait until the updater has opened and configured the line (raw,
    // 9600 baud) before powering on; for a pseudo-terminal master.
    bool waitForConfiguredLine = true;

    bool noLoader = false;                 // greeting byte 6 is 0
    std::vector<std::uint8_t> answers;     // scripted answers by frame index
    double corruptRate = 0.0;              // share of frames with a bit flipped
    std::uint32_t seed = 1;
    std::optional<unsigned> silentAfter;   // no answer after this many frames
    std::optional<unsigned> unplugAfter;   // close the line after this many frames
    unsigned paceBaud = 0;                 // 0: as fast as the line goes

    // Initial memory contents: kPageBound pages; empty means all 0xFF.
    // A shorter memory is padded with 0xFF, a longer one cut to size.
    std::vector<std::uint8_t> memory;
};

// How long the loader waits, after answering a frame of 256 bytes 0xFF,
// for a further page number before taking that frame as the closing frame.
inline constexpr unsigned kClosingSilenceMs = 1000;

struct ReceivedFrame {
    unsigned pageNumber = 0;
    PageFrame frame{};
    bool checkGood = false;
    // The closing frame: all data 0xFF with a good check, and no page
    // number after it. Its answer 6 went out as for any page (the loader
    // cannot tell them apart yet); the updater reads no answer to it.
    bool closing = false;
    std::optional<std::uint8_t> answer;
    // The bit that corruptRate flipped (byte * 8 + bit, bit 0 the lowest),
    // already applied to `frame`.
    std::optional<unsigned> flippedBit;
};

// What ended the session.
enum class SessionEnd {
    LineClosed,  // the updater closed the line (or it could not be read)
    Silence,     // no page number followed a frame of 256 bytes 0xFF
    Unplugged,   // unplugAfter closed the line
    NoLoader,    // the greeting said no loader
};

struct PanelReport {
    bool greeted = false;
    bool infoRequested = false;
    std::vector<ReceivedFrame> frames;  // in the order received
    std::vector<std::uint8_t> memory;   // kPageBound * kPageSize bytes
    unsigned pagesWritten = 0;
    std::optional<unsigned> firstPage, lastPage;
    unsigned repeats = 0;
    unsigned badChecks = 0;
    bool closedGood = false;            // the update ended with a good closing frame
    // From the end of the greeting to the last byte received.
    double elapsedSeconds = 0.0;
    std::size_t bytesReceived = 0;      // every byte read after power-on
    unsigned badPageNumbers = 0;        // frames for page kPageBound or above
    SessionEnd end = SessionEnd::LineClosed;
};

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
