// The simulated panel's loader over whatever the updater might send after
// power-on: bytes before the information request, page numbers, frames
// with good and bad checks, pages beyond the bound, junk, the line going
// quiet. Checked on every input:
//   - the DeviceInfo goes out once, right after the first 0x02;
//   - after it, one answer per whole frame and nothing else: 0x15 for a
//     page of kPageBound or above, 6 for a good check, 1 for a bad one;
//   - the frames are taken at the place the exchange puts them, none lost
//     or shifted by the bytes around them;
//   - the memory changes only by frames answered 6, each page holding the
//     last such frame for it (a frame of 0xFF only once a further page
//     number followed it); nothing at or above kPageBound is written;
//   - a frame of 256 bytes 0xFF answered 6 is the closing frame exactly
//     when nothing followed it: the line went quiet (which ends the
//     session there) or closed right after it;
//   - the update is complete only when every page from the first frame's
//     up to the closing frame (or to page 247) was answered 6;
//   - the bytes fed in one piece or one at a time give the same session.
//
// Input: byte 0 chooses the memory at the start (bits 0-1), whether the
// harness makes every frame's check good before feeding (bit 2: random
// mutation seldom hits a CRC), and the seed of the piece sizes and of the
// points where the line goes quiet (bits 3-7). The rest is the line.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "panel_sim/loader_session.h"
#include "protocol/protocol.h"

namespace {

using namespace quendal;
using Bytes = std::vector<std::uint8_t>;

using sim::kMemorySize;
constexpr std::size_t kSlot = kPageNumberSize + kFrameSize;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What the loader's defaults send.
DeviceInfo Info() { return MakeDeviceInfo(sim::LoaderOptions{}); }

Bytes StartMemory(unsigned choice) {
    Bytes memory(kMemorySize, 0x00);
    if (choice == 1) {
        std::fill(memory.begin(), memory.end(), sim::kErasedByte);
    } else if (choice == 2) {
        for (std::size_t i = 0; i < memory.size(); ++i) {
            memory[i] = static_cast<std::uint8_t>(i * 7 + i / kPageSize);
        }
    }
    return memory;
}

// Where the first frame slot starts: just after the first 0x02; past the
// end of the line when there is none.
std::size_t FirstSlot(const Bytes& line) {
    const auto request = std::find(line.begin(), line.end(), kInfoRequest);
    return static_cast<std::size_t>(request - line.begin()) + 1;
}

// The page number at the start of a slot.
unsigned PageAt(const std::uint8_t* slot) { return DecodePageNumber({slot[0], slot[1]}); }

void SealChecks(Bytes& line) {
    for (std::size_t at = FirstSlot(line); at + kSlot <= line.size(); at += kSlot) {
        std::uint8_t* frame = line.data() + at + kPageNumberSize;
        const PageFrame sealed =
            MakePageFrame(PageAt(line.data() + at), std::span<const std::uint8_t, kPageSize>(frame, kPageSize));
        std::copy(sealed.begin(), sealed.end(), frame);
    }
}

// Piece sizes and quiet points, the same for every run of one input.
struct Cuts {
    std::vector<std::size_t> ends;   // where each piece ends
    std::vector<bool> quietAfter;    // the line goes quiet after that piece
};

Cuts CutsFor(std::size_t size, unsigned seed) {
    Cuts cuts;
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t at = 0; at < size;) {
        state = state * 1664525u + 1013904223u;
        at = std::min(size, at + 1 + (state >> 16) % 300);
        cuts.ends.push_back(at);
        cuts.quietAfter.push_back((state & 0x700) == 0);  // one piece in eight
    }
    return cuts;
}

struct Played {
    Bytes replies;
    sim::PanelReport report;
};

Played Play(const Bytes& line, const Bytes& memory, const Cuts& cuts, bool byteByByte) {
    sim::LoaderOptions options;
    options.memory = memory;
    sim::LoaderSession session(options);
    Played played;
    std::size_t from = 0;
    for (std::size_t n = 0; n < cuts.ends.size(); ++n) {
        const std::size_t to = cuts.ends[n];
        for (std::size_t at = from; at < to;) {
            const std::size_t step = byteByByte ? 1 : to - at;
            const Bytes out = session.Feed(std::span<const std::uint8_t>(line.data() + at, step));
            played.replies.insert(played.replies.end(), out.begin(), out.end());
            at += step;
        }
        if (cuts.quietAfter[n]) {
            session.Quiet();
        }
        from = to;
    }
    session.Close();
    played.report = session.Report();
    return played;
}

bool SameFrames(const sim::PanelReport& a, const sim::PanelReport& b) {
    return std::equal(a.frames.begin(), a.frames.end(), b.frames.begin(), b.frames.end(),
                      [](const sim::ReceivedFrame& x, const sim::ReceivedFrame& y) {
                          return x.pageNumber == y.pageNumber && x.frame == y.frame && x.checkGood == y.checkGood &&
                                 x.closing == y.closing && x.answer == y.answer;
                      });
}

bool ErasedAndAccepted(const sim::ReceivedFrame& f) {
    return f.answer == 0x06 &&
           std::all_of(f.frame.begin(), f.frame.begin() + kPageSize, [](std::uint8_t b) { return b == kClosingByte; });
}

std::uint8_t AnswerFor(const sim::ReceivedFrame& f) {
    if (f.pageNumber >= kPageBound) {
        return 0x15;
    }
    return FrameCheckMatches(f.pageNumber, f.frame) ? 0x06 : 0x01;
}

