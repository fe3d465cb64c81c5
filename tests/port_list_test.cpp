// The list of ports on Linux: the adapters found in a device tree and a
// sysfs tree made here, and the holders of a pseudo-terminal that this
// test holds in each way the list can tell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "port/port_list.h"
#include "port/devices_linux.h"
#include "port/named_device_linux.h"
#include "port/port_list_linux.h"
#include "console/cp866.h"
#include "dialogue/texts.h"
#include "support/pty.h"

namespace quendal {
namespace {

namespace fs = std::filesystem;

class DeviceTrees : public testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path File(const std::string& path, const std::string& text = "") {
        const fs::path p = root_ / path;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }
    void Link(const std::string& path, const std::string& to) {
        const fs::path p = root_ / path;
        fs::create_directories(p.parent_path());
        fs::create_symlink(to, p);
    }
    // A USB device in sysfs with its ids (and maker and model when given),
    // its interface, and the tty below it.
    void UsbDevice(const std::string& device, const std::string& tty, bool portBelowInterface,
                   const std::string& ids, const std::string& maker, const std::string& model) {
        const std::string folder = "sys/devices/pci0000:00/usb1/" + device;
        File(folder + "/idVendor", ids.substr(0, 4) + "\n");
        File(folder + "/idProduct", ids.substr(5) + "\n");
        if (!maker.empty()) {
            File(folder + "/manufacturer", maker + "\n");
        }
        if (!model.empty()) {
            File(folder + "/product", model + "\n");
        }
        const std::string interface = folder + "/" + device + ":1.0";
        const std::string own = portBelowInterface ? interface + "/" + tty : interface;
        fs::create_directories(root_ / own);
        Link("sys/class/tty/" + tty + "/device", "../../../devices/pci0000:00/usb1/" + device + "/" + device + ":1.0" +
                                                     (portBelowInterface ? "/" + tty : ""));
    }

    const fs::path root_ = fs::temp_directory_path() / ("port_list_" + std::to_string(::getpid()));
};

TEST_F(DeviceTrees, AdaptersComeWithTheirMakerAndTheLineThatMapsThem) {
    for (const char* tty : {"ttyS0", "ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyUSBx"}) {
        File(std::string("dev/") + tty);
    }
    Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0", "../../ttyUSB0");
    UsbDevice("1-1", "ttyUSB0", true, "0403:6001", "FTDI", "FT232R USB UART");
    UsbDevice("1-2", "ttyACM0", false, "2341:0043", "", "Arduino Uno");
    const std::string dev = (root_ / "dev").string();
    // COM1 is there, COM2 is ttyUSB10 already, COM3 is missing.
    std::vector<PortInfo> com(3);
    com[0].path = dev + "/ttyS0";
    com[0].exists = true;
    com[1].path = dev + "/ttyUSB10";
    com[1].exists = true;
    com[2].path = dev + "/ttyS2";

    const std::vector<AdapterInfo> adapters = linux_devices::ListAdapters(dev, (root_ / "sys").string(), com);
    struct Expected {
        std::string path;
        std::string target;
        std::string description;
        unsigned comNumber;
    };
    const Expected expected[] = {
        {dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0", dev + "/ttyUSB0",
         "FTDI FT232R USB UART (0403:6001)", 3},
        {dev + "/ttyACM0", "", "Arduino Uno (2341:0043)", 3},
        {dev + "/ttyUSB2", "", "", 3},
        {dev + "/ttyUSB10", "", "", 2},
    };
    ASSERT_EQ(adapters.size(), std::size(expected));
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(adapters[i].port.path, expected[i].path);
        EXPECT_EQ(adapters[i].port.target, expected[i].target);
        EXPECT_EQ(adapters[i].port.description, expected[i].description);
        EXPECT_EQ(adapters[i].comNumber, expected[i].comNumber);
        EXPECT_EQ(adapters[i].mappedPath, expected[i].path);
        EXPECT_TRUE(adapters[i].port.looked && adapters[i].port.exists);
        EXPECT_TRUE(adapters[i].port.holders.empty());
    }
}

