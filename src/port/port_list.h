// The serial ports as the program sees them, for the list of ports and the
// log. Only looked at: no device is ever opened here (opening one raises
// DTR on a real port). Names, paths and descriptions are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quendal {

// How another program shows that it holds a port.
enum class HoldKind : std::uint8_t {
    LockFile,  // a UUCP lock file that names a live process (or cannot be read)
    FileLock,  // a lock on the device (flock or fcntl)
    Terminal,  // the device is a process's controlling terminal
    Open,      // a process has the device open
};

struct PortHolder {
    HoldKind kind = HoldKind::Open;
    long pid = 0;         // 0: not known
    std::string program;  // empty: not known
};

struct PortInfo {
    std::string name;         // "COM1"; empty for an adapter
    std::string path;         // what the program opens (Linux), the system's device name (Windows)
    std::string target;       // where the path's links lead; empty when it is no link
    std::string description;  // maker and model (Linux), the friendly name (Windows); may be empty
    bool looked = false;      // exists, mayOpen and holders below were looked at (Linux)
    bool exists = false;
    bool mayOpen = false;     // the user may open it for reading and writing
    bool terminal = false;    // a terminal device: a port the program can use (Linux)
    bool kernelConsole = false;  // the kernel's console: refused by the program (Linux)
    std::string group;        // the device's group, when the user may not open it but that group may
    std::string lockFolder;   // a folder found at a lock file's name: it holds nothing, and is left
    bool usable = true;       // a port the program can open: COM1 to COM9
    std::vector<PortHolder> holders;
};

// A USB serial adapter or modem, and how the program is given it.
struct AdapterInfo {
    PortInfo port;
    unsigned comNumber = 1;   // n of the QUENDAL_COMn that maps it (the one that does, else a free one)
    std::string mappedPath;   // the value to give QUENDAL_COMn: its stable name where it has one
};

struct PortList {
    // True: the ports are the program's COM1 to COM9 as it maps them, each
    // looked at (Linux); false: the COM ports that the system has (Windows).
    bool mapped = false;
    std::vector<PortInfo> ports;
    std::vector<AdapterInfo> adapters;  // Linux
    // The look at the processes that hold a port ran out of its time before
    // it saw them all: the holders named are only those it saw (Linux).
    bool holdersCutShort = false;
};

PortList ListPorts();

// One port of the program ("COM1"): its name, path, target and
// description, as ListPorts shows them; not looked at.
PortInfo DescribePort(const char* portName);

}  // namespace quendal
