// The loader's side of the exchange after its greeting, without a line:
// the bytes the updater sent go in, the loader's replies come out. No time
// passes here; the caller says when the line went quiet or closed.
//
// The checks are those of the simulated panel: bytes before the
// information request are skipped, a frame for page kPageBound or above is
// answered 0x15 and never written, a frame whose check does not match is
// answered 1, a good one 6 and written. A good frame of 256 bytes 0xFF is
// written only once a further page number shows it was not the closing
// frame; quiet (or the line closing) right after it makes it the closing
// frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"

namespace quendal::sim {

class LoaderSession {
public:
    // `memory` as in PanelOptions: padded with 0xFF, or cut, to kPageBound
    // pages.
    LoaderSession(const DeviceInfo& info, std::vector<std::uint8_t> memory);

    // Takes bytes in the order received; returns what the loader sends
    // back for them (the DeviceInfo, page answers). Once the session has
    // ended, bytes are not taken.
    std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes);

    // The closing silence passed with no byte. A frame of 256 bytes 0xFF
    // waiting for a further page number was the closing frame: the
    // session ends. At any other point quiet changes nothing.
    void Quiet();

    // The updater closed the line: the session ends.
    void Close();

    bool Ended() const { return ended_; }
    // greeted is always true: the session starts after the greeting.
    const PanelReport& Report() const { return report_; }

private:
    enum class Phase { InfoRequest, PageNumber, Frame };

    void Take(std::uint8_t byte, std::vector<std::uint8_t>& replies);
    void TakeFrame(std::vector<std::uint8_t>& replies);
    void WritePage(unsigned page, const PageFrame& frame);
    void MarkClosing();
    void End(SessionEnd end);

    DeviceInfo info_;
    PanelReport report_;
    Phase phase_ = Phase::InfoRequest;
    bool ended_ = false;

    PageNumber number_{};
    std::size_t number_got_ = 0;
    unsigned page_ = 0;
    PageFrame frame_{};
    std::size_t frame_got_ = 0;

    // A good frame of 0xFF, answered 6, that may yet be the closing frame.
    bool pending_ = false;
    std::size_t pending_index_ = 0;
};

}  // namespace quendal::sim
