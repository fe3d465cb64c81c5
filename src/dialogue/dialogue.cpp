// The update dialogue, step by step: the first half finds the panel's
// loader and shows what it reports; the second half sends the image.
#include "dialogue/dialogue.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/command_line.h"
#include "console/console.h"
#include "console/ending.h"
#include "console/log.h"
#include "console/title.h"
#include "dialogue/messages.h"
#include "dialogue/run_log.h"
#include "dialogue/texts.h"
#include "image/update_image.h"
#include "port/com_port.h"
#include "port/port_list.h"
#include "protocol/fixed_values.h"
#include "protocol/protocol.h"
#include "quendal/version.h"

namespace quendal {
namespace {

constexpr int kExitStatus = 1;  // every way out, the completed update too
constexpr int kOptionExitStatus = 0;  // --help, --version, --ports
constexpr int kIdentifiedExitStatus = 0;  // --identify, once the panel has said who it is
constexpr int kEscKey = 27;

using run_log::Show;

// How a run that fails is named in the log: an update, or only a look at
// the panel (--identify).
std::string_view failedOutcome = messages::kOutcomeFailed.view();

// Ends the program; the log says how.
[[noreturn]] void End(std::string_view outcome = failedOutcome) {
    run_log::Outcome(outcome, kExitStatus);
    console::Exit(kExitStatus);
}

// Ends the program once a key is pressed (at once with no console); the
// log has said how first.
[[noreturn]] void EndAfterAKey(std::string_view outcome) {
    run_log::Outcome(outcome, kExitStatus);
    console::Flush();
    console::ReadKey();
    console::Exit(kExitStatus);
}

[[noreturn]] void Fail(ComPort& port, std::string_view message) {
    Show(message);
    port.Close();
    End();
}

// --help, --version, --ports: the answer, and the end.
[[noreturn]] void Answer(console::Request request) {
    switch (request) {
        case console::Request::Help:
            console::Write(console::SystemCommandForm() == console::CommandForm::Windows ? messages::kUsageWindows.view()
                                                                                         : messages::kUsage.view());
            break;
        case console::Request::Version: console::Write(FormatText(messages::kVersionLine, kVersion)); break;
        case console::Request::Ports: console::Write(PortListText(ListPorts())); break;
        case console::Request::Update:
        case console::Request::Identify: break;
    }
    console::Exit(kOptionExitStatus);
}

// "COM1" to "COM9" from the technician's answer.
std::string ChoosePort() {
    Show(messages::kChoosePort.view());
    console::Flush();
    const std::optional<int> number = console::ReadNumber();
    if (!number || *number < static_cast<int>(kFirstComPort) || *number > static_cast<int>(kLastComPort)) {
        Show(messages::kWrongInput.view());
        End();
    }
    return "COM" + std::to_string(*number);
}

// Waits for the loader's greeting; only Esc leaves the wait. The keyboard
// is looked at between two read attempts, one waiting key at a time. A
// line that is gone (an adapter pulled out) is given back, and the port of
// the same name is opened again at each following attempt until it opens:
// the adapter put back, the same device as the one first opened.
LoaderGreeting WaitForGreeting(ComPort& port, const std::string& portName) {
    // The technician is told to switch the panel on before the wait, also
    // when the output goes to a file or a pipe.
    console::Flush();
    LoaderGreeting greeting;
    OpenFault refused = OpenFault::None;  // why the last re-open failed, logged once each time it changes
    for (;;) {
        IoResult read = IoResult::Failed;
        if (port.IsOpen()) {
            read = port.Read(greeting.bytes.data(), greeting.bytes.size());
        } else if (const OpenResult opened = port.Open(portName.c_str(), kBaudRate, kReadTimeoutMs, OpenAs::SameDevice)) {
            run_log::PortDevice(opened.device);
            run_log::PortOpenedAgain(portName.c_str());
            refused = OpenFault::None;
            console::Flush();  // before the wait for the greeting
            continue;
        } else if (opened.fault != refused) {
            // Not there yet, or another device under the name (only the
            // one first opened is taken again): logged once for each new
            // reason, and the wait goes on.
            refused = opened.fault;
            run_log::PortDevice(opened.device);
            run_log::PortNotOpened(portName.c_str(), opened);
            console::Flush();  // before the wait for a key
        }
        if (read == IoResult::Done) {
            return greeting;
        }
        if (read == IoResult::LineGone) {
            port.Close();
            run_log::PortGone(portName.c_str());
            console::Flush();  // before the wait for a key
        }
        // A read that timed out has waited on the line. One that failed did
        // not (an adapter pulled out), nor did an open that failed: the
        // time of an attempt goes to waiting for a key instead, not to
        // spinning on the dead line.
        const bool keyWaiting =
            read == IoResult::TimedOut ? console::KeyWaiting() : console::KeyWaitingWithin(static_cast<int>(kReadTimeoutMs));
        if (keyWaiting && console::ReadKey() == kEscKey) {
            End(messages::kOutcomeLeft.view());  // the end of the process releases the port
        }
    }
}

// First half: port, loader, device information.
void IdentifyPanel(ComPort& port) {
    const std::string portName = ChoosePort();
    console::TakeKeyboard();
    run_log::TracePort(port, portName.c_str());
    const OpenResult opened = port.Open(portName.c_str(), kBaudRate, kReadTimeoutMs);
    run_log::PortDevice(opened.device);
    if (!opened) {
        Show(FormatText(messages::kPortUnavailable, portName.c_str()));
        Show(OpenFaultText(opened));
        End();
    }
    Show(FormatText(messages::kPortOpenPowerOn, portName.c_str()));

    const LoaderGreeting greeting = WaitForGreeting(port, portName);
    if (!greeting.LoaderPresent()) {
        Show(messages::kLoaderNotFound.view());
        port.Close();
        EndAfterAKey(failedOutcome);
    }

    // Whatever the loader sent after its greeting is read as the start of
    // the device information: nothing is discarded here.
    (void)port.Write(&kInfoRequest, 1);  // a failed write shows as no answer
    console::Flush();  // before the wait for the DeviceInfo
    DeviceInfo info;
    if (port.Read(info.bytes.data(), info.bytes.size()) != IoResult::Done) {
        Fail(port, messages::kPortReadError.view());
    }
    Show(DeviceInfoText(info));
}

// Opens the image and announces what will be loaded.
void OpenImage(ComPort& port, UpdateImage& image, const std::filesystem::path& path) {
    // Only a regular file is an image; one that changed while it was read
    // is damaged.
    const console::NamedFile file = console::ReadNamedFile(path, kImageReadLimit);
    const std::u8string given = path.u8string();
    const std::string pathUtf8(given.begin(), given.end());
    if (file.status != console::FileStatus::Ok) {
        run_log::ImageNotRead(pathUtf8, file);
    }
    if (file.status == console::FileStatus::CannotOpen || file.status == console::FileStatus::NotRegular) {
        Fail(port, messages::kImageOpenError.view());
    }
    if (file.status != console::FileStatus::Ok) {
        Fail(port, messages::kImageDamaged.view());
    }
    const ImageStatus status = image.Load(file.bytes);
    run_log::Image(pathUtf8, file.size, file.bytes, status == ImageStatus::Ok ? &image : nullptr);
    if (status == ImageStatus::UnknownKind) {
        Fail(port, messages::kUnknownDataType.view());
    }
    if (status != ImageStatus::Ok) {
        Fail(port, messages::kImageDamaged.view());
    }
    if (image.Kind() == ImageKind::Firmware) {
        Show(FormatText(messages::kUpdatingFirmware, image.Header().VersionMajor(),
                        image.Header().VersionMinor()));
    } else {
        Show(messages::kUpdatingEventCodes.view());
    }
}

// Hands bytes of a page to the port. What cannot be handed over within
// the bound for output never left: the run ends, and no answer is read
// for it. A line that is gone (an adapter pulled out) refuses the write at
// once: that is no write error, and the read that follows tells of it.
void Send(ComPort& port, const std::uint8_t* bytes, std::size_t count) {
    if (port.Write(bytes, count) == IoResult::TimedOut) {
        Fail(port, messages::kPortWriteError.view());
    }
}

// Sends one page until the loader accepts it; any answer but Accepted and
// Repeat ends the program with its message.
void SendPage(ComPort& port, unsigned page, const PageNumber& number, const PageFrame& frame) {
    for (;;) {
        port.Purge();
        Send(port, frame.data(), frame.size());
        // Before the wait for the answer; the frame is on the wire for
        // longer than the output and the log take to write.
        console::Flush();
        std::uint8_t answer = 0;
        if (port.Read(&answer, 1) != IoResult::Done) {
            Fail(port, messages::kPortReadError.view());
        }
        const std::optional<Response> response = ResponseFrom(answer);
        if (response == Response::Accepted) {
            run_log::Accepted(page);
            Show(messages::kPageAccepted.view());
            return;
        }
        if (response == Response::Repeat) {
            run_log::Repeat(page);
            Send(port, number.data(), number.size());
            continue;
        }
        Fail(port, AnswerErrorText(answer));
    }
}

// Second half: image, pages, closing frame, completion.
[[noreturn]] void TransferImage(ComPort& port, const std::filesystem::path& path) {
    UpdateImage image;
    OpenImage(port, image, path);

    // The progress goes to the window's title, beside the dots.
    const auto pages = static_cast<unsigned>(image.PageCount());
    console::ShowTitle(ProgressTitle(0, pages));

    run_log::TransferStarts();
    unsigned page = image.FirstPageNumber();
    bool imageEnded = false;
    while (page < kPageBound) {
        const PageNumber number = EncodePageNumber(page);
        Send(port, number.data(), number.size());
        std::array<std::uint8_t, kPageSize> data;
        if (!image.NextPage(data)) {
            imageEnded = true;
            break;
        }
        run_log::Sending(page);
        SendPage(port, page, number, MakePageFrame(page, data));
        ++page;
        console::ShowTitle(ProgressTitle(page - image.FirstPageNumber(), pages));
    }
    // The closing frame follows the page number of the first page that the
    // image did not fill. An image that filled the last page gets none:
    // there is no page number after it. No answer follows the closing
    // frame, so the update is complete only once it has left the port.
    if (imageEnded) {
        const PageFrame closing = MakeClosingFrame(page);
        run_log::SendingClosingFrame(page);
        port.Purge();
        const IoResult written = port.Write(closing.data(), closing.size());
        if (written != IoResult::Done) {
            // No read follows to tell of a line that is gone: it is told
            // here, as the read would.
            Fail(port, written == IoResult::TimedOut ? messages::kPortWriteError.view() : messages::kPortReadError.view());
        }
        console::Flush();  // before the wait for it to leave
    }
    if (!port.Close()) {
        Fail(port, messages::kPortWriteError.view());
    }
    if (imageEnded) {
        run_log::ClosingFrameLeft();
    }

    Show(messages::kUpdateComplete.view());
    image.Close();
    EndAfterAKey(messages::kOutcomeComplete.view());
}

// --identify: the first half alone. Nothing goes to the panel but the
// information request; once it has answered, the port is given back and the
// run ends with 0.
[[noreturn]] void IdentifyOnly(ComPort& port) {
    failedOutcome = messages::kOutcomeNotIdentified.view();
    run_log::IdentifyOnly();
    Show(messages::kTitle.view());
    IdentifyPanel(port);
    (void)port.Close();  // the request was answered: nothing else is on its way
    run_log::Outcome(messages::kOutcomeIdentified.view(), kIdentifiedExitStatus);
    console::Exit(kIdentifiedExitStatus);
}

}  // namespace

void RunUpdate(int argc, char** argv) {
    console::OpenStandardStreams();
    // From here on a signal that ends the process, a crash among them, puts
    // the port back first, then the log, the title and the terminal.
    console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());
    const std::vector<std::filesystem::path> arguments = console::Arguments(argc, argv);
    const console::Request request = console::RequestOf(arguments);
    if (request != console::Request::Update && request != console::Request::Identify) {
        Answer(request);
    }
    // A signal that ends the run says so, with the pages as they stand.
    console::SayAtEndingSignal({messages::kInterrupted.text.view(), messages::kInterruptedAccepted.text.view(),
                                messages::kInterruptedNoneAccepted.view(), {}, messages::kInterruptedEnd.view()});
    run_log::Start();
    ComPort port;
    if (request == console::Request::Identify) {
        IdentifyOnly(port);
    }
    Show(messages::kTitle.view());
    if (arguments.size() != 1) {
        Show(messages::kGiveImageName.view());
        End();
    }
    IdentifyPanel(port);
    TransferImage(port, arguments.front());
}

}  // namespace quendal
