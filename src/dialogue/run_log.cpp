#include "dialogue/run_log.h"

#include <cstdint>
#include <string>

#include "console/console.h"
#include "console/cp866.h"
#include "console/log.h"
#include "dialogue/messages.h"
#include "dialogue/texts.h"
#include "port/port_list.h"
#include "quendal/version.h"

namespace quendal::run_log {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void Record(const std::string& cp866) { console::LogRecord(Utf8FromCp866(cp866)); }

// A shown text on one line: its line ends as \n.
std::string Escaped(std::string_view cp866) {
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
    if (event == LineEvent::Purged) {
        Record(std::string(result == IoResult::Done ? messages::kLogPurged.view() : messages::kLogPurgeFailed.view()));
        return;
    }
    std::string text(event == LineEvent::Sent ? messages::kLogSent.view() : messages::kLogReceived.view());
    text.reserve(text.size() + 3 * done + 64);
    for (std::size_t i = 0; i < done; ++i) {
        text += i == 0 ? "" : " ";
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    if (result != IoResult::Done) {
        text += FormatText(messages::kLogShort, ResultText(result), static_cast<unsigned>(done),
                           static_cast<unsigned>(wanted));
    }
    Record(text);
}

}  // namespace

void Start() {
    const std::string signalRecord = Utf8FromCp866(messages::kLogSignal.view());
    const char* reason = nullptr;
    switch (console::OpenLog(signalRecord)) {
        case console::LogStatus::Off: return;
        case console::LogStatus::Open: break;
        case console::LogStatus::CannotOpen: reason = messages::kLogCannotOpen.c_str(); break;
        case console::LogStatus::NotRegularFile: reason = messages::kLogNotRegularFile.c_str(); break;
        case console::LogStatus::NotOwned: reason = messages::kLogNotOwned.c_str(); break;
        case console::LogStatus::OtherNames: reason = messages::kLogOtherNames.c_str(); break;
    }
    if (reason != nullptr) {
        console::WriteError(FormatText(messages::kLogRefused, reason));
        return;
    }
    Record(FormatText(messages::kLogHeader, kVersion, console::UtcTimeNow().c_str()));
}

void Show(std::string_view cp866) {
    console::Write(cp866);
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogShown, Escaped(cp866).c_str()));
    }
}

void TracePort(ComPort& port, const char* portName) {
    if (!console::LogIsOpen()) {
        return;
    }
    // The names stay as the system gives them (UTF-8): only the texts
    // around them are turned into UTF-8.
    const PortInfo info = DescribePort(portName);
    std::string record = Utf8FromCp866(messages::kLogPort.view()) + portName +
                         Utf8FromCp866(messages::kLogPortIs.view()) + info.path;
    if (!info.target.empty()) {
        record += Utf8FromCp866(messages::kLogLinkTo.view()) + info.target;
    }
    if (!info.description.empty()) {
        record += Utf8FromCp866(messages::kLogDescriptionOpen.view()) + info.description +
                  Utf8FromCp866(messages::kLogDescriptionClose.view());
    }
    console::LogRecord(record);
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

void Repeat(unsigned page) {
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogRepeat, page));
    }
}

void Outcome(std::string_view cp866, int status) {
    if (console::LogIsOpen()) {
        Record(FormatText(messages::kLogOutcome, std::string(cp866).c_str(), status));
    }
}

}  // namespace quendal::run_log
