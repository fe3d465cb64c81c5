// The simulated panel over a real pseudo-terminal, with a tiny updater
// played by the test on the slave end.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/images.h"
#include "support/panel_on_pty.h"
#include "support/pty.h"

namespace quendal::test {
namespace {

using namespace std::chrono_literals;
using sim::ClosingFrame;
using sim::PanelOptions;
using sim::PanelReport;
using sim::SessionEnd;

// The panel's one-byte answers as the tests expect them: page written, send the frame again, and
// page number refused.
constexpr std::uint8_t kAccepted = 0x06;
constexpr std::uint8_t kRepeat = 0x01;
constexpr std::uint8_t kTransferError = 0x15;

// A memory of zeros, so that a page of 0xFF written by mistake shows.
PanelOptions ZeroedMemory() {
    PanelOptions o;
    // A short delay keeps the tests quick.
    o.powerOnDelayMs = 10;
    o.memory.assign(sim::kMemorySize, 0x00);
    return o;
}

bool MemoryHolds(const PanelReport& report, unsigned page, const Page& data) {
    // The size is compared first, so a report without a full memory gives false instead of a read
    // past its end. The page itself must lie within the memory; that is left to the caller.
    return report.memory.size() == sim::kMemorySize &&
           std::equal(data.begin(), data.end(), report.memory.begin() + static_cast<std::ptrdiff_t>(page * kPageSize));
}

TEST(SimulatedPanel, GoodUpdateEndsWithTheClosingFrame) {
    // Pacing may change only the timing: with 0 and with 9600 the report must come out the same.
    for (const unsigned pace : {0u, 9600u}) {
        SCOPED_TRACE(testing::Message() << "pace " << pace);
        PanelOptions o = ZeroedMemory();
        o.paceBaud = pace;
        PanelOnPty panel(o);
        UpdaterEnd updater(panel.SlavePath());
        const auto id = updater.Identify();
        ASSERT_EQ(id.greeting.size(), LoaderGreeting::kSize);
        // Byte 6 is 1 when a loader is present; the test without a loader expects 0 there.
        EXPECT_EQ(id.greeting[6], 1);
        ASSERT_EQ(id.info.size(), DeviceInfo::kSize);
        const Page pages[] = {RandomPage(1), RandomPage(2), RandomPage(3)};
        for (unsigned n = 0; n < 3; ++n) {
            EXPECT_EQ(updater.SendPage(n, pages[n]), kAccepted) << "page " << n;
        }
        updater.SendClosing(3);
        // Closing right after the closing frame makes the session end as LineClosed; left open, it
        // would end by silence.
        updater.Close();

        const PanelReport report = panel.Finish();
        EXPECT_TRUE(report.greeted);
        EXPECT_TRUE(report.infoRequested);
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.end, SessionEnd::LineClosed);
        // Three pages and the closing frame, which is recorded like the others but not written.
        ASSERT_EQ(report.frames.size(), 4u);
        for (unsigned n = 0; n < 3; ++n) {
            EXPECT_EQ(report.frames[n].pageNumber, n);
            EXPECT_EQ(report.frames[n].frame, MakePageFrame(n, pages[n]));
            EXPECT_EQ(report.frames[n].answer, kAccepted);
            EXPECT_FALSE(report.frames[n].closing);
            EXPECT_TRUE(MemoryHolds(report, n, pages[n])) << "page " << n;
        }
        EXPECT_TRUE(report.frames[3].closing);
        // Page 3 carries the closing frame's number. Still zero, it shows that the frame was not
        // taken for a page.
        EXPECT_TRUE(MemoryHolds(report, 3, FilledPage(0x00)));
        EXPECT_EQ(report.pagesWritten, 3u);
        EXPECT_EQ(report.firstPage, 0u);
        EXPECT_EQ(report.lastPage, 2u);
        EXPECT_EQ(report.repeats, 0u);
        EXPECT_EQ(report.badChecks, 0u);
        // One byte for the information request, then four messages of page number and frame. A
        // stray or lost byte would show here.
        EXPECT_EQ(report.bytesReceived, 1 + 4 * (kPageNumberSize + kFrameSize));
    }
}

// A page of 0xFF looks like the closing frame until the next page number
// comes; the closing frame is known by the line closing or falling silent.
TEST(SimulatedPanel, ErasedPageInTheMiddleIsWrittenTheClosingFrameIsNot) {
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "line closed after the closing frame" : "line silent after the closing frame");
        PanelOnPty panel(ZeroedMemory());
        UpdaterEnd updater(panel.SlavePath());
        ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
        // The page of 0xFF stands between two random ones, so the number of page 2 follows it and
        // settles that it was a page.
        const Page pages[] = {RandomPage(4), FilledPage(0xFF), RandomPage(5)};
        for (unsigned n = 0; n < 3; ++n) {
            EXPECT_EQ(updater.SendPage(n, pages[n]), kAccepted) << "page " << n;
        }
        updater.SendClosing(3);
        // In the other round the updater stays open while Finish waits, and the panel has to end
        // on silence alone.
        if (hangUp) {
            updater.Close();
        }