// Where the frames start on the line, and whether the loader got there.
struct Exchange {
    std::size_t first = 0;   // the first frame slot: after the first 0x02
    bool requested = false;  // the information request was received
};

// The information request, answered once with the DeviceInfo and before
// any page answer.
Exchange CheckInformation(const Bytes& line, const Played& played) {
    const sim::PanelReport& r = played.report;
    Exchange x;
    x.first = FirstSlot(line);
    x.requested = x.first <= r.bytesReceived;
    Require(r.infoRequested == x.requested);
    const DeviceInfo info = Info();
    Require(played.replies.size() == (x.requested ? info.bytes.size() : 0) + r.frames.size());
    Require(!x.requested || std::equal(info.bytes.begin(), info.bytes.end(), played.replies.begin()));
    return x;
}

// One frame per whole slot taken, in its place, with its answer; the
// closing frame only last, with nothing after it.
void CheckFrames(const Bytes& line, const Exchange& x, const Played& played) {
    const sim::PanelReport& r = played.report;
    const std::size_t slots = x.requested ? (r.bytesReceived - x.first) / kSlot : 0;
    Require(r.frames.size() == slots);
    const std::size_t answersFrom = x.requested ? DeviceInfo::kSize : 0;
    unsigned written = 0;
    unsigned closing = 0;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        const sim::ReceivedFrame& f = r.frames[i];
        const std::uint8_t* at = line.data() + x.first + i * kSlot;
        Require(f.pageNumber == PageAt(at));
        Require(std::equal(f.frame.begin(), f.frame.end(), at + kPageNumberSize));
        Require(f.answer && *f.answer == AnswerFor(f) && played.replies[answersFrom + i] == *f.answer);
        Require(f.checkGood == FrameCheckMatches(f.pageNumber, f.frame));
        const bool nothingAfter = i + 1 == r.frames.size() && r.bytesReceived == x.first + (i + 1) * kSlot;
        Require(f.closing == (ErasedAndAccepted(f) && nothingAfter));
        closing += f.closing ? 1 : 0;
        written += *f.answer == 0x06 && !f.closing ? 1 : 0;
    }
    Require((r.closingFrame == sim::ClosingFrame::Came) == (closing == 1));
    Require(r.pagesWritten == written);
}

// Quiet right after a frame of 0xFF ends the session there.
void CheckQuietEndsAtClosing(const Cuts& cuts, const Exchange& x, const sim::PanelReport& r) {
    for (std::size_t n = 0; n < cuts.ends.size(); ++n) {
        const std::size_t at = cuts.ends[n];
        if (!cuts.quietAfter[n] || !x.requested || at > r.bytesReceived || at < x.first + kSlot ||
            (at - x.first) % kSlot != 0) {
            continue;
        }
        if (ErasedAndAccepted(r.frames[(at - x.first) / kSlot - 1])) {
            Require(at == r.bytesReceived && r.end == sim::SessionEnd::Silence);
            break;
        }
    }
    Require(r.end != sim::SessionEnd::Silence || r.closingFrame == sim::ClosingFrame::Came);
}

// Complete only when every page from the first frame's up to the end (the
// closing frame's page, or past page 247 when none was due) was answered 6.
void CheckVerdict(const sim::PanelReport& r) {
    Require(!r.complete || r.closingFrame != sim::ClosingFrame::None);
    if (!r.complete) {
        return;
    }
    const unsigned from = r.frames.front().pageNumber;
    const unsigned to = r.closingFrame == sim::ClosingFrame::NotDue ? kPageBound : r.frames.back().pageNumber;
    std::vector<bool> taken(kPageBound, false);
    for (const sim::ReceivedFrame& f : r.frames) {
        if (f.answer == 0x06 && !f.closing && f.pageNumber < kPageBound) {
            taken[f.pageNumber] = true;
        }
    }
    Require(from <= to && std::all_of(taken.begin() + from, taken.begin() + to, [](bool t) { return t; }));
}

// Each page holds the last frame answered 6 for it, or what it held.
void CheckMemory(const Bytes& memory, const sim::PanelReport& r) {
    Bytes expected = memory;
    for (const sim::ReceivedFrame& f : r.frames) {
        if (f.answer == 0x06 && !f.closing) {
            std::copy(f.frame.begin(), f.frame.begin() + kPageSize,
                      expected.begin() + static_cast<std::ptrdiff_t>(std::size_t{f.pageNumber} * kPageSize));
        }
    }
    Require(r.memory == expected);
}

void Check(const Bytes& line, const Bytes& memory, const Cuts& cuts, const Played& played) {
    const sim::PanelReport& r = played.report;
    Require(r.bytesReceived <= line.size());
    Require(r.memory.size() == kMemorySize);
    const Exchange x = CheckInformation(line, played);
    CheckFrames(line, x, played);
    CheckQuietEndsAtClosing(cuts, x, r);
    CheckVerdict(r);
    CheckMemory(memory, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    Bytes line(data + 1, data + size);
    if (choice & 0x04) {
        SealChecks(line);
    }
    const Bytes memory = StartMemory(choice & 0x03);
    const Cuts cuts = CutsFor(line.size(), choice >> 3);

    const Played whole = Play(line, memory, cuts, false);
    Check(line, memory, cuts, whole);
    const Played single = Play(line, memory, cuts, true);
    Require(single.replies == whole.replies && single.report.memory == whole.report.memory &&
            SameFrames(single.report, whole.report) && single.report.end == whole.report.end &&
            single.report.bytesReceived == whole.report.bytesReceived);
    return 0;
}
