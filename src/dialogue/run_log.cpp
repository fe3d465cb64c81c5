/*
 * Keeps the account of one run and writes it to the log, while shown texts reach the console with
 * or without a log. The shared `progress` collects the port, the pages and the counters; each
 * change that a signal's ending must tell is passed on to the console layer at once. Start opens
 * the log, TracePort hangs OnLine on the port so that traffic on the line logs itself, and Outcome
 * sums up the state gathered by then. The table's texts are CP866 and the log is UTF-8, so records
 * are converted on their way out, while names from the system are joined in unconverted.
 */
#include "dialogue/run_log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/cp866.h"
#include "console/log.h"
#include "dialogue/messages.h"
#include "dialogue/texts.h"
#include "image/sha256.h"
#include "port/port_list.h"
#include "protocol/fixed_values.h"
#include "quendal/version.h"

namespace quendal::run_log {
namespace {

// Indexed by half a byte, 0 to 15.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// What the outcome record tells of the run: the port chosen, the last page
// the panel accepted, the page (or closing frame) on its way.
struct Progress {
    // Empty until TracePort sets it; the records then leave the port out.
    std::string port;
    // Needed beside `accepted`, whose 0 alone could not tell page 0 from no page.
    bool anyAccepted = false;
    unsigned accepted = 0;
    // `page` has a meaning only while this is true.
    bool onTheWay = false;
    unsigned page = 0;
    // The exchange of pages, once it began.
    std::optional<std::chrono::steady_clock::time_point> transferStart;
    // Counts calls of Sending; the closing frame is not among them.
    unsigned pagesSent = 0;
    unsigned pagesAccepted = 0;
    unsigned repeats = 0;
};
// One for the process and never reset, so it describes a single run.
Progress progress;

// The signal's record as the run stands: the port and the pages as the
// outcome tells them.
void PrepareSignalRecord() {
    // The view is the text with its %d still in it: the signal's number is not known yet. The port
    // is known, so it is filled in now, and this must run again when the port changes.
    std::string head = Utf8FromCp866(messages::kLogSignal.text.view());
    if (!progress.port.empty()) {
        head += Utf8FromCp866(FormatText(messages::kLogOutcomePort, progress.port.c_str()));
    }
    const std::string accepted = Utf8FromCp866(messages::kLogOutcomeAccepted.text.view());
    const std::string noneAccepted = Utf8FromCp866(messages::kLogOutcomeNoneAccepted.view());
    const std::string stopped = Utf8FromCp866(messages::kLogOutcomeStopped.text.view());
    // The order is fixed: the head, then the pieces for a last accepted page, for none accepted
    // and for the page on its way.
    console::SetLogSignalRecord({head, accepted, noneAccepted, stopped, {}});
}

// Must follow each change to these four fields, or a signal would report the state before it.
void ProgressChanged() {
    console::SetEndingProgress(progress.anyAccepted, progress.accepted, progress.onTheWay, progress.page);
}

// Takes CP866 only. A name already in UTF-8 would be converted a second time and garbled, so
// records with such names call console::LogRecord directly.
void Record(const std::string& cp866) { console::LogRecord(Utf8FromCp866(cp866)); }

// A shown text on one line: its line ends as \n.
std::string Escaped(std::string_view cp866) {
    // Backslashes are escaped too, so a line end, written as \n, stays distinct from a backslash
    // and an n that were in the text.
    std::string text;
    for (char c : cp866) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else {
            text += c;
        }
    }
    return text;
}

// Meant for results other than Done: OnLine asks only after ruling Done out.
const char* ResultText(IoResult result) {
    switch (result) {
        case IoResult::TimedOut: return messages::kLogTimedOut.c_str();
        case IoResult::LineGone: return messages::kLogLineGone.c_str();
        case IoResult::Done:
        case IoResult::Failed: break;
    }
    return messages::kLogFailed.c_str();
}

// Every Read, Write and Purge of the port: the bytes in hexadecimal, and
// what became of a call that did not move them all.
void OnLine(void*, LineEvent event, const std::uint8_t* bytes, std::size_t done, std::size_t wanted,
            IoResult result) {
    // This event and a purge are told without looking at `bytes`, so they are handled before the
    // loop below.
    if (event == LineEvent::HoldersUnseen) {
        Record(std::string(messages::kLogHoldersUnseen.view()));
        return;
    }
    if (event == LineEvent::Purged) {
        Record(std::string(result == IoResult::Done ? messages::kLogPurged.view() : messages::kLogPurgeFailed.view()));
        return;
    }
    std::string text(event == LineEvent::Sent ? messages::kLogSent.view() : messages::kLogReceived.view());
    // Each byte takes two digits and a blank; the 64 leave room for the closing note. This is only
    // a reservation, and a longer text still grows.
    text.reserve(text.size() + 3 * done + 64);
    for (std::size_t i = 0; i < done; ++i) {
        text += i == 0 ? "" : " ";
        // The high half goes first: 0xA5 gives 10 and 5, written "A5".
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    // The bytes that did move are already in the text; the note adds why the rest did not.
    if (result != IoResult::Done) {
        text += FormatText(messages::kLogShort, ResultText(result), static_cast<unsigned>(done),
                           static_cast<unsigned>(wanted));
    }
    Record(text);
}

// A write to the log failed: said once, with the path and why.
void OnStopped(console::LogFault fault) {
    // Stands for Failed as well, whose case changes nothing. The message goes to standard error,
    // since the log is what has just failed.
    const char* reason = messages::kLogWriteFailed.c_str();
    switch (fault) {
        case console::LogFault::TooLarge: reason = messages::kLogTooLarge.c_str(); break;
        case console::LogFault::DiskFull: reason = messages::kLogDiskFull.c_str(); break;
        case console::LogFault::Failed: break;
    }
    console::WriteError(FormatText(messages::kLogStopped, Cp866FromUtf8(console::LogPath()).c_str(), reason));
}

}  // namespace

// The signal's record is prepared before the log is opened, so it is in place from the first
// moment the log can be written.
void Start() {
    PrepareSignalRecord();
    const char* reason = nullptr;
    // OnStopped is handed over here for writes that fail later. With Off nothing is said, as no
    // log was asked for; Open leaves `reason` null and goes on to the header.
    switch (console::OpenLog(OnStopped)) {
        case console::LogStatus::Off: return;
        case console::LogStatus::Open: break;
        case console::LogStatus::CannotOpen: reason = messages::kLogCannotOpen.c_str(); break;
        case console::LogStatus::NotRegularFile: reason = messages::kLogNotRegularFile.c_str(); break;
        case console::LogStatus::NotOwned: reason = messages::kLogNotOwned.c_str(); break;
        case console::LogStatus::OtherNames: reason = messages::kLogOtherNames.c_str(); break;
        case console::LogStatus::ForeignLink: reason = messages::kLogForeignLink.c_str(); break;
    }
    if (reason != nullptr) {
        console::WriteError(FormatText(messages::kLogRefused, Cp866FromUtf8(console::LogPath()).c_str(), reason));
        return;
    }
    Record(FormatText(messages::kLogHeader, kVersion, console::UtcTimeNow().c_str()));
}

void IdentifyOnly() {
    if (console::LogIsOpen()) {
        Record(std::string(messages::kLogIdentify.view()));
    }
}

// The console gets the text unchanged and first; only the log's copy is escaped.
void Show(std::string_view cp866) {
    console::Write(cp866);
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogShown, Escaped(cp866).c_str()));
    }
}

