/*
 * Turns the results of opening, listing and updating into console text by filling templates from
 * the message table. Strings that came from outside, such as names, paths and groups, pass through
 * Cp866FromUtf8 first, while the table's own texts are used as they stand. PortListText builds on
 * the file-local helpers: StateText composes a port's state and calls HoldersText for its holders,
 * LinkText adds a link's target, and Joined sets the separators. The functions keep no state
 * between calls, so their order is free.
 */
#include "dialogue/texts.h"

#include <algorithm>
#include <vector>

#include "console/cp866.h"
#include "dialogue/messages.h"

namespace quendal {
namespace {

constexpr unsigned kWholeShare = 100;

// The separator depends on whether any text has gathered yet, not on the position of the part, so
// an empty part at the front leaves no separator behind it. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : between) + part;
    }
    return text;
}

// The pointer leads into the message table, so the caller neither frees nor keeps a copy of it.
// Open leaves the switch and shares the final return with any value outside the enumeration.
const char* HoldText(HoldKind kind) {
    switch (kind) {
        case HoldKind::LockFile: return messages::kHeldByLockFile.c_str();
        case HoldKind::FileLock: return messages::kHeldByFileLock.c_str();
        case HoldKind::Terminal: return messages::kHeldAsTerminal.c_str();
        case HoldKind::Open: break;
    }
    return messages::kHeldOpen.c_str();
}

// "1234 minicom (flock, открыт); неизвестно кем (файл блокировки)": one
// part for each process, in the order found.
std::string HoldersText(const std::vector<PortHolder>& holders) {
    // Collects the distinct process ids in the order of their first record, because one process
    // may hold a port in several ways. Records of pids 1234, 0, 1234 give 1234 and 0, so the
    // second pass makes two parts, the first naming both kinds of hold. All holders with pid 0
    // share a single part.
    std::vector<long> pids;
    for (const PortHolder& h : holders) {
        if (std::find(pids.begin(), pids.end(), h.pid) == pids.end()) {
            pids.push_back(h.pid);
        }
    }
    std::vector<std::string> parts;
    for (long pid : pids) {
        std::vector<std::string> kinds;
        std::string program;
        for (const PortHolder& h : holders) {
            if (h.pid == pid) {
                kinds.push_back(HoldText(h.kind));
                program = h.program.empty() ? "?" : Cp866FromUtf8(h.program);
            }
        }
        const std::string how = Joined(kinds, ", ");
        parts.push_back(pid > 0 ? FormatText(messages::kHolder, static_cast<int>(pid), program.c_str(), how.c_str())
                                : FormatText(messages::kHolderUnknown, how.c_str()));
    }
    return Joined(parts, "; ");
}

// What is known of a port after its path: its maker and model, whether it
// is there, may be opened and is held, whether the program can use it;
// nothing when nothing is known.
std::string StateText(const PortInfo& port) {
    std::vector<std::string> parts;
    if (!port.description.empty()) {
        parts.push_back(Cp866FromUtf8(port.description));
    }
    // Only the first matching obstacle is told: rights and holders are mentioned just for a
    // terminal that exists and is not the kernel's console. A port that was not looked at gets
    // none of these parts, since its other flags then say nothing about the device.
    if (port.looked && !port.exists) {
        parts.push_back(std::string(messages::kPortAbsent.view()));
    } else if (port.looked && !port.terminal) {
        parts.push_back(std::string(messages::kPortNotTerminal.view()));
    } else if (port.looked && port.kernelConsole) {
        parts.push_back(std::string(messages::kPortKernelConsole.view()));
    } else if (port.looked) {
        const std::string group = Cp866FromUtf8(port.group);
        // The group's name is passed twice because its message has two places for it.
        parts.push_back(port.mayOpen          ? std::string(messages::kPortMayOpen.view())
                        : port.group.empty() ? std::string(messages::kPortMayNotOpen.view())
                                             : FormatText(messages::kPortMayNotOpenGroup, group.c_str(), group.c_str()));
        // Told in addition to the right to open: a port may be open to the user and still be held,
        // or closed to him and free.
        parts.push_back(port.holders.empty()
                            ? std::string(messages::kPortFree.view())
                            : FormatText(messages::kPortHeld, HoldersText(port.holders).c_str()));
    }
    if (!port.lockFolder.empty()) {
        parts.push_back(FormatText(messages::kPortLockFolder, Cp866FromUtf8(port.lockFolder).c_str()));
    }
    if (!port.usable) {
        parts.push_back(std::string(messages::kPortNotUsable.view()));
    }
    // No parts means no text at all, so the template's own characters do not appear around
    // nothing.
    return parts.empty() ? std::string() : FormatText(messages::kPortState, Joined(parts, ", ").c_str());
}

std::string LinkText(const PortInfo& port) {
    return port.target.empty() ? std::string() : FormatText(messages::kLinkTo, Cp866FromUtf8(port.target).c_str());
}

}  // namespace

