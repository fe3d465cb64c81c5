// The update dialogue, step by step: the first half finds the panel's
// loader and shows what it reports; the second half sends the image.
#include "dialogue/dialogue.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "dialogue/messages.h"
#include "dialogue/texts.h"
#include "image/update_image.h"
#include "port/com_port.h"
#include "protocol/fixed_values.h"
#include "protocol/protocol.h"

namespace quendal {
namespace {

constexpr int kExitStatus = 1;  // every way out, the completed update too
constexpr int kEscKey = 27;
constexpr int kFirstPortNumber = 1;
constexpr int kLastPortNumber = 9;

[[noreturn]] void End() { console::Exit(kExitStatus); }

[[noreturn]] void Fail(ComPort& port, std::string_view message) {
    console::Write(message);
    port.Close();
    End();
}

// "COM1" to "COM9" from the technician's answer.
std::string ChoosePort() {
    console::Write(messages::kChoosePort.view());
    console::Flush();
    const std::optional<int> number = console::ReadNumber();
    if (!number || *number < kFirstPortNumber || *number > kLastPortNumber) {
        console::Write(messages::kWrongInput.view());
        End();
    }
    return "COM" + std::to_string(*number);
}

// Waits for the loader's greeting; only Esc leaves the wait. The keyboard
// is looked at between two read attempts, one waiting key at a time.
LoaderGreeting WaitForGreeting(ComPort& port) {
    // The technician is told to switch the panel on before the wait, also
    // when the output goes to a file or a pipe.
    console::Flush();
    LoaderGreeting greeting;
    for (;;) {
        const IoResult read = port.Read(greeting.bytes.data(), greeting.bytes.size());
        if (read == IoResult::Done) {
            return greeting;
        }
        // A read that timed out has waited on the line. One that failed did
        // not (an adapter pulled out): the time of an attempt goes to
        // waiting for a key instead, not to spinning on the dead line.
        const bool keyWaiting =
            read == IoResult::TimedOut ? console::KeyWaiting() : console::KeyWaitingWithin(static_cast<int>(kReadTimeoutMs));
        if (keyWaiting && console::ReadKey() == kEscKey) {
            End();  // the end of the process releases the port
        }
    }
}

// First half: argument, port, loader, device information.
void IdentifyPanel(ComPort& port, std::size_t argumentCount) {
    console::Write(messages::kTitle.view());
    if (argumentCount != 1) {
        console::Write(messages::kGiveImageName.view());
        End();
    }
    const std::string portName = ChoosePort();
    console::TakeKeyboard();
    if (!port.Open(portName.c_str(), kBaudRate, kReadTimeoutMs)) {
        console::Write(FormatText(messages::kPortUnavailable.c_str(), portName.c_str()));
        End();
    }
    console::Write(FormatText(messages::kPortOpenPowerOn.c_str(), portName.c_str()));

    const LoaderGreeting greeting = WaitForGreeting(port);
    if (!greeting.LoaderPresent()) {
        console::Write(messages::kLoaderNotFound.view());
        port.Close();
        console::Flush();
        console::ReadKey();
        End();
    }

    // Whatever the loader sent after its greeting is read as the start of
    // the device information: nothing is discarded here.
    (void)port.Write(&kInfoRequest, 1);  // a failed write shows as no answer
    DeviceInfo info;
    if (port.Read(info.bytes.data(), info.bytes.size()) != IoResult::Done) {
        Fail(port, messages::kPortReadError.view());
    }
    console::Write(DeviceInfoText(info));
}

// Opens the image and announces what will be loaded.
void OpenImage(ComPort& port, UpdateImage& image, const std::filesystem::path& path) {
    // Only a regular file is an image; one that changed while it was read
    // is damaged.
    const console::NamedFile file = console::ReadNamedFile(path, kImageReadLimit);
    if (file.status == console::FileStatus::CannotOpen || file.status == console::FileStatus::NotRegular) {
        Fail(port, messages::kImageOpenError.view());
    }
    if (file.status != console::FileStatus::Ok) {
        Fail(port, messages::kImageDamaged.view());
    }
    const ImageStatus status = image.Load(file.bytes);
    if (status == ImageStatus::UnknownKind) {
        Fail(port, messages::kUnknownDataType.view());
    }
    if (status != ImageStatus::Ok) {
        Fail(port, messages::kImageDamaged.view());
    }
    if (image.Kind() == ImageKind::Firmware) {
        console::Write(FormatText(messages::kUpdatingFirmware.c_str(), image.Header().VersionMajor(),
                                  image.Header().VersionMinor()));
    } else {
        console::Write(messages::kUpdatingEventCodes.view());
    }
}

// Sends one page until the loader accepts it; any answer but Accepted and
// Repeat ends the program with its message.
void SendPage(ComPort& port, const PageNumber& number, const PageFrame& frame) {
    for (;;) {
        port.Purge();
        (void)port.Write(frame.data(), frame.size());  // a failed write shows as no answer
        std::uint8_t answer = 0;
        if (port.Read(&answer, 1) != IoResult::Done) {
            Fail(port, messages::kPortReadError.view());
        }
        const std::optional<Response> response = ResponseFrom(answer);
        if (response == Response::Accepted) {
            console::Write(messages::kPageAccepted.view());
            return;
        }
        if (response == Response::Repeat) {
            (void)port.Write(number.data(), number.size());
            continue;
        }
        Fail(port, AnswerErrorText(answer));
    }
}

// Second half: image, pages, closing frame, completion.
[[noreturn]] void TransferImage(ComPort& port, const std::filesystem::path& path) {
    UpdateImage image;
    OpenImage(port, image, path);

    unsigned page = image.FirstPageNumber();
    bool imageEnded = false;
    while (page < kPageBound) {
        const PageNumber number = EncodePageNumber(page);
        (void)port.Write(number.data(), number.size());
        std::array<std::uint8_t, kPageSize> data;
        if (!image.NextPage(data)) {
            imageEnded = true;
            break;
        }
        SendPage(port, number, MakePageFrame(page, data));
        ++page;
    }
    // The closing frame follows the page number of the first page that the
    // image did not fill. An image that filled the last page gets none:
    // there is no page number after it. No answer follows the closing
    // frame, so the update is complete only once it has left the port.
    if (imageEnded) {
        const PageFrame closing = MakeClosingFrame(page);
        port.Purge();
        if (port.Write(closing.data(), closing.size()) != IoResult::Done) {
            Fail(port, messages::kPortWriteError.view());
        }
    }
    if (!port.Close()) {
        Fail(port, messages::kPortWriteError.view());
    }

    console::Write(messages::kUpdateComplete.view());
    image.Close();
    console::Flush();
    console::ReadKey();
    End();
}

}  // namespace

void RunUpdate(int argc, char** argv) {
    console::OpenStandardStreams();
    const std::vector<std::filesystem::path> arguments = console::Arguments(argc, argv);
    ComPort port;
    IdentifyPanel(port, arguments.size());
    TransferImage(port, arguments.front());
}

}  // namespace quendal