// The port is noted before the check for a log, and the signal's record is rebuilt to name it.
void TracePort(ComPort& port, const char* portName) {
    progress.port = portName;
    PrepareSignalRecord();
    if (!console::LogIsOpen()) {
        return;
    }
    // The names stay as the system gives them (UTF-8), each control
    // character made visible: only the texts around them are turned into
    // UTF-8.
    const PortInfo info = DescribePort(portName);
    std::string record = Utf8FromCp866(messages::kLogPort.view()) + VisibleUtf8(portName) +
                         Utf8FromCp866(messages::kLogPortIs.view()) + VisibleUtf8(info.path);
    if (!info.target.empty()) {
        record += Utf8FromCp866(messages::kLogLinkTo.view()) + VisibleUtf8(info.target);
    }
    if (!info.description.empty()) {
        record += Utf8FromCp866(messages::kLogDescriptionOpen.view()) + VisibleUtf8(info.description) +
                  Utf8FromCp866(messages::kLogDescriptionClose.view());
    }
    console::LogRecord(record);
    // Set after the port's own record, so the traffic is logged below the line that names the
    // port. OnLine needs no context, hence the null pointer.
    port.SetTrace(OnLine, nullptr);
}

void PortGone(const char* portName) {
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogPortGone, portName));
    }
}

