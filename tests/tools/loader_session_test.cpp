// The loader's verdict, from bytes alone: the updater's completion message
// is right when every page of the image was written and the closing frame
// came, came damaged, or was not due because the image filled page 247.
#include <gtest/gtest.h>

#include "panel_sim/loader_session.h"
#include "support/images.h"
#include "support/pty.h"

namespace quendal::test {
namespace {

using sim::ClosingFrame;

PageFrame Damaged(PageFrame frame, std::size_t byte) {
    frame[byte] ^= 0x10;
    return frame;
}

TEST(LoaderSession, VerdictSaysWhetherTheCompletionShownWasRight) {
    struct Case {
        const char* what;
        unsigned first;           // page of the first frame
        unsigned pages;           // pages sent and answered 6
        std::optional<PageFrame> last;  // sent after the pages; nothing after it
        unsigned gap;                   // pages left out before it
        bool quietBeforeClose;
        ClosingFrame closing;
        bool complete;
    };
    const Case cases[] = {
        {"closing frame, then the line closes", 0, 3, MakeClosingFrame(3), 0, false, ClosingFrame::Came, true},
        {"closing frame, then quiet", 192, 2, MakeClosingFrame(194), 0, true, ClosingFrame::Came, true},
        {"empty image: the closing frame alone", 0, 0, MakeClosingFrame(0), 0, false, ClosingFrame::Came, true},
        {"closing frame with a data byte damaged", 0, 3, Damaged(MakeClosingFrame(3), 40), 0, false,
         ClosingFrame::CameDamaged, true},
        {"closing frame with its check damaged", 0, 3, Damaged(MakeClosingFrame(3), kPageSize), 0, false,
         ClosingFrame::CameDamaged, true},
        {"firmware image filling page 247", 0, kPageBound, std::nullopt, 0, false, ClosingFrame::NotDue, true},
        {"event codes filling page 247", 192, kPageBound - 192, std::nullopt, 0, false, ClosingFrame::NotDue, true},
        {"line closed after a page", 0, 3, std::nullopt, 0, false, ClosingFrame::None, false},
        {"a damaged page, then the line closes", 0, 3, Damaged(MakePageFrame(3, RandomPage(9)), 40), 0, false,
         ClosingFrame::None, false},
        {"closing frame after a page left out", 0, 3, MakeClosingFrame(4), 1, false, ClosingFrame::Came, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::LoaderSession session(sim::LoaderOptions{});
        Bytes line{kInfoRequest};
        for (unsigned n = 0; n < c.pages; ++n) {
            const Bytes slot = FrameMessage(c.first + n, MakePageFrame(c.first + n, RandomPage(n)));
            line.insert(line.end(), slot.begin(), slot.end());
        }
        if (c.last) {
            const Bytes slot = FrameMessage(c.first + c.pages + c.gap, *c.last);
            line.insert(line.end(), slot.begin(), slot.end());
        }
        session.Feed(line);
        if (c.quietBeforeClose) {
            session.Quiet();
        }
        session.Close();
        EXPECT_EQ(session.Report().closingFrame, c.closing);
        EXPECT_EQ(session.Report().complete, c.complete);
    }
}

// A frame of 0xFF left unanswered (the loader scripted silent) is a page
// the updater waits on, not its closing frame, once the closing silence
// passed.
TEST(LoaderSession, UnansweredFrameOfErasedBytesIsNoClosingFrameAfterQuiet) {
    sim::LoaderOptions options;
    options.silentAfter = 1;
    sim::LoaderSession session(options);
    Bytes line{kInfoRequest};
    for (const Bytes& slot : {FrameMessage(0, MakePageFrame(0, RandomPage(1))), FrameMessage(1, MakeClosingFrame(1))}) {
        line.insert(line.end(), slot.begin(), slot.end());
    }
    EXPECT_EQ(session.Feed(line).size(), DeviceInfo::kSize + 1);
    EXPECT_TRUE(session.AwaitsClosingSilence());
    session.Quiet();
    EXPECT_FALSE(session.Ended());
    session.Close();
    EXPECT_EQ(session.Report().closingFrame, ClosingFrame::None);
    EXPECT_FALSE(session.Report().complete);
    EXPECT_EQ(session.Report().pagesWritten, 1u);
}

}  // namespace
}  // namespace quendal::test
