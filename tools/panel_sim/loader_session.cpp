#include "panel_sim/loader_session.h"

#include <algorithm>

namespace quendal::sim {
namespace {

constexpr std::size_t kMemorySize = std::size_t{kPageBound} * kPageSize;

bool AllErased(const PageFrame& frame) {
    return std::all_of(frame.begin(), frame.begin() + kPageSize, [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

LoaderSession::LoaderSession(const DeviceInfo& info, std::vector<std::uint8_t> memory) : info_(info) {
    report_.greeted = true;
    report_.memory = std::move(memory);
    report_.memory.resize(kMemorySize, 0xFF);
}

std::vector<std::uint8_t> LoaderSession::Feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> replies;
    for (const std::uint8_t byte : bytes) {
        if (ended_) {
            break;
        }
        ++report_.bytesReceived;
        Take(byte, replies);
    }
    return replies;
}

void LoaderSession::Take(std::uint8_t byte, std::vector<std::uint8_t>& replies) {
    switch (phase_) {
        case Phase::InfoRequest:
            if (byte == kInfoRequest) {
                report_.infoRequested = true;
                replies.insert(replies.end(), info_.bytes.begin(), info_.bytes.end());
                phase_ = Phase::PageNumber;
            }
            return;
        case Phase::PageNumber:
            // A byte after a frame of 0xFF: that frame was a page after all.
            if (pending_) {
                WritePage(report_.frames[pending_index_].pageNumber, report_.frames[pending_index_].frame);
                pending_ = false;
            }
            number_[number_got_++] = byte;
            if (number_got_ == number_.size()) {
                page_ = (unsigned{number_[0]} << 8) | number_[1];
                number_got_ = 0;
                frame_got_ = 0;
                phase_ = Phase::Frame;
            }
            return;
        case Phase::Frame:
            frame_[frame_got_++] = byte;
            if (frame_got_ == frame_.size()) {
                TakeFrame(replies);
                phase_ = Phase::PageNumber;
            }
            return;
    }
}

void LoaderSession::TakeFrame(std::vector<std::uint8_t>& replies) {
    ReceivedFrame received;
    received.pageNumber = page_;
    received.frame = frame_;
    received.checkGood = FrameCheckMatches(page_, frame_);
    if (!received.checkGood) {
        ++report_.badChecks;
    }
    const bool inBound = page_ < kPageBound;
    if (!inBound) {
        ++report_.badPageNumbers;
    }
    const Response answer = !inBound              ? Response::TransferError
                            : received.checkGood ? Response::Accepted
                                                 : Response::Repeat;
    received.answer = static_cast<std::uint8_t>(answer);
    if (answer == Response::Repeat) {
        ++report_.repeats;
    }
    replies.push_back(*received.answer);
    report_.frames.push_back(received);
    if (answer != Response::Accepted) {
        return;
    }
    if (AllErased(frame_)) {
        pending_ = true;
        pending_index_ = report_.frames.size() - 1;
    } else {
        WritePage(page_, frame_);
    }
}

void LoaderSession::WritePage(unsigned page, const PageFrame& frame) {
    std::copy(frame.begin(), frame.begin() + kPageSize,
              report_.memory.begin() + static_cast<std::ptrdiff_t>(std::size_t{page} * kPageSize));
    ++report_.pagesWritten;
    report_.firstPage = std::min(report_.firstPage.value_or(page), page);
    report_.lastPage = std::max(report_.lastPage.value_or(page), page);
}

void LoaderSession::MarkClosing() {
    report_.frames[pending_index_].closing = true;
    report_.closedGood = true;
    pending_ = false;
}

void LoaderSession::Quiet() {
    // Only the first byte of a page number is awaited against the clock.
    if (!ended_ && pending_) {
        MarkClosing();
        End(SessionEnd::Silence);
    }
}

void LoaderSession::Close() {
    if (ended_) {
        return;
    }
    if (pending_) {
        MarkClosing();
    }
    End(SessionEnd::LineClosed);
}

void LoaderSession::End(SessionEnd end) {
    ended_ = true;
    report_.end = end;
}

}  // namespace quendal::sim