        const PanelReport report = panel.Finish();
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.end, hangUp ? SessionEnd::LineClosed : SessionEnd::Silence);
        ASSERT_EQ(report.frames.size(), 4u);
        EXPECT_FALSE(report.frames[1].closing);
        EXPECT_TRUE(report.frames[3].closing);
        for (unsigned n = 0; n < 3; ++n) {
            EXPECT_TRUE(MemoryHolds(report, n, pages[n])) << "page " << n;
        }
        // The zeros under page 3 show that the closing frame was held back; over an erased memory
        // a wrong write of 0xFF would go unseen.
        EXPECT_TRUE(MemoryHolds(report, 3, FilledPage(0x00)));
        EXPECT_EQ(report.pagesWritten, 3u);
    }
}

// On a serial device the updater's close never shows: a session with
// nothing more due ends by itself while the updater's end is still open.
TEST(SimulatedPanel, OnASerialDeviceTheSessionEndsWhenNothingMoreIsDue) {
    struct Case {
        const char* what;
        unsigned firstPage;
        bool closing;  // the closing frame follows the two pages
        ClosingFrame closingFrame;
        SessionEnd end;
    };
    // The first case sends pages 246 and 247. No page can follow 247, so no closing frame is due
    // and the session counts as complete without one. The second sends pages 0 and 1 and then a
    // closing frame numbered 2, after which the session ends on silence.
    const Case cases[] = {
        {"page 247 written last", kPageBound - 2, false, ClosingFrame::NotDue, SessionEnd::LineClosed},
        {"closing frame taken", 0, true, ClosingFrame::Came, SessionEnd::Silence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PanelOptions o = ZeroedMemory();
        o.pseudoTerminalLine = false;
        PseudoTerminal line;
        // Declared before the updater and after the options and the line, and that order matters.
        // Locals go in reverse: the updater closes first, then the future's destructor waits for
        // the thread, and only then do the line and options it refers to go away.
        std::future<PanelReport> session;
        // Opened before power-on, as a serial device's far end is: the
        // panel does not wait for it. Closed first on the way out, so that
        // a panel that did not end sees the hang-up after all.
        UpdaterEnd updater(line.SlavePath());
        // The thread holds references to the options and the line, so neither may be changed or
        // destroyed while it runs.
        session = std::async(std::launch::async, [&] { return sim::SimulatedPanel(o).Run(line.Master()); });
        EXPECT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
        const Page pages[] = {RandomPage(50), RandomPage(51)};
        for (unsigned n = 0; n < 2; ++n) {
            EXPECT_EQ(updater.SendPage(c.firstPage + n, pages[n]), kAccepted) << "page " << n;
        }
        if (c.closing) {
            updater.SendClosing(c.firstPage + 2);
        }
        // Asked before the updater closes, as this is the real check: afterwards a hang-up could
        // have ended the session too.
        const bool ended = session.wait_for(10s) == std::future_status::ready;
        // Lets a session that is still waiting end, so that get() below returns and the test fails
        // instead of hanging.
        updater.Close();
        EXPECT_TRUE(ended) << "the session waited for a close that a serial device never shows";
        const PanelReport report = session.get();
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.closingFrame, c.closingFrame);
        EXPECT_EQ(report.end, c.end);
        EXPECT_EQ(report.pagesWritten, 2u);
    }
}

// The end is LineClosed, just as after a good update, so only the complete flag tells that the
// closing frame was missing.
TEST(SimulatedPanel, ClosingTheLineMidwayIsNoGoodEnd) {
    PanelOnPty panel(ZeroedMemory());
    UpdaterEnd updater(panel.SlavePath());
    ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
    EXPECT_EQ(updater.SendPage(0, RandomPage(6)), kAccepted);
    updater.Close();

    const PanelReport report = panel.Finish();
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(report.end, SessionEnd::LineClosed);
    EXPECT_EQ(report.pagesWritten, 1u);
}

