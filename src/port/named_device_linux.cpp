// The device behind a port's name on Linux: the walk of its name, and what
// /proc and sysfs say of a device number. Opens no device.
#include "port/named_device_linux.h"
#include "port/devices_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

namespace quendal::linux_devices {
namespace {

// The most links followed on the way, as the kernel's own bound.
constexpr int kMostLinks = 40;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Puts the parts of `path` in front of `parts`, in order; empty parts and
// "." left out.
void PushParts(std::deque<std::string>& parts, const std::string& path) {
    std::deque<std::string> more;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (!part.empty() && part != ".") {
            more.push_back(part);
        }
    }
    parts.insert(parts.begin(), more.begin(), more.end());
}

// `folder` as a path, one part further ("..": one back).
void Step(std::string& folder, const std::string& part) {
    if (part == "..") {
        const auto slash = folder.rfind('/');
        folder.erase(slash == 0 ? 1 : slash);
    } else {
        folder += (folder == "/" ? "" : "/") + part;
    }
}

}  // namespace

WalkedName WalkName(const std::string& path) {
    WalkedName walked;
    std::string at;
    if (!path.empty() && path[0] == '/') {
        at = "/";
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return walked;
        }
        at = cwd;
    }
    int folder = ::open(at == "/" ? "/" : ".", kFolderFlags);
    std::deque<std::string> parts;
    PushParts(parts, path);
    int links = 0;
    while (folder >= 0 && !parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        struct stat node {};
        if (fstatat(folder, part.c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0) {
            break;  // missing
        }
        if (S_ISLNK(node.st_mode)) {
            if (node.st_uid != 0 && node.st_uid != geteuid()) {
                walked.end = WalkEnd::ForeignLink;
                break;
            }
            if (++links > kMostLinks) {
                walked.end = WalkEnd::TooManyLinks;
                break;
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(folder, part.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                break;
            }
            target[n] = '\0';
            if (target[0] == '/') {
                ::close(folder);
                folder = ::open("/", kFolderFlags);
                at.assign(1, '/');  // (not = "/": GCC 12 warns of an overlap in the static build)
            }
            PushParts(parts, target);
            continue;
        }
        if (parts.empty() && part != "..") {
            walked.end = WalkEnd::Reached;
            walked.folder = folder;
            walked.last = part;
            Step(at, part);
            walked.resolved = at;
            return walked;
        }
        // A folder on the way; with O_NOFOLLOW a link put there meanwhile
        // is not taken for one.
        const int next = openat(folder, part.c_str(), kFolderFlags);
        if (next < 0) {
            break;  // no folder
        }
        ::close(folder);
        folder = next;
        Step(at, part);
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return walked;
}

bool IsKernelConsole(dev_t device, const std::string& consoles) {
    std::ifstream in(consoles);
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find_last_of(" \t");
        unsigned major = 0, minor = 0;
        if (blank != std::string::npos && std::sscanf(line.c_str() + blank + 1, "%u:%u", &major, &minor) == 2 &&
            makedev(major, minor) == device) {
            return true;
        }
    }
    return false;
}

UsbIdentity UsbIdentityOf(dev_t device, const std::string& sysRoot) {
    UsbIdentity usb;
    const std::string entry =
        sysRoot + "/dev/char/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
    char* real = realpath(entry.c_str(), nullptr);
    char* root = realpath(sysRoot.c_str(), nullptr);
    std::string folder = real != nullptr ? real : "";
    const std::string top = root != nullptr ? root : "";
    std::free(real);
    std::free(root);
    // The tty sits below the USB interface; the USB device, which has the
    // ids, is further up.
    while (!top.empty() && folder.size() > top.size() && folder.compare(0, top.size(), top) == 0) {
        if (access((folder + "/idVendor").c_str(), F_OK) == 0) {
            usb.vendor = FirstLine(folder + "/idVendor");
            usb.product = FirstLine(folder + "/idProduct");
            usb.serial = FirstLine(folder + "/serial");
            break;
        }
        folder.erase(folder.rfind('/'));
    }
    return usb;
}

}  // namespace quendal::linux_devices