void PortOpenedAgain(const char* portName) {
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogPortOpenedAgain, portName));
    }
}

// The type is written with its namespace because this function's name hides it inside run_log.
void PortDevice(const quendal::PortDevice& device) {
    if (!console::LogIsOpen() || !device.known) {
        return;
    }
    // The strings are the system's (UTF-8), each control made visible.
    std::string record = Utf8FromCp866(messages::kLogDevice.view()) + VisibleUtf8(device.name);
    // The arrow appears only where the name leads to something else, so a plain device is not
    // printed as a link to itself.
    if (!device.resolved.empty() && device.resolved != device.name) {
        record += Utf8FromCp866(messages::kLogLinkTo.view()) + VisibleUtf8(device.resolved);
    }
    record += Utf8FromCp866(FormatText(messages::kLogDeviceNumbers, device.major, device.minor));
    if (!device.driver.empty()) {
        record += Utf8FromCp866(messages::kLogDeviceDriver.view()) + VisibleUtf8(device.driver);
    }
    // One of the two numbers is enough for the USB part; the missing one leaves its side of the
    // colon empty.
    if (!device.usbVendor.empty() || !device.usbProduct.empty()) {
        record += Utf8FromCp866(messages::kLogDeviceUsb.view()) + VisibleUtf8(device.usbVendor) + ":" +
                  VisibleUtf8(device.usbProduct);
        if (!device.usbSerial.empty()) {
            record += Utf8FromCp866(messages::kLogDeviceSerial.view()) + VisibleUtf8(device.usbSerial);
        }
    }
    console::LogRecord(record);
}

void PortNotOpened(const char* portName, const OpenResult& result) {
    if (!console::LogIsOpen()) {
        return;
    }
    std::string why = OpenFaultText(result);
    // The fault text is made for the screen and may end in line ends. They are cut off, so the
    // closing words stay on the record's line; the test for empty comes first because back() needs
    // a character.
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    Record(FormatText(messages::kLogPortNotOpened, portName) + why + std::string(messages::kLogWaitGoesOn.view()));
}

void Repeat(unsigned page) {
    ++progress.repeats;
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogRepeat, page));
    }
}

// `loaded` may be null: the size and digest are still recorded, which identifies a file that was
// read but refused.
void Image(const std::string& pathUtf8, std::uintmax_t size, std::span<const std::uint8_t> bytes,
           const UpdateImage* loaded) {
    if (!console::LogIsOpen()) {
        return;
    }
    // The path as given stays in UTF-8, like the names of TracePort.
    std::string record = FormatText(messages::kLogImageSize, std::to_string(size).c_str());
    if (loaded != nullptr && loaded->Kind() == ImageKind::Firmware) {
        record += FormatText(messages::kLogImageFirmware, loaded->Header().VersionMajor(),
                             loaded->Header().VersionMinor());
    } else if (loaded != nullptr) {
        record += messages::kLogImageEventCodes.view();
    }
    record += FormatText(messages::kLogImageDigest, Sha256Hex(bytes).c_str());
    console::LogRecord(Utf8FromCp866(messages::kLogImage.view()) + VisibleUtf8(pathUtf8) + Utf8FromCp866(record));
}