// One session, frame after frame: the answer follows the frame's check and
// page number, and only accepted pages reach the memory.
TEST(SimulatedPanel, AnswersFollowCheckAndPageNumber) {
    // The page number sent and the frame are separate, so a frame can travel under a number it was
    // not made for.
    struct Case {
        const char* what;
        unsigned page;
        PageFrame frame;
        std::uint8_t answer;
    };
    const Page good = RandomPage(7);
    PageFrame badCheck = MakePageFrame(1, good);
    // Spoils the check byte, the last of the frame, and leaves the data whole.
    badCheck[kFrameSize - 1] ^= 0x01;
    PageFrame badData = MakePageFrame(1, good);
    // The other way round: one data bit is wrong under an untouched check byte.
    badData[10] ^= 0x80;
    // A frame made for page 2 but sent as page 1 gets a repeat, so the check covers the page
    // number as well as the data. Pages 248 and 0xFFFF carry good checks and are refused for their
    // number alone. The good page 1 after three repeats, and page 247 after two refusals, show
    // that a bad frame does not end the session.
    const Case cases[] = {
        {"good page 0", 0, MakePageFrame(0, RandomPage(8)), kAccepted},
        {"check byte wrong", 1, badCheck, kRepeat},
        {"data bit flipped", 1, badData, kRepeat},
        {"check of another page", 1, MakePageFrame(2, good), kRepeat},
        {"good page 1", 1, MakePageFrame(1, good), kAccepted},
        {"page 248", kPageBound, MakePageFrame(kPageBound, good), kTransferError},
        {"page 0xFFFF", 0xFFFF, MakePageFrame(0xFFFF, good), kTransferError},
        {"good last page", kPageBound - 1, MakePageFrame(kPageBound - 1, good), kAccepted},
    };
    PanelOnPty panel(ZeroedMemory());
    UpdaterEnd updater(panel.SlavePath());
    ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
    for (const Case& c : cases) {
        EXPECT_EQ(updater.SendFrame(c.page, c.frame), c.answer) << c.what;
    }
    updater.Close();

    const PanelReport report = panel.Finish();
    // An assertion, because the loop below indexes both lists by the same position.
    ASSERT_EQ(report.frames.size(), std::size(cases));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        EXPECT_EQ(report.frames[n].answer, cases[n].answer) << cases[n].what;
        EXPECT_EQ(report.frames[n].frame, cases[n].frame) << cases[n].what;
    }
    // The eight frames split into three repeats, two refused page numbers and three pages written:
    // 0, 1 and 247.
    EXPECT_EQ(report.repeats, 3u);
    EXPECT_EQ(report.badChecks, 3u);
    EXPECT_EQ(report.badPageNumbers, 2u);
    EXPECT_EQ(report.pagesWritten, 3u);
    EXPECT_EQ(report.firstPage, 0u);
    EXPECT_EQ(report.lastPage, kPageBound - 1);
    // Three spoiled frames for page 1 came before the good one, and the memory must hold the data
    // of the good one.
    EXPECT_TRUE(MemoryHolds(report, 1, good));
    EXPECT_TRUE(MemoryHolds(report, kPageBound - 1, good));
    // Page 247 written last makes the session complete in the serial device test, but not here,
    // where pages 2 to 246 were never sent and two numbers were refused.
    EXPECT_FALSE(report.complete);
}

