// The panel's loader after power-on, without a line: the bytes the updater
// sent go in, the loader's replies come out. No time passes here; the
// caller says when the line went quiet or closed. Every rule of the loader
// and every scripted fault is decided here, so that the simulated panel on
// a line, the benchmark and the fuzzer run the same loader.
//
// The rules: bytes before the information request are skipped; a frame
// for page kPageBound or above is answered 0x15 and never written; a frame
// whose check does not match is answered 1, a good one 6 and written. A
// good frame of 256 bytes 0xFF is written only once a further page number
// shows that it was not the closing frame; quiet (or the line closing)
// right after it makes it the closing frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "protocol/protocol.h"

namespace quendal::sim {

// The panel's memory: pages 0 to kPageBound - 1, erased to 0xFF.
inline constexpr std::size_t kMemorySize = std::size_t{kPageBound} * kPageSize;
inline constexpr std::uint8_t kErasedByte = 0xFF;

// Who the loader says it is (its DeviceInfo's fields), and the faults it
// is scripted to play.
struct LoaderOptions : DeviceInfo::Fields {
    // Serial number 12345, released 15-3-17, software 2.07.
    LoaderOptions()
        : DeviceInfo::Fields{.serial = 12345,
                             .dateFirst = 15,
                             .dateSecond = 3,
                             .dateThird = 17,
                             .versionMajor = 0x02,
                             .versionMinor = 7} {}

    bool noLoader = false;                 // the greeting says no loader
    std::vector<std::uint8_t> answers;     // scripted answers by frame index
    double corruptRate = 0.0;              // share of frames with a bit flipped
    std::uint32_t seed = 1;
    std::optional<unsigned> silentAfter;   // no answer after this many frames
    std::optional<unsigned> unplugAfter;   // the line goes when the frame after this many comes

    // Initial memory contents: kPageBound pages; empty means all 0xFF.
    // A shorter memory is padded with 0xFF, a longer one cut to size.
    std::vector<std::uint8_t> memory;
};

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
    Unplugged,   // unplugAfter: the line is to be closed now
    NoLoader,    // the greeting said no loader
};

// How the update ended, as far as the loader can tell: after the last
// page the updater sends the closing frame and reads no answer to it; an
// image that fills page 247 has no page after it, so none is due.
enum class ClosingFrame {
    None,         // no closing frame came, and one was due
    Came,         // the closing frame, all 0xFF with a good check
    CameDamaged,  // the frame for the page after the last one written, 0xFF
                  // but for one byte, its check bad, and nothing after it
    NotDue,       // page 247 was written last, and nothing came after it
};

struct PanelReport {
    bool greeted = false;
    bool infoRequested = false;
    std::vector<ReceivedFrame> frames;  // in the order received
    std::vector<std::uint8_t> memory;   // kMemorySize bytes
    unsigned pagesWritten = 0;
    std::optional<unsigned> firstPage, lastPage;
    unsigned repeats = 0;
    unsigned badChecks = 0;
    ClosingFrame closingFrame = ClosingFrame::None;
    // The updater was right to show its completion message: the closing
    // frame came, came damaged or was not due, and every page from the
    // first frame's page up to the closing frame's (or to page 247 when
    // none was due) was written.
    bool complete = false;
    // From the end of the greeting to the last byte received.
    double elapsedSeconds = 0.0;
    std::size_t bytesReceived = 0;      // every byte read after power-on
    unsigned badPageNumbers = 0;        // frames for page kPageBound or above
    SessionEnd end = SessionEnd::LineClosed;
};

class LoaderSession {
public:
    explicit LoaderSession(const LoaderOptions& options);

    // What the loader sends after power-on.
    LoaderGreeting Greeting() const;

    // Takes bytes in the order received; returns what the loader sends
    // back for them (the DeviceInfo, page answers). Once the session has
    // ended, bytes are not taken.
    std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes);

    // A frame of 256 bytes 0xFF waits for a further page number: the caller
    // calls Quiet once the closing silence has passed with no byte.
    bool AwaitsClosingSilence() const { return pending_; }

    // The closing silence passed with no byte. A frame of 256 bytes 0xFF
    // answered 6 and waiting for a further page number was the closing
    // frame: the session ends. One left unanswered was a page whose answer
    // the updater still waits for. At any other point quiet changes
    // nothing.
    void Quiet();

    // The updater closed the line: the session ends.
    void Close();

    bool Ended() const { return ended_; }
    // The session ended by unplugAfter: the caller takes the line away.
    bool Unplugged() const { return ended_ && report_.end == SessionEnd::Unplugged; }
    // greeted and elapsedSeconds are the caller's to fill in.
    const PanelReport& Report() const { return report_; }

private:
    enum class Phase { InfoRequest, PageNumber, Frame };

    void Take(std::uint8_t byte, std::vector<std::uint8_t>& replies);
    void TakeFrame(std::vector<std::uint8_t>& replies);
    std::optional<std::uint8_t> AnswerTo(std::size_t index, const ReceivedFrame& received) const;
    void MaybeCorrupt(ReceivedFrame& received);
    void WritePage(unsigned page, const PageFrame& frame);
    void MarkClosing();
    void End(SessionEnd end);
    void Judge();

    LoaderOptions options_;
    PanelReport report_;
    std::mt19937 random_;
    Phase phase_ = Phase::InfoRequest;
    bool ended_ = false;

    PageNumber number_{};
    std::size_t number_got_ = 0;
    unsigned page_ = 0;
    PageFrame frame_{};
    std::size_t frame_got_ = 0;

    // The last frame received is a good frame of 0xFF, answered 6 or not
    // answered, that may yet be the closing frame.
    bool pending_ = false;
    bool pending_answered_ = false;

    std::vector<bool> written_;  // by page, once a page has been written
    std::optional<unsigned> last_written_;
};

}  // namespace quendal::sim