std::string OpenFaultText(const OpenResult& result) {
    switch (result.fault) {
        case OpenFault::None: return {};
        case OpenFault::NoDevice: return std::string(messages::kWhyNoDevice.view());
        case OpenFault::NoRight: {
            if (result.group.empty()) {
                return std::string(messages::kWhyNoRight.view());
            }
            const std::string group = Cp866FromUtf8(result.group);
            return FormatText(messages::kWhyNoRightGroup, group.c_str(), group.c_str());
        }
        case OpenFault::Held: {
            // The pid stays 0 when the hold was seen without its owner, as when ComPort::Open on
            // Linux meets another's flock or exclusive flag, or an unreadable lock file.
            if (result.holderPid <= 0) {
                return std::string(messages::kWhyHeld.view());
            }
            const std::string name = result.holderName.empty() ? "?" : Cp866FromUtf8(result.holderName);
            return FormatText(messages::kWhyHeldBy, static_cast<int>(result.holderPid), name.c_str());
        }
        case OpenFault::NotSerial: return std::string(messages::kWhyNotSerial.view());
        case OpenFault::KernelConsole: return std::string(messages::kWhyKernelConsole.view());
        case OpenFault::ForeignLink: return std::string(messages::kWhyForeignLink.view());
        case OpenFault::OtherDevice: return std::string(messages::kWhyOtherDevice.view());
        case OpenFault::Settings: return std::string(messages::kWhySettings.view());
        // Both share the general text below, as does any value that the switch does not know.
        case OpenFault::AlreadyOpen:
        case OpenFault::Failed: break;
    }
    return std::string(messages::kWhyFailed.view());
}

std::string DeviceInfoText(const DeviceInfo& info) {
    std::string text(messages::kInfoRule.view());
    text += FormatText(messages::kSerialNumber, static_cast<int>(info.SerialNumber()));
    text += FormatText(messages::kReleaseDate, static_cast<int>(info.DateFirst()), static_cast<int>(info.DateSecond()),
                       static_cast<int>(info.DateThird()));
    text += FormatText(messages::kSoftwareVersion, info.VersionMajor(), info.VersionMinor());
    return text;
}

std::string AnswerErrorText(std::uint8_t answer) {
    // A byte that ResponseFrom does not recognise is treated as Accepted merely to reach the
    // default branch, where its number is shown. A case added for Accepted would catch those bytes
    // too.
    switch (ResponseFrom(answer).value_or(Response::Accepted)) {
        case Response::TransferError:
            return std::string(messages::kTransferError.view());
        case Response::PageWriteError:
            return std::string(messages::kPageWriteError.view());
        default:
            break;
    }
    const std::string unknown = FormatText(messages::kUnknownAnswer, unsigned{answer});
    return FormatText(messages::kOtherError, unknown.c_str());
}

std::string ProgressTitle(unsigned accepted, unsigned pages) {
    unsigned share = kWholeShare;
    if (accepted < pages) {
        // Adding half of the divisor rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 =
        // 67. The cap keeps 255 of 256, which rounds to 100, at 99. With zero pages the condition
        // above is false, so nothing is divided by zero and the share stays 100.
        share = std::min((accepted * kWholeShare + pages / 2) / pages, kWholeShare - 1);
    }
    return FormatText(messages::kProgressTitle, accepted, pages, share);
}

std::string PortListText(const PortList& list) {
    std::string text(list.mapped ? messages::kPortsMapped.view() : messages::kPortsOfSystem.view());
    if (list.ports.empty()) {
        text += messages::kNoPorts.view();
    }
    for (const PortInfo& port : list.ports) {
        // The converted strings are temporaries that live until the end of this whole statement,
        // so their c_str() pointers hold during the call. Storing such a pointer for a later
        // statement would leave it dangling.
        text += FormatText(messages::kPortLine, Cp866FromUtf8(port.name).c_str(),
                           Cp866FromUtf8(port.path).c_str(), LinkText(port).c_str(), StateText(port).c_str());
    }
    // Adapters, their mappings and the notice about an incomplete search for holders belong to a
    // mapped list alone.
    if (!list.mapped) {
        return text;
    }
    text += list.adapters.empty() ? messages::kNoAdapters.view() : messages::kAdapters.view();
    for (const AdapterInfo& adapter : list.adapters) {
        text += FormatText(messages::kAdapterLine, Cp866FromUtf8(adapter.port.path).c_str(),
                           LinkText(adapter.port).c_str(), StateText(adapter.port).c_str());
        text += FormatText(messages::kAdapterMapping, adapter.comNumber,
                           Cp866FromUtf8(adapter.mappedPath).c_str());
    }
    if (list.holdersCutShort) {
        text += messages::kHoldersCutShort.view();
    }
    return text;
}

}  // namespace quendal