TEST(SimulatedPanel, ScriptedAnswersGoByFrameIndex) {
    PanelOptions o = ZeroedMemory();
    // One answer for each frame in order of arrival, whatever its page number.
    o.answers = {kRepeat, 0x16, kAccepted, 0x07};
    PanelOnPty panel(o);
    UpdaterEnd updater(panel.SlavePath());
    ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
    // Four tries at page 0, each with other data, then page 1 past the script.
    const Page data[] = {RandomPage(10), RandomPage(11), RandomPage(12), RandomPage(13), RandomPage(14)};
    // The fifth frame has index 4, past the four scripted answers, so it is judged by its check
    // again and accepted.
    const std::uint8_t expected[] = {kRepeat, 0x16, kAccepted, 0x07, kAccepted};
    for (unsigned n = 0; n < 5; ++n) {
        EXPECT_EQ(updater.SendPage(n < 4 ? 0 : 1, data[n]), expected[n]) << "frame " << n;
    }
    updater.Close();

    const PanelReport report = panel.Finish();
    // Of the four tries at page 0 only the one with index 2 was answered 6, so its data must
    // stand. The try after it, answered 0x07, must not have overwritten it.
    EXPECT_TRUE(MemoryHolds(report, 0, data[2]));
    EXPECT_TRUE(MemoryHolds(report, 1, data[4]));
    EXPECT_EQ(report.pagesWritten, 2u);
    // Only the scripted 0x01 counts as a repeat. The frames themselves were good, so a scripted
    // repeat adds nothing to the bad checks.
    EXPECT_EQ(report.repeats, 1u);
    EXPECT_EQ(report.badChecks, 0u);
}

TEST(SimulatedPanel, DeviceInfoCarriesTheOptions) {
    struct Case {
        PanelOptions options;
        Bytes info;
    };
    // Values that differ from one another, so that two swapped fields would show.
    PanelOptions custom;
    custom.serial = 513;
    custom.dateFirst = 28;
    custom.dateSecond = 2;
    custom.dateThird = 21;
    custom.versionMajor = 0x85;
    custom.versionMinor = 144;
    // The serial goes low byte first: 513 is 0x0201 and gives 01 02, and 39 30 stands for 0x3039,
    // which is 12345. The date goes out in reverse: 28, 2, 21 arrive as 21, 2, 28.
    const Case cases[] = {
        {PanelOptions{}, {0x39, 0x30, 17, 3, 15, 0, 0, 0x02, 7}},
        {custom, {0x01, 0x02, 21, 2, 28, 0, 0, 0x85, 144}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.info));
        PanelOptions o = c.options;
        o.powerOnDelayMs = 10;
        PanelOnPty panel(o);
        UpdaterEnd updater(panel.SlavePath());
        EXPECT_EQ(updater.Identify().info, c.info);
        updater.Close();
        const PanelReport report = panel.Finish();
        EXPECT_TRUE(report.infoRequested);
        EXPECT_TRUE(report.frames.empty());
        // The information request is the only byte the updater sent.
        EXPECT_EQ(report.bytesReceived, 1u);
    }
}

TEST(SimulatedPanel, NoLoaderGreetsWithByte6ZeroAndWaitsForTheLineToClose) {
    PanelOptions o = ZeroedMemory();
    o.noLoader = true;
    PanelOnPty panel(o);
    UpdaterEnd updater(panel.SlavePath());
    // Receive and not Identify, which would send the information request after a whole greeting;
    // the report must show that none came.
    const auto greeting = updater.Receive(LoaderGreeting::kSize);
    ASSERT_EQ(greeting.bytes.size(), LoaderGreeting::kSize);
    EXPECT_EQ(greeting.bytes[6], 0);
    // The panel keeps the line up until the updater has closed it, so that
    // the greeting is not lost unread.
    updater.Close();

    const PanelReport report = panel.Finish();
    EXPECT_TRUE(report.greeted);
    EXPECT_FALSE(report.infoRequested);
    EXPECT_FALSE(report.complete);
    // The updater closed the line here as well, but the missing loader takes precedence as the
    // reason for the end.
    EXPECT_EQ(report.end, SessionEnd::NoLoader);
}

TEST(SimulatedPanel, UnplugAfterMakesTheUpdatersReadFail) {
    PanelOptions o = ZeroedMemory();
    // Two frames are answered as usual; the third is read, and then the line goes down in place of
    // an answer.
    o.unplugAfter = 2;
    PanelOnPty panel(o);
    UpdaterEnd updater(panel.SlavePath());
    ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
    EXPECT_EQ(updater.SendPage(0, RandomPage(20)), kAccepted);
    EXPECT_EQ(updater.SendPage(1, RandomPage(21)), kAccepted);
    // Sent without SendPage, whose empty result would not tell a failed line from a time-out.
    updater.Send(FrameMessage(2, MakePageFrame(2, RandomPage(22))));
    // A hang-up, not a wait for an answer that never comes.
    const auto answer = updater.Receive(1, 30s);
    EXPECT_TRUE(answer.bytes.empty());
    EXPECT_TRUE(answer.hungUp);

    const PanelReport report = panel.Finish();
    EXPECT_EQ(report.end, SessionEnd::Unplugged);
    // The frame that met the unplugging is still recorded, without an answer, and its page is not
    // written.
    ASSERT_EQ(report.frames.size(), 3u);
    EXPECT_FALSE(report.frames[2].answer);
    EXPECT_EQ(report.pagesWritten, 2u);
    EXPECT_FALSE(report.complete);
}

