// The list of ports on Linux: COM1 to COM9 as the program maps them, and
// the USB adapters and modems present, each with what holds it. Looks at
// /dev, /sys, /proc and the lock directories; opens no device.
#include "port/port_list_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "port/devices_linux.h"
#include "port/named_device_linux.h"
#include "protocol/fixed_values.h"

namespace quendal {
namespace linux_devices {
namespace {

constexpr const char* kDevRoot = "/dev";
constexpr const char* kSysRoot = "/sys";
constexpr const char* kByIdFolder = "/serial/by-id";
constexpr const char* kAdapterPrefixes[] = {"ttyUSB", "ttyACM"};
constexpr const char* kFileLocks = "/proc/locks";

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names in a folder, without "." and "..", sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// ttyUSB2 before ttyUSB10: by the letters, then by the number after them.
bool DeviceNameBefore(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& name) {
        const auto digits = name.find_last_not_of("0123456789") + 1;
        const std::string number = name.substr(digits);
        return std::make_pair(name.substr(0, digits), number.empty() ? -1L : std::stol(number));
    };
    return split(a) < split(b);
}

// A port as seen from outside: the device it leads to, for matching it
// against what processes hold.
struct Looked {
    PortInfo* port;
    std::string real;  // the device path, links followed
    struct stat node {};
};

// `program`: the process's name where it is known already.
void AddHolder(PortInfo& port, HoldKind kind, long pid, const std::string& program = {}) {
    for (const PortHolder& h : port.holders) {
        if (h.kind == kind && h.pid == pid) {
            return;
        }
    }
    port.holders.push_back({kind, pid, !program.empty() || pid <= 0 ? program : ProgramOf(pid)});
}

void LookAtLockFiles(Looked& looked) {
    for (const std::string& dir : LockDirectories()) {
        for (const std::string& name : LockNames(looked.port->path, looked.real)) {
            const LockReading reading = ReadLock(dir + "/" + name);
            if (reading.state == LockReading::Folder && looked.port->lockFolder.empty()) {
                looked.port->lockFolder = dir + "/" + name;
            }
            if (reading.state == LockReading::Live) {
                AddHolder(*looked.port, HoldKind::LockFile, reading.pid);
            } else if (reading.state == LockReading::Unreadable) {
                AddHolder(*looked.port, HoldKind::LockFile, 0);
            }
        }
    }
}

// "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; a waiter's line has
// "->" after the number. The device and inode name the file locked.
void LookAtFileLocks(std::vector<Looked>& ports) {
    std::ifstream in(kFileLocks);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, type, mode, access, where;
        long pid = 0;
        fields >> number >> type;
        if (type == "->") {
            fields >> type;
        }
        fields >> mode >> access >> pid >> where;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (!fields || std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) {
            continue;
        }
        for (Looked& looked : ports) {
            if (looked.port->exists && major == ::major(looked.node.st_dev) &&
                minor == ::minor(looked.node.st_dev) && inode == looked.node.st_ino) {
                AddHolder(*looked.port, HoldKind::FileLock, pid > 0 ? pid : 0);
            }
        }
    }
}

// Sessions whose controlling terminal a port is, and processes that have
// it open (those whose descriptors may be looked at: one's own, or all
// for root), in one pass for every port. True when the pass was cut short.
bool LookAtProcesses(std::vector<Looked>& ports) {
    for (Looked& looked : ports) {
        if (looked.port->exists && S_ISCHR(looked.node.st_mode) && looked.node.st_rdev == OwnTerminalDevice()) {
            AddHolder(*looked.port, HoldKind::Terminal, 0);
        }
    }
    std::vector<dev_t> devices;
    std::vector<Looked*> of;
    for (Looked& looked : ports) {
        if (looked.port->terminal) {  // what is no port holds no port (/dev/null)
            devices.push_back(looked.node.st_rdev);
            of.push_back(&looked);
        }
    }
    if (devices.empty()) {
        return false;
    }
    // Two names of one device (COM1 and its adapter's by-id link) are two
    // entries with the same number: each is given the holder.
    return ScanHolders(devices, [&](std::size_t i, const Holder& holder) {
        for (std::size_t j = 0; j < devices.size(); ++j) {
            if (devices[j] == devices[i]) {
                AddHolder(*of[j]->port, holder.controlling ? HoldKind::Terminal : HoldKind::Open, holder.pid,
                          holder.name);
            }
        }
        return true;
    });
}

// Whether each port exists, is a terminal, may be opened and is held, and
// by what. True when the look at the processes was cut short.
bool LookAt(const std::vector<PortInfo*>& ports, const std::string& sysRoot) {
    std::vector<Looked> looked;
    for (PortInfo* port : ports) {
        Looked l{port, RealPath(port->path)};
        port->looked = true;
        port->exists = stat(port->path.c_str(), &l.node) == 0;
        port->terminal = port->exists && IsTerminalDevice(l.node, sysRoot);
        port->kernelConsole = port->terminal && IsKernelConsole(l.node.st_rdev);
        port->mayOpen = port->exists && access(port->path.c_str(), R_OK | W_OK) == 0;
        if (port->terminal && !port->mayOpen) {
            port->group = linux_devices::GroupThatMayOpen(l.node);
        }
        if (!l.real.empty() && l.real != port->path) {
            port->target = l.real;
        }
        looked.push_back(l);
    }
    for (Looked& l : looked) {
        if (l.port->exists) {
            LookAtLockFiles(l);
        }
    }
    LookAtFileLocks(looked);
    return LookAtProcesses(looked);
}

PortInfo ComPortInfo(unsigned number) {
    PortInfo port;
    port.name = "COM" + std::to_string(number);
    port.path = DevicePath(port.name.c_str());
    return port;
}

void Describe(PortInfo& port, const std::string& sysRoot) {
    const std::string device = port.target.empty() ? port.path : port.target;
    port.description = UsbDescription(sysRoot, BaseName(device));
}

}  // namespace