void ImageNotRead(const std::string& pathUtf8, const console::NamedFile& file) {
    if (!console::LogIsOpen()) {
        return;
    }
    const char* reason = messages::kLogImageCannotOpen.c_str();
    switch (file.status) {
        case console::FileStatus::CannotOpen:
            // The system's error number is consulted for CannotOpen only; the other statuses
            // explain themselves.
            reason = file.error == ENOENT   ? messages::kLogImageAbsent.c_str()
                     : file.error == EACCES ? messages::kLogImageNoRight.c_str()
                                            : messages::kLogImageCannotOpen.c_str();
            break;
        case console::FileStatus::NotRegular: reason = messages::kLogImageNotRegular.c_str(); break;
        case console::FileStatus::ReadError: reason = messages::kLogImageReadError.c_str(); break;
        case console::FileStatus::Changed: reason = messages::kLogImageChanged.c_str(); break;
        case console::FileStatus::Ok: break;
    }
    // A file that opened as a regular one has its size.
    std::string record;
    if (file.status == console::FileStatus::ReadError || file.status == console::FileStatus::Changed) {
        record = FormatText(messages::kLogImageSize, std::to_string(file.size).c_str());
    }
    record += FormatText(messages::kLogImageNotRead, reason);
    console::LogRecord(Utf8FromCp866(messages::kLogImage.view()) + VisibleUtf8(pathUtf8) + Utf8FromCp866(record));
}

// A steady clock, so setting the system's time during the transfer does not distort the duration.
void TransferStarts() { progress.transferStart = std::chrono::steady_clock::now(); }

// Counts and marks the page in one step, so call it once for each sending.
void Sending(unsigned page) {
    ++progress.pagesSent;
    progress.onTheWay = true;
    progress.page = page;
    ProgressChanged();
}

// Leaves pagesSent alone, so the count stays one of image pages.
void SendingClosingFrame(unsigned page) {
    progress.onTheWay = true;
    progress.page = page;
    ProgressChanged();
}

// Clearing onTheWay keeps the outcome from naming an accepted page as the one the run stopped on.
void Accepted(unsigned page) {
    ++progress.pagesAccepted;
    progress.onTheWay = false;
    progress.anyAccepted = true;
    progress.accepted = page;
    ProgressChanged();
}

// Without this call a run that ended well would still be told as stopped on the closing frame's
// page.
void ClosingFrameLeft() {
    progress.onTheWay = false;
    ProgressChanged();
}

// Call it last: it reads the progress as it stands and replaces what a signal would say.
void Outcome(std::string_view cp866, int status) {
    // The run has its verdict: a signal from here on says nothing on the
    // console, and is no second outcome in the log.
    console::SayAtEndingSignal({});
    const std::string afterOutcome = Utf8FromCp866(messages::kLogSignalAfterOutcome.text.view());
    console::SetLogSignalRecord({afterOutcome, {}, {}, {}, {}});
    if (!console::LogIsOpen()) {
        return;
    }
    if (progress.transferStart) {
        // The bytes of the image the panel took, per second of the whole
        // exchange: repeats, purges and the closing frame count as time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              *progress.transferStart)
                            .count();
        // Zero for a transfer too short to measure, which the division below has to allow for.
        const std::uint64_t elapsed = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        // Widened before the multiplication, so the product is formed in 64 bits.
        const std::uint64_t bytes = std::uint64_t{progress.pagesAccepted} * kPageSize;
        // Multiplied by 1000 before dividing, to keep the precision: 1500 bytes in 2000 ms give
        // 750 per second, while dividing first would give 0.
        const std::uint64_t rate = elapsed > 0 ? bytes * 1000 / elapsed : 0;
        Record(FormatText(messages::kLogExchange, progress.pagesSent, progress.pagesAccepted, progress.repeats,
                          std::to_string(elapsed).c_str(), std::to_string(rate).c_str()));
    }
    // Copied into a string because a view need not end in a zero, which %s relies on.
    std::string text = FormatText(messages::kLogOutcome, std::string(cp866).c_str(), status);
    if (!progress.port.empty()) {
        text += FormatText(messages::kLogOutcomePort, progress.port.c_str());
    }
    // With page 5 accepted and 6 on its way, both pages are named. With nothing accepted, that is
    // said only if something was sent, so a run that ended before the transfer mentions no pages.
    if (progress.anyAccepted) {
        text += FormatText(messages::kLogOutcomeAccepted, progress.accepted);
    } else if (progress.onTheWay) {
        text += messages::kLogOutcomeNoneAccepted.view();
    }
    if (progress.onTheWay) {
        text += FormatText(messages::kLogOutcomeStopped, progress.page);
    }
    Record(text);
}

}  // namespace quendal::run_log