// Names a USB device or another user chooses: the maker and the model in
// sysfs, the names in /dev, kept as found and shown by the list's text
// with every control character as an escape, so that none reaches the
// terminal: no title set, no screen cleared, no answer typed into the
// keyboard, no record of a log forged.
// What Open names and compares of a device, found by its numbers: the
// kernel's consoles, the tty driver, and the USB device above the tty
// (vendor, product, serial), none for a device outside USB.
TEST_F(DeviceTrees, ADeviceNumberGivesItsConsoleDriverAndUsbIdentity) {
    const fs::path consoles = File("proc/consoles", "tty0                 -WU (E  p  )    4:7\n"
                                                    "ttyS0                -W- (EC p a)    4:64\n");
    const fs::path drivers = File("proc/tty/drivers", "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                                                      "usbserial            /dev/ttyUSB   188 0-511 serial\n"
                                                      "serial               /dev/ttyS       4 64-111 serial\n"
                                                      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n");
    UsbDevice("1-1", "ttyUSB0", true, "0403:6001", "FTDI", "FT232R USB UART");
    File("sys/devices/pci0000:00/usb1/1-1/serial", "A10K\x1B[2J\n");
    fs::create_directories(root_ / "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    Link("sys/dev/char/188:0", "../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    fs::create_directories(root_ / "sys/devices/platform/serial8250/tty/ttyS1");
    Link("sys/dev/char/4:65", "../../devices/platform/serial8250/tty/ttyS1");
    struct Case {
        dev_t device;
        bool console;
        const char* driver;
        const char* usb;  // vendor:product:serial
    };
    const Case cases[] = {
        {makedev(4, 64), true, "serial", "::"},
        {makedev(4, 65), false, "serial", "::"},
        {makedev(188, 0), false, "usbserial", "0403:6001:A10K\x1B[2J"},
        {makedev(136, 300), false, "pty_slave", "::"},
        {makedev(1, 5), false, "", "::"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)));
        EXPECT_EQ(linux_devices::IsKernelConsole(c.device, consoles.string()), c.console);
        EXPECT_EQ(linux_devices::TtyDriverOf(c.device, drivers.string()), c.driver);
        const linux_devices::UsbIdentity usb = linux_devices::UsbIdentityOf(c.device, (root_ / "sys").string());
        EXPECT_EQ(usb.vendor + ":" + usb.product + ":" + usb.serial, c.usb);
    }
}