TEST(SimulatedPanel, SilentAfterReadsButNeverAnswers) {
    PanelOptions o = ZeroedMemory();
    // The first frame is answered; from the second on the panel only reads.
    o.silentAfter = 1;
    PanelOnPty panel(o);
    UpdaterEnd updater(panel.SlavePath());
    ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
    EXPECT_EQ(updater.SendPage(0, RandomPage(30)), kAccepted);
    // A short time-out, since no answer is expected and the default of ten seconds would only slow
    // the test.
    EXPECT_EQ(updater.SendFrame(1, MakePageFrame(1, RandomPage(31)), 500ms), std::nullopt);
    EXPECT_EQ(updater.SendFrame(2, MakePageFrame(2, RandomPage(32)), 500ms), std::nullopt);
    updater.Close();

    const PanelReport report = panel.Finish();
    // Both unanswered frames are in the report, so the panel went on reading the line after it
    // fell silent.
    ASSERT_EQ(report.frames.size(), 3u);
    EXPECT_FALSE(report.frames[1].answer);
    EXPECT_FALSE(report.frames[2].answer);
    EXPECT_EQ(report.pagesWritten, 1u);
    // A good frame left without an answer is not written either: page 1 still holds its zeros.
    EXPECT_TRUE(MemoryHolds(report, 1, FilledPage(0x00)));
}

// Each corrupted frame has exactly one bit flipped where the report says,
// and the same seed corrupts the same frames in the same places.
TEST(SimulatedPanel, CorruptionFlipsOneBitDeterministically) {
    // One list for each of two identical runs, with an entry per frame: the flipped bit, or
    // nothing where the frame came through whole.
    std::vector<std::optional<unsigned>> flipped[2];
    for (auto& bits : flipped) {
        PanelOptions o = ZeroedMemory();
        o.corruptRate = 0.5;
        o.seed = 7;
        PanelOnPty panel(o);
        UpdaterEnd updater(panel.SlavePath());
        ASSERT_EQ(updater.Identify().info.size(), DeviceInfo::kSize);
        for (unsigned n = 0; n < 12; ++n) {
            // The answer is not checked here, as it depends on the corruption. A refused page is
            // not sent again, so frame n of the report is page n.
            updater.SendPage(n, RandomPage(40 + n));
        }
        updater.Close();
        const PanelReport report = panel.Finish();
        // The loop below reads twelve frames, so a shorter report has to stop the test first.
        ASSERT_EQ(report.frames.size(), 12u);
        for (unsigned n = 0; n < 12; ++n) {
            const sim::ReceivedFrame& f = report.frames[n];
            // RandomPage gives the same data for the same seed, so the frame can be rebuilt
            // instead of kept from the sending loop.
            PageFrame sent = MakePageFrame(n, RandomPage(40 + n));
            if (f.flippedBit) {
                // Bits are counted through the frame from the lowest bit of byte 0. Bit 83 is in
                // byte 10, as 83 / 8 = 10, with 3 left over, so the mask is 0x08.
                sent[*f.flippedBit / 8] ^= static_cast<std::uint8_t>(1u << (*f.flippedBit % 8));
            }
            EXPECT_EQ(f.frame, sent) << "frame " << n;
            // One flipped bit must always fail the check, and an untouched frame must always pass
            // it.
            EXPECT_EQ(f.checkGood, !f.flippedBit) << "frame " << n;
            EXPECT_EQ(f.answer, f.flippedBit ? kRepeat : kAccepted) << "frame " << n;
            bits.push_back(f.flippedBit);
        }
        // Without scripted answers, a repeat has no other cause than a bad check.
        EXPECT_EQ(report.badChecks, report.repeats);
        // Some frames must be hit and some spared, or one side of the comparisons above would
        // never have been tried.
        EXPECT_GT(report.badChecks, 0u);
        EXPECT_LT(report.badChecks, 12u);
    }
    EXPECT_EQ(flipped[0], flipped[1]);
}

}  // namespace
}  // namespace quendal::test
