// Both ends of a pseudo-terminal for the simulated panel's tests: the
// panel plays the master end in a thread, the test plays a tiny updater on
// the slave end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "panel_sim/simulated_panel.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/pty.h"

namespace quendal::test {

using Bytes = std::vector<std::uint8_t>;

// The simulated panel on a fresh pseudo-terminal, run in a thread.
class PanelOnPty {
public:
    explicit PanelOnPty(sim::PanelOptions options);
    // Ends a session that never saw its updater, then joins.
    ~PanelOnPty();
    PanelOnPty(const PanelOnPty&) = delete;
    PanelOnPty& operator=(const PanelOnPty&) = delete;

    const std::string& SlavePath() const { return line_.SlavePath(); }
    // Waits for the session to end.
    sim::PanelReport Finish();

private:
    PseudoTerminal line_;
    sim::PanelReport report_;
    std::thread thread_;
};

// The updater's end: the slave opened and set raw, 9600 baud, 8N1.
class UpdaterEnd {
public:
    explicit UpdaterEnd(const std::string& path);
    ~UpdaterEnd() { Close(); }
    UpdaterEnd(const UpdaterEnd&) = delete;
    UpdaterEnd& operator=(const UpdaterEnd&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Send(std::span<const std::uint8_t> bytes);

    struct Received {
        Bytes bytes;
        bool lineFailed = false;  // hang-up or read error, not a time-out
    };
    // Up to `count` bytes, fewer when `timeout` passes or the line fails.
    Received Receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Reads the greeting, sends the information request and reads the
    // device information; empty results when they do not come whole.
    struct Identity {
        Bytes greeting;
        Bytes info;
    };
    Identity Identify();

    // Sends a page number and a frame, and reads the one-byte answer.
    std::optional<std::uint8_t> SendFrame(unsigned pageNumber, const PageFrame& frame,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<std::uint8_t> SendPage(unsigned pageNumber, const Page& page) {
        return SendFrame(pageNumber, MakePageFrame(pageNumber, page));
    }
    // Sends the closing frame; its answer is not read.
    void SendClosing(unsigned pageNumber);

    void Close();

private:
    int fd_ = -1;
};

}  // namespace quendal::test