TEST_F(DeviceTrees, HostileNamesAreShownAsEscapes) {
    struct Case {
        const char* maker;
        const char* model;
        const char* shown;
    };
    const Case cases[] = {
        {"\x1B]0;PWNED\x07", "\x1B[2J", "\\x1B]0;PWNED\\x07 \\x1B[2J (0403:6001)"},
        {"\x1B[6n", "\x1B]52;c;eA==\x07", "\\x1B[6n \\x1B]52;c;eA==\\x07 (0403:6001)"},
        {"FTDI", "X\r   12  итог    обновление завершено", "FTDI X\\x0D   12  итог    обновление завершено (0403:6001)"},
        {"\xC2\x9B" "2J", "\xFF", "\\x9B" "2J ? (0403:6001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        TearDown();
        SetUp();
        const std::string name = std::string("usb-") + c.maker + "-if00";
        File("dev/ttyUSB0");
        Link("dev/serial/by-id/" + name, "../../ttyUSB0");
        UsbDevice("1-1", "ttyUSB0", true, "0403:6001", c.maker, c.model);
        const std::string dev = (root_ / "dev").string();
        PortList list;
        list.mapped = true;
        list.adapters = linux_devices::ListAdapters(dev, (root_ / "sys").string(), {});
        ASSERT_EQ(list.adapters.size(), 1u);
        EXPECT_EQ(list.adapters[0].port.description, std::string(c.maker) + " " + c.model + " (0403:6001)");
        const std::string text = Utf8FromCp866(PortListText(list));
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        EXPECT_NE(text.find(VisibleUtf8(dev + "/serial/by-id/" + name)), std::string::npos) << text;
        for (const char control : {'\x1B', '\x07', '\r'}) {
            EXPECT_EQ(text.find(control), std::string::npos) << text;
        }
    }
}

// Only a terminal is a port: a regular file, a folder or /dev/null in its
// place is none, told without opening it. A terminal that the user may
// not open names the group that may.
TEST_F(DeviceTrees, OnlyATerminalIsAPortAndTheGroupThatMayOpenItIsNamed) {
    test::PseudoTerminal line;
    File("dev/ttyUSB0");
    Link("dev/ttyUSB1", "/dev/null");
    Link("dev/ttyUSB2", line.SlavePath());
    fs::create_directories(root_ / "dev/ttyUSB3");
    const std::string dev = (root_ / "dev").string();
    const std::vector<AdapterInfo> adapters = linux_devices::ListAdapters(dev, (root_ / "sys").string(), {});
    ASSERT_EQ(adapters.size(), 4u);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(adapters[i].port.path);
        EXPECT_TRUE(adapters[i].port.exists);
        EXPECT_EQ(adapters[i].port.terminal, i == 2);
    }
    if (geteuid() != 0) {
        std::cout << "not run without root: a terminal that another user may not open\n";
        return;
    }
    const group* dialout = getgrnam("dialout");
    const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    const std::string groupName = dialout != nullptr ? "dialout" : "20";
    ASSERT_EQ(chown(line.SlavePath().c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(line.SlavePath().c_str(), 0660), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const std::vector<AdapterInfo> seen = linux_devices::ListAdapters(dev, (root_ / "sys").string(), {});
        const PortInfo& port = seen.at(2).port;
        _exit(port.terminal && !port.mayOpen && port.group == groupName ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become another user; 4: the group was not named";
}

// A port held in every way at once: an flock and a descriptor of this
// process, a lock file that names another, and a session whose terminal it
// is. The list names each, with the process.
TEST(PortHolders, EveryWayOfHoldingIsNamedWithItsProcess) {
    test::PrivateLockFolders();
    test::PseudoTerminal line;
    test::HeldLine held(line.SlavePath());
    ASSERT_TRUE(held.Held());
    test::HoldingProcess session(line.SlavePath(), test::HoldingProcess::As::Terminal);
    ASSERT_TRUE(session.Started());

    // The lock file, where lock files may be made here.
    std::string lock;
    if (access("/run/lock", W_OK) == 0) {
        std::string name = line.SlavePath().substr(5);  // after "/dev/"
        std::replace(name.begin(), name.end(), '/', '_');
        lock = "/run/lock/LCK.." + name;
        std::ofstream(lock) << "      " << session.Pid() << "\n";
    }

    setenv("QUENDAL_COM2", line.SlavePath().c_str(), 1);
    const PortList list = ListPorts();
    unsetenv("QUENDAL_COM2");
    const pid_t sessionPid = session.Pid();
    session.End();
    if (!lock.empty()) {
        std::remove(lock.c_str());
    }

    ASSERT_TRUE(list.mapped);
    ASSERT_EQ(list.ports.size(), 9u);
    const PortInfo& port = list.ports[1];
    EXPECT_EQ(port.name, "COM2");
    EXPECT_EQ(port.path, line.SlavePath());
    EXPECT_TRUE(port.exists && port.mayOpen);
    const auto has = [&](HoldKind kind, long pid) {
        return std::any_of(port.holders.begin(), port.holders.end(), [&](const PortHolder& h) {
            return h.kind == kind && h.pid == pid && !h.program.empty();
        });
    };
    EXPECT_TRUE(has(HoldKind::FileLock, ::getpid()));
    EXPECT_TRUE(has(HoldKind::Open, ::getpid()));
    EXPECT_TRUE(has(HoldKind::Terminal, sessionPid));
    EXPECT_TRUE(has(HoldKind::Open, sessionPid));
    if (!lock.empty()) {
        EXPECT_TRUE(has(HoldKind::LockFile, sessionPid));
    } else {
        std::cout << "/run/lock is not writable here: the lock file is not looked at\n";
    }
}

// What no program makes as a lock, at a port's lock name: a link (to a
// live process's lock) and a FIFO hold nothing; a folder holds nothing
// either, and the list names it.
TEST(PortHolders, WhatIsNoLockFileIsNoHolderAndAFolderIsNamed) {
    test::PrivateLockFolders();
    if (access("/run/lock", W_OK) != 0) {
        GTEST_SKIP() << "/run/lock is not writable here";
    }
    test::PseudoTerminal line;
    std::string name = line.SlavePath().substr(5);  // after "/dev/"
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string lock = "/run/lock/LCK.." + name;
    const std::string live = "/run/lock/quendal-live-" + std::to_string(::getpid());
    std::ofstream(live) << "         1\n";
    struct Case {
        const char* what;
        bool folder;
    };
    const Case cases[] = {{"a link", false}, {"a FIFO", false}, {"a folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        if (what == "a link") {
            ASSERT_EQ(symlink(live.c_str(), lock.c_str()), 0);
        } else if (what == "a FIFO") {
            ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
        }
        setenv("QUENDAL_COM2", line.SlavePath().c_str(), 1);
        const PortList list = ListPorts();
        unsetenv("QUENDAL_COM2");
        rmdir(lock.c_str());
        std::remove(lock.c_str());
        const PortInfo& port = list.ports.at(1);
        EXPECT_TRUE(port.holders.empty());
        EXPECT_EQ(!port.lockFolder.empty(), c.folder);
        EXPECT_TRUE(port.lockFolder.ends_with(c.folder ? lock.substr(lock.rfind('/')) : "")) << port.lockFolder;
    }
    std::remove(live.c_str());
}

}  // namespace
}  // namespace quendal