std::string UsbDescription(const std::string& sysRoot, const std::string& name) {
    std::string folder = RealPath(sysRoot + "/class/tty/" + name + "/device");
    const std::string root = RealPath(sysRoot);
    // The tty's device is the USB interface or a port below it; the USB
    // device, which has the ids, is further up.
    while (!folder.empty() && folder.size() > root.size()) {
        if (access((folder + "/idVendor").c_str(), F_OK) == 0) {
            std::string text = FirstLine(folder + "/manufacturer");
            const std::string product = FirstLine(folder + "/product");
            if (!product.empty()) {
                text += (text.empty() ? "" : " ") + product;
            }
            const std::string vendor = FirstLine(folder + "/idVendor");
            const std::string model = FirstLine(folder + "/idProduct");
            if (!vendor.empty() && !model.empty()) {
                text += (text.empty() ? "(" : " (") + vendor + ":" + model + ")";
            }
            return text;
        }
        folder.erase(folder.rfind('/'));
    }
    return {};
}

namespace {

// The adapters under `devRoot`, not yet looked at: the links of
// serial/by-id, then the devices that no link leads to.
std::vector<AdapterInfo> FindAdapters(const std::string& devRoot) {
    std::vector<AdapterInfo> adapters;
    std::vector<std::string> reached;  // devices that a by-id link leads to
    const std::string byId = devRoot + kByIdFolder;
    for (const std::string& name : FolderNames(byId)) {
        AdapterInfo adapter;
        adapter.port.path = byId + "/" + name;
        adapter.mappedPath = adapter.port.path;
        reached.push_back(RealPath(adapter.port.path));
        adapters.push_back(adapter);
    }
    std::vector<std::string> devices;
    for (const std::string& name : FolderNames(devRoot)) {
        for (const char* prefix : kAdapterPrefixes) {
            const std::string p = prefix;
            if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
                name.find_first_not_of("0123456789", p.size()) == std::string::npos) {
                devices.push_back(name);
            }
        }
    }
    std::sort(devices.begin(), devices.end(), DeviceNameBefore);
    for (const std::string& name : devices) {
        const std::string path = devRoot + "/" + name;
        if (std::find(reached.begin(), reached.end(), RealPath(path)) == reached.end()) {
            AdapterInfo adapter;
            adapter.port.path = path;
            adapter.mappedPath = path;
            adapters.push_back(adapter);
        }
    }
    return adapters;
}

// Each looked-at adapter's description and the COMn that maps it.
void MapAdapters(std::vector<AdapterInfo>& adapters, const std::string& sysRoot,
                 const std::vector<PortInfo>& comPorts) {
    for (AdapterInfo& adapter : adapters) {
        Describe(adapter.port, sysRoot);
        const std::string device = adapter.port.target.empty() ? adapter.port.path : adapter.port.target;
        unsigned free = 0;
        adapter.comNumber = 0;
        for (unsigned n = 1; n <= comPorts.size(); ++n) {
            const PortInfo& com = comPorts[n - 1];
            if ((com.target.empty() ? com.path : com.target) == device) {
                adapter.comNumber = n;
                break;
            }
            if (free == 0 && !com.exists) {
                free = n;
            }
        }
        if (adapter.comNumber == 0) {
            adapter.comNumber = free != 0 ? free : 1;
        }
    }
}

}  // namespace

std::vector<AdapterInfo> ListAdapters(const std::string& devRoot, const std::string& sysRoot,
                                      const std::vector<PortInfo>& comPorts) {
    std::vector<AdapterInfo> adapters = FindAdapters(devRoot);
    std::vector<PortInfo*> ports;
    for (AdapterInfo& adapter : adapters) {
        ports.push_back(&adapter.port);
    }
    LookAt(ports, sysRoot);
    MapAdapters(adapters, sysRoot, comPorts);
    return adapters;
}

}  // namespace linux_devices

// The program's ports and the adapters looked at together: one pass over
// /proc for all of them.
PortList ListPorts() {
    PortList list;
    list.mapped = true;
    for (unsigned n = kFirstComPort; n <= kLastComPort; ++n) {
        list.ports.push_back(linux_devices::ComPortInfo(n));
    }
    list.adapters = linux_devices::FindAdapters(linux_devices::kDevRoot);
    std::vector<PortInfo*> ports;
    for (PortInfo& port : list.ports) {
        ports.push_back(&port);
    }
    for (AdapterInfo& adapter : list.adapters) {
        ports.push_back(&adapter.port);
    }
    list.holdersCutShort = linux_devices::LookAt(ports, linux_devices::kSysRoot);
    for (PortInfo& port : list.ports) {
        if (port.exists) {
            linux_devices::Describe(port, linux_devices::kSysRoot);
        }
    }
    linux_devices::MapAdapters(list.adapters, linux_devices::kSysRoot, list.ports);
    return list;
}

// Without the look at its holders, which takes a walk through /proc.
PortInfo DescribePort(const char* portName) {
    PortInfo port;
    port.name = portName;
    port.path = linux_devices::DevicePath(portName);
    if (const std::string real = linux_devices::RealPath(port.path); !real.empty() && real != port.path) {
        port.target = real;
    }
    linux_devices::Describe(port, linux_devices::kSysRoot);
    return port;
}

}  // namespace quendal
