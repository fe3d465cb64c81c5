// The texts said at an ending signal and the progress they tell.
#include "console/ending_text.h"

#include <algorithm>
#include <cstring>

namespace quendal::console {
namespace {

// The last page accepted plus one in the low half (0: none), the page on
// its way plus one in the high half (0: none): one word, so that a handler
// never sees half of a change.
std::atomic<std::uint32_t> progress{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the signal handler reads it");

constexpr std::uint32_t kNoPage = 0;
constexpr unsigned kPageLimit = 0xFFFF;
constexpr unsigned kHalf = 16;

std::uint32_t Half(bool present, unsigned page) {
    return present ? std::min(page, kPageLimit - 1) + 1 : kNoPage;
}

// Digits of `value` into `to`; how many. Async-signal-safe.
std::size_t PutDigits(char* to, std::uint64_t value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) {
        to[i] = digits[n - 1 - i];
    }
    return n;
}

// `piece` into `to`, with `fill`: its first %d or %u as the digits of
// `value`; how many bytes. Async-signal-safe.
std::size_t PutPiece(char* to, const char* piece, std::size_t size, std::uint64_t value, bool fill) {
    std::size_t at = 0;
    bool filled = !fill;
    for (std::size_t i = 0; i < size; ++i) {
        if (!filled && piece[i] == '%' && i + 1 < size && (piece[i + 1] == 'd' || piece[i + 1] == 'u')) {
            at += PutDigits(to + at, value);
            filled = true;
            ++i;
            continue;
        }
        to[at++] = piece[i];
    }
    return at;
}

}  // namespace

void SetEndingProgress(bool anyAccepted, unsigned accepted, bool onTheWay, unsigned page) {
    progress.store(Half(anyAccepted, accepted) | Half(onTheWay, page) << kHalf, std::memory_order_relaxed);
}

void PreparedEndingText::Prepare(const EndingText& text, std::string (*convert)(std::string_view)) {
    const int next = current_.load() == 0 ? 1 : 0;
    Copy& copy = copies_[next];
    const std::string_view pieces[kPieces] = {text.head, text.accepted, text.noneAccepted, text.stopped, text.tail};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kPieces; ++i) {
        copy.start[i] = at;
        if (text.head.empty()) {
            continue;
        }
        const std::string converted = convert != nullptr ? convert(pieces[i]) : std::string(pieces[i]);
        const std::size_t size = std::min(converted.size(), kPieceRoom - at);
        std::memcpy(copy.bytes + at, converted.data(), size);
        at += size;
    }
    copy.start[kPieces] = at;
    current_.store(next);
}

std::size_t PreparedEndingText::Put(char* to, int sig) const {
    const int current = current_.load();
    if (current < 0) {
        return 0;
    }
    const Copy& copy = copies_[current];
    auto put = [&](Piece piece, std::size_t at, std::uint64_t value, bool hasValue = true) {
        return at + PutPiece(to + at, copy.bytes + copy.start[piece], copy.start[piece + 1] - copy.start[piece],
                             value, hasValue);
    };
    if (copy.start[kHead + 1] == copy.start[kHead]) {
        return 0;
    }
    const std::uint32_t now = progress.load(std::memory_order_relaxed);
    const std::uint32_t accepted = now & kPageLimit;
    const std::uint32_t onTheWay = now >> kHalf;
    std::size_t at = put(kHead, 0, static_cast<std::uint64_t>(sig));
    if (accepted != kNoPage) {
        at = put(kAccepted, at, accepted - 1);
    } else if (onTheWay != kNoPage) {
        at = put(kNoneAccepted, at, 0, false);
    }
    if (onTheWay != kNoPage) {
        at = put(kStopped, at, onTheWay - 1);
    }
    return put(kTail, at, 0, false);
}

namespace {
PreparedEndingText interrupted_line;
}  // namespace

PreparedEndingText& InterruptedLine() { return interrupted_line; }

}  // namespace quendal::console
