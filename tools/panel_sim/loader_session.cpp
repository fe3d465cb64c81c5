/*
 * Plays the loader's side of the exchange as a state machine fed with bytes. Feed passes each byte
 * to Take, which waits for the information request and then gathers page numbers and frames in
 * turn; TakeFrame checks, answers and stores a complete frame. A good frame of closing data is
 * ambiguous, so it is held as pending: a further byte makes it a page, while quiet or the end of
 * the line can make it the closing frame. Every ending goes through End, which settles the pending
 * frame before Judge decides whether the update is complete.
 */
#include "panel_sim/loader_session.h"

#include <algorithm>

namespace quendal::sim {
namespace {

// A closing frame with a bit flipped in its data, or in its check.
bool ClosingButForOneByte(const PageFrame& frame) {
    const auto unlike =
        std::count_if(frame.begin(), frame.begin() + kPageSize, [](std::uint8_t b) { return b != kClosingByte; });
    return unlike <= 1;
}

}  // namespace

LoaderSession::LoaderSession(const LoaderOptions& options)
    : options_(options), random_(options.seed), written_(kPageBound, false) {
    report_.memory = options_.memory;
    // The full size lets WritePage copy to any page below kPageBound without a check of its own.
    report_.memory.resize(kMemorySize, kErasedByte);
    options_.memory.clear();
}

LoaderGreeting LoaderSession::Greeting() const {
    return MakeGreeting(!options_.noLoader);
}

// The bytes may be cut into pieces anywhere, since a half-read number or frame is kept in the
// members between calls.
std::vector<std::uint8_t> LoaderSession::Feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> replies;
    for (const std::uint8_t byte : bytes) {
        // Tested for every byte, as a frame within this very piece may end the session; the bytes
        // after it are not even counted.
        if (ended_) {
            break;
        }
        ++report_.bytesReceived;
        // Without a loader nothing answers: the bytes are only counted.
        if (!options_.noLoader) {
            Take(byte, replies);
        }
    }
    return replies;
}

void LoaderSession::Take(std::uint8_t byte, std::vector<std::uint8_t>& replies) {
    switch (phase_) {
        case Phase::InfoRequest:
            if (byte == kInfoRequest) {
                report_.infoRequested = true;
                const DeviceInfo info = MakeDeviceInfo(options_);
                replies.insert(replies.end(), info.bytes.begin(), info.bytes.end());
                phase_ = Phase::PageNumber;
            }
            return;
        case Phase::PageNumber:
            // A byte after a frame of 0xFF: that frame was a page after all.
            if (pending_) {
                // The held frame is still the last in the report, since no other has been
                // completed. It is written only if it was accepted.
                if (pending_answered_) {
                    WritePage(report_.frames.back().pageNumber, report_.frames.back().frame);
                }
                pending_ = false;
            }
            number_[number_got_++] = byte;
            if (number_got_ == number_.size()) {
                page_ = DecodePageNumber(number_);
                number_got_ = 0;
                frame_got_ = 0;
                phase_ = Phase::Frame;
            }
            return;
        case Phase::Frame:
            frame_[frame_got_++] = byte;
            if (frame_got_ == frame_.size()) {
                // Set before TakeFrame, which may end the session: Judge reads the phase to tell
                // whether anything came after the last frame.
                phase_ = Phase::PageNumber;
                TakeFrame(replies);
            }
            return;
    }
}

void LoaderSession::TakeFrame(std::vector<std::uint8_t>& replies) {
    const std::size_t index = report_.frames.size();
    ReceivedFrame received;
    received.pageNumber = page_;
    received.frame = frame_;
    // The flip comes before the check is tested, so that the damage is found as damage on the line
    // would be.
    MaybeCorrupt(received);
    received.checkGood = FrameCheckMatches(page_, received.frame);
    if (!received.checkGood) {
        ++report_.badChecks;
    }
    const bool inBound = page_ < kPageBound;
    if (!inBound) {
        ++report_.badPageNumbers;
    }
    // A page of 0xFF may be the closing frame: it is written only when a
    // further page number shows that it was not.
    const bool erased = inBound && received.checkGood && HoldsClosingData(received.frame);

    // With a value of 2, frames 0 and 1 are handled as usual; the third is recorded, gets no
    // answer and ends the session.
    if (options_.unplugAfter && index >= *options_.unplugAfter) {
        report_.frames.push_back(received);
        pending_ = erased;
        pending_answered_ = false;
        End(SessionEnd::Unplugged);
        return;
    }
    received.answer = AnswerTo(index, received);
    if (received.answer == static_cast<std::uint8_t>(Response::Repeat)) {
        ++report_.repeats;
    }
    report_.frames.push_back(received);
    if (received.answer) {
        replies.push_back(*received.answer);
    }
    const bool accepted = received.answer == static_cast<std::uint8_t>(Response::Accepted);
    // Closing data given any other answer, such as a scripted Repeat, is neither held nor written.
    if (erased && (accepted || !received.answer)) {
        pending_ = true;
        pending_answered_ = accepted;
    } else if (inBound && accepted) {
        WritePage(page_, received.frame);
    }
}

