// The texts said at an ending signal (console/ending.h), made ready before
// one can come, and the run's progress they tell: the same on every
// system. What the handler calls is async-signal-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/ending.h"

namespace quendal::console {

// One EndingText, its pieces copied into room of its own. Two copies: a
// new text is made in the one not in use, then taken, so that a handler
// that comes meanwhile finds a whole one.
class PreparedEndingText {
public:
    // The most a text takes, its numbers filled in.
    static constexpr std::size_t kRoom = 640;

    // From now on `text` is said, each piece through `convert` (nullptr: as
    // it is). A piece beyond the room left is cut short.
    void Prepare(const EndingText& text, std::string (*convert)(std::string_view) = nullptr);

    // The text for the signal `sig` with the progress as it stands, into
    // `to` (kRoom bytes); its size, 0 when there is none. Async-signal-safe.
    std::size_t Put(char* to, int sig) const;

private:
    enum Piece : std::size_t { kHead, kAccepted, kNoneAccepted, kStopped, kTail, kPieces };
    static constexpr std::size_t kNumberRoom = 20;  // the digits of one number, less its %d
    static constexpr std::size_t kPieceRoom = kRoom - 3 * kNumberRoom;

    struct Copy {
        char bytes[kPieceRoom] = {};
        std::size_t start[kPieces + 1] = {};  // piece i is bytes[start[i], start[i + 1])
    };
    Copy copies_[2];
    std::atomic<int> current_{-1};
    static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");
};

// The line said on standard output at an ending signal.
PreparedEndingText& InterruptedLine();

}  // namespace quendal::console
