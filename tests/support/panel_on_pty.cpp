#include "support/panel_on_pty.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quendal::test {
namespace {

// How long Finish lets a session end by itself: longer than the closing
// silence.
constexpr auto kEndWithin = std::chrono::seconds(5);

}  // namespace

PanelOnPty::PanelOnPty(sim::PanelOptions options) : own_line_(std::in_place), line_(*own_line_) {
    Start(std::move(options));
}

PanelOnPty::PanelOnPty(sim::PanelOptions options, PseudoTerminal& line) : line_(line) { Start(std::move(options)); }

void PanelOnPty::Start(sim::PanelOptions options) {
    thread_ = std::thread([this, o = std::move(options)] {
        report_ = sim::SimulatedPanel(o).Run(line_.Master());
        done_.set_value();
    });
}

PanelOnPty::~PanelOnPty() { Finish(); }

const sim::PanelReport& PanelOnPty::Finish() {
    if (!thread_.joinable()) {
        return report_;
    }
    if (done_.get_future().wait_for(kEndWithin) != std::future_status::ready) {
        try {
            ::close(OpenRawLine(line_.SlavePath()));
        } catch (const std::runtime_error&) {
            // Unplugged: the session has ended already.
        }
    }
    thread_.join();
    return report_;
}

}  // namespace quendal::test