// Silence goes before the script, and the script before the frame's merits. The index counts every
// frame, repeats included; frames beyond the end of the script are judged by page number, then by
// check.
std::optional<std::uint8_t> LoaderSession::AnswerTo(std::size_t index, const ReceivedFrame& received) const {
    if (options_.silentAfter && index >= *options_.silentAfter) {
        return std::nullopt;
    }
    if (index < options_.answers.size()) {
        return options_.answers[index];
    }
    if (received.pageNumber >= kPageBound) {
        return static_cast<std::uint8_t>(Response::TransferError);
    }
    return static_cast<std::uint8_t>(received.checkGood ? Response::Accepted : Response::Repeat);
}

// Two draws per frame whatever the rate, so that the same seed gives the
// same faults at the same frame indices.
void LoaderSession::MaybeCorrupt(ReceivedFrame& received) {
    const auto roll = static_cast<std::uint32_t>(random_());
    const auto where = static_cast<std::uint32_t>(random_());
    // The roll divided by 2^32 lies from 0 to just under 1, so a rate of 1 hits every frame and
    // 0.25 the rolls below 1073741824.
    if (options_.corruptRate <= 0.0 || static_cast<double>(roll) / 4294967296.0 >= options_.corruptRate) {
        return;
    }
    // Bits count from the lowest of byte 0: bit 19 is byte 2, mask 8.
    const unsigned bit = where % static_cast<unsigned>(kFrameSize * 8);
    received.frame[bit / 8] = static_cast<std::uint8_t>(received.frame[bit / 8] ^ (1u << (bit % 8)));
    received.flippedBit = bit;
}

// `page` must be below kPageBound. The check at the frame's end is not stored.
void LoaderSession::WritePage(unsigned page, const PageFrame& frame) {
    std::copy(frame.begin(), frame.begin() + kPageSize,
              report_.memory.begin() + static_cast<std::ptrdiff_t>(std::size_t{page} * kPageSize));
    ++report_.pagesWritten;
    report_.firstPage = std::min(report_.firstPage.value_or(page), page);
    report_.lastPage = std::max(report_.lastPage.value_or(page), page);
    written_[page] = true;
    last_written_ = page;
}

void LoaderSession::MarkClosing() {
    report_.frames.back().closing = true;
    pending_ = false;
}

void LoaderSession::Quiet() {
    // Only the first byte of a page number is awaited against the clock.
    if (ended_ || !pending_) {
        return;
    }
    // An unanswered frame is merely let go, neither closing nor written, and the session goes on.
    if (pending_answered_) {
        MarkClosing();
        End(SessionEnd::Silence);
    } else {
        pending_ = false;
    }
}

void LoaderSession::Close() {
    // An ending already recorded keeps its reason.
    if (!ended_) {
        End(options_.noLoader ? SessionEnd::NoLoader : SessionEnd::LineClosed);
    }
}

void LoaderSession::End(SessionEnd end) {
    // The line went right after a frame of 0xFF: that was the closing frame.
    if (pending_) {
        MarkClosing();
    }
    ended_ = true;
    report_.end = end;
    Judge();
}

void LoaderSession::Judge() {
    const std::vector<ReceivedFrame>& frames = report_.frames;
    if (frames.empty()) {
        return;
    }
    const ReceivedFrame& last = frames.back();
    // Nothing came after the last frame.
    const bool lastOfAll = phase_ == Phase::PageNumber && number_got_ == 0;
    // If pages up to 19 were written last, only a damaged frame numbered 20 can pass for the
    // closing one.
    const unsigned nextPage = last_written_ ? *last_written_ + 1 : frames.front().pageNumber;
    unsigned end = 0;
    if (last.closing) {
        report_.closingFrame = ClosingFrame::Came;
        end = last.pageNumber;
    } else if (lastOfAll && !last.checkGood && last.pageNumber < kPageBound && last.pageNumber == nextPage &&
               ClosingButForOneByte(last.frame)) {
        report_.closingFrame = ClosingFrame::CameDamaged;
        end = last.pageNumber;
    } else if (lastOfAll && last.pageNumber == kLastPage && last_written_ == kLastPage &&
               last.answer == static_cast<std::uint8_t>(Response::Accepted)) {
        report_.closingFrame = ClosingFrame::NotDue;
        end = kPageBound;
    } else {
        return;
    }
    const unsigned first = frames.front().pageNumber;
    // `end` is not included: from page 0 with a closing frame numbered 20, pages 0 to 19 must be
    // written. The first comparison also keeps the range valid.
    report_.complete =
        first <= end && std::all_of(written_.begin() + first, written_.begin() + end, [](bool w) { return w; });
}

}  // namespace quendal::sim
