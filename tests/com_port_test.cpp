// ComPort over a real pseudo-terminal: the test holds the master end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/ending.h"
#include "console/log.h"
#include "port/com_port.h"
#include "port/devices_linux.h"
#include "support/pty.h"

namespace quendal {
namespace {

using namespace std::chrono_literals;
using test::PseudoTerminal;

// Short time-out: these tests are about behaviour, not about 2 s.
constexpr unsigned kTestTimeoutMs = 200;

class PortOverPty : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)); }

    PseudoTerminal line_;
    ComPort port_;
};

TEST_F(PortOverPty, ConfiguresARawLine) {
    termios tio{};
    ASSERT_EQ(tcgetattr(line_.Master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(cfgetispeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_F(PortOverPty, MovesEveryByteValueBothWays) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(port_.Write(all.data(), all.size()), IoResult::Done);
    EXPECT_EQ(line_.Receive(256, 2s), all);
    line_.Send(all);
    std::vector<std::uint8_t> got(256);
    ASSERT_EQ(port_.Read(got.data(), got.size()), IoResult::Done);
    EXPECT_EQ(got, all);
}

TEST_F(PortOverPty, ShortReadFailsAndKeepsWhatArrived) {
    line_.Send(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    std::uint8_t buffer[7] = {};
    EXPECT_EQ(port_.Read(buffer, 7), IoResult::TimedOut);
    EXPECT_EQ(buffer[4], 5);
    // A silent line fails the same way.
    EXPECT_EQ(port_.Read(buffer, 1), IoResult::TimedOut);
    // The port is still usable afterwards.
    line_.Send(std::vector<std::uint8_t>{9});
    ASSERT_EQ(port_.Read(buffer, 1), IoResult::Done);
    EXPECT_EQ(buffer[0], 9);
}

TEST_F(PortOverPty, ReadCollectsBytesArrivingInPieces) {
    std::thread loader([&] {
        for (std::uint8_t b = 1; b <= 7; ++b) {
            std::this_thread::sleep_for(20ms);
            line_.Send(std::vector<std::uint8_t>{b});
        }
    });
    std::uint8_t buffer[7] = {};
    EXPECT_EQ(port_.Read(buffer, 7), IoResult::Done);
    loader.join();
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[6], 7);
}

TEST_F(PortOverPty, PurgeDropsUnreadInputButNeverWrittenOutput) {
    line_.Send(std::vector<std::uint8_t>{0xAA, 0xBB});
    std::this_thread::sleep_for(50ms);
    // The page number is written, then the line purged before its frame:
    // the loader must still get the page number.
    const std::uint8_t number[2] = {0x00, 0x05};
    ASSERT_EQ(port_.Write(number, 2), IoResult::Done);
    ASSERT_TRUE(port_.Purge());
    EXPECT_EQ(line_.Receive(2, 1s), (std::vector<std::uint8_t>{0x00, 0x05}));
    std::uint8_t b = 0;
    EXPECT_EQ(port_.Read(&b, 1), IoResult::TimedOut);
}

// A hang-up is told from a time-out: the read ends because the line is
// gone, not because its time ran out.
TEST_F(PortOverPty, HangUpEndsAReadAtOnce) {
    line_.Unplug();
    std::uint8_t buffer[9];
    EXPECT_EQ(port_.Read(buffer, 9), IoResult::LineGone);
    EXPECT_EQ(port_.Write(buffer, 1), IoResult::LineGone);
}

// A far end that stops taking bytes (here: the line's output stopped by
// XOFF, as a virtual port whose other side stopped reading) does not hold
// a Write for ever: it ends by time-out once the bound for output passed.
TEST_F(PortOverPty, WriteThatCannotFinishTimesOut) {
    const int other = ::open(line_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0) {
        GTEST_SKIP() << "the line is exclusive here: only root may open it a second time";
    }
    termios tio{};
    ASSERT_EQ(tcgetattr(other, &tio), 0);
    tio.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(other, TCSANOW, &tio), 0);
    line_.Send(std::vector<std::uint8_t>{0x13});  // XOFF: the line stops sending
    // The XOFF takes effect when the line discipline has seen it: from then
    // on the line has no room for output.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (pollfd p{other, POLLOUT, 0}; poll(&p, 1, 0) == 1 && std::chrono::steady_clock::now() < until;
         p.revents = 0) {
        std::this_thread::sleep_for(5ms);
    }
    const std::vector<std::uint8_t> frame(258, 0x55);
    EXPECT_EQ(port_.Write(frame.data(), frame.size()), IoResult::TimedOut);
    line_.Send(std::vector<std::uint8_t>{0x11});  // XON
    ::close(other);
}

// The trace sees every Read, Write and Purge: the bytes moved, how many of
// how many, and what became of the call; the port works as without it.
TEST_F(PortOverPty, TraceIsToldOfEveryCallAndItsBytes) {
    struct Seen {
        LineEvent event;
        std::vector<std::uint8_t> bytes;
        std::size_t wanted;
        IoResult result;
    };
    std::vector<Seen> seen;
    port_.SetTrace(
        [](void* context, LineEvent event, const std::uint8_t* bytes, std::size_t done, std::size_t wanted,
           IoResult result) {
            static_cast<std::vector<Seen>*>(context)->push_back(
                {event, std::vector<std::uint8_t>(bytes, bytes + done), wanted, result});
        },
        &seen);
    const std::vector<std::uint8_t> out = {0x00, 0x01, 0xFF};
    ASSERT_EQ(port_.Write(out.data(), out.size()), IoResult::Done);
    EXPECT_EQ(line_.Receive(3, 5s), out);
    line_.Send(std::vector<std::uint8_t>{0x06});
    std::uint8_t in[4] = {};
    ASSERT_EQ(port_.Read(in, 1), IoResult::Done);
    line_.Send(std::vector<std::uint8_t>{0x15, 0x16});
    EXPECT_EQ(port_.Read(in, 4), IoResult::TimedOut);
    EXPECT_TRUE(port_.Purge());
    port_.Close();
    EXPECT_EQ(port_.Read(in, 1), IoResult::Failed);
    EXPECT_FALSE(port_.Purge());

    using B = std::vector<std::uint8_t>;
    ASSERT_EQ(seen.size(), 6u);
    const Seen expected[] = {
        {LineEvent::Sent, out, 3, IoResult::Done},
        {LineEvent::Received, B{0x06}, 1, IoResult::Done},
        {LineEvent::Received, B{0x15, 0x16}, 4, IoResult::TimedOut},
        {LineEvent::Purged, B{}, 0, IoResult::Done},
        {LineEvent::Received, B{}, 1, IoResult::Failed},
        {LineEvent::Purged, B{}, 0, IoResult::Failed},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].event, expected[i].event);
        EXPECT_EQ(seen[i].bytes, expected[i].bytes);
        EXPECT_EQ(seen[i].wanted, expected[i].wanted);
        EXPECT_EQ(seen[i].result, expected[i].result);
    }
}

TEST_F(PortOverPty, SecondOpenFailsAndLeavesThePortWorking) {
    EXPECT_FALSE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_TRUE(port_.IsOpen());
    line_.Send(std::vector<std::uint8_t>{0x42});
    std::uint8_t b = 0;
    ASSERT_EQ(port_.Read(&b, 1), IoResult::Done);
    EXPECT_EQ(b, 0x42);
}

TEST_F(PortOverPty, OperationsAfterCloseFail) {
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
    std::uint8_t b = 0;
    EXPECT_EQ(port_.Read(&b, 1), IoResult::Failed);
    EXPECT_EQ(port_.Write(&b, 1), IoResult::Failed);
    EXPECT_FALSE(port_.Purge());
    EXPECT_TRUE(port_.Close());
    // The line is free again.
    EXPECT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
}

TEST(Port, PortHeldByAnotherProgramIsRefused) {
    PseudoTerminal line;
    test::HeldLine other(line.SlavePath());
    ASSERT_TRUE(other.Held());
    ComPort port;
    const OpenResult refused = port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs);
    EXPECT_EQ(refused.fault, OpenFault::Held);
    EXPECT_EQ(refused.holderPid, getpid());
    EXPECT_FALSE(port.IsOpen());
    other.Release();
    EXPECT_TRUE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
}

TEST(Port, MissingDeviceOrBadSettingsLeaveThePortClosed) {
    ComPort port;
    EXPECT_EQ(port.Open("/dev/no-such-serial-port", 9600, kTestTimeoutMs).fault, OpenFault::NoDevice);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    // Not a terminal at all.
    EXPECT_EQ(port.Open("/dev/null", 9600, kTestTimeoutMs).fault, OpenFault::NotSerial);
    EXPECT_FALSE(port.IsOpen());
    PseudoTerminal line;
    EXPECT_EQ(port.Open(line.SlavePath().c_str(), 12345, kTestTimeoutMs).fault, OpenFault::Settings);
    EXPECT_FALSE(port.IsOpen());
}

// Whether an open of `path` is seen: an inotify watch on it.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Watching() const { return watching_; }
    bool Opened() const {
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        return ::read(fd_, event, sizeof event) > 0;
    }

private:
    int fd_;
    bool watching_ = false;
};

// A scratch folder of the test's own, gone with it.
class ScratchFolder {
public:
    ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("quendal-port-" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Nothing that is no serial line is opened, not even for a look: a
// regular file, a FIFO, a device of another driver (opening one can act:
// a watchdog arms), a pipe reached through /proc, a loop of the user's own
// links.
TEST(Port, WhatIsNoSerialLineIsNeverOpened) {
    const ScratchFolder scratch;
    std::ofstream(scratch / "file") << "no line\n";
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(scratch / "b", scratch / "a");
    std::filesystem::create_symlink(scratch / "a", scratch / "b");
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // A device node of /dev/zero's numbers, of the test's own: nobody else
    // opens it meanwhile. Only root may make one, where devices may be
    // opened (/dev).
    const std::string zero = "/dev/quendal-test-zero-" + std::to_string(getpid());
    const bool deviceMade = geteuid() == 0 && mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    struct Case {
        std::string path;
        OpenFault fault;
        bool watched;
    };
    std::vector<Case> cases = {
        {(scratch / "file").string(), OpenFault::NotSerial, true},
        {(scratch / "fifo").string(), OpenFault::NotSerial, true},
        {"/proc/self/fd/" + std::to_string(pipeEnds[0]), OpenFault::NoDevice, false},
        {(scratch / "a").string(), OpenFault::NoDevice, false},
    };
    if (deviceMade) {
        cases.push_back({zero, OpenFault::NotSerial, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const OpenWatch watch(c.path);
        ASSERT_TRUE(watch.Watching() || !c.watched);
        ComPort port;
        EXPECT_EQ(port.Open(c.path.c_str(), 9600, kTestTimeoutMs).fault, c.fault);
        EXPECT_FALSE(port.IsOpen());
        if (c.watched) {
            EXPECT_FALSE(watch.Opened()) << "it was opened";
        }
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    if (deviceMade) {
        ::unlink(zero.c_str());
    }
}

// As root: a link on the way that another user owns (as the last part, or
// as a folder in the middle, as in /tmp/x -> /dev/pts) is not followed,
// and the line is not opened; the same links of root's are.
TEST(Port, ALinkOfAnotherUserOnTheWayIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the danger is root's: this case needs root";
    }
    const ScratchFolder scratch;
    PseudoTerminal line;
    const std::filesystem::path slave = line.SlavePath();
    std::filesystem::create_symlink(slave, scratch / "theirs");
    std::filesystem::create_symlink(slave.parent_path(), scratch / "their-folder");
    ASSERT_EQ(lchown((scratch / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((scratch / "their-folder").c_str(), 65534, 65534), 0);
    std::filesystem::create_symlink(slave, scratch / "roots");
    std::filesystem::create_symlink(slave.parent_path(), scratch / "roots-folder");
    struct Case {
        std::filesystem::path path;
        OpenFault fault;
    };
    const Case cases[] = {
        {scratch / "theirs", OpenFault::ForeignLink},
        {scratch / "their-folder" / slave.filename(), OpenFault::ForeignLink},
        {scratch / "roots", OpenFault::None},
        {scratch / "roots-folder" / slave.filename(), OpenFault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const OpenWatch watch(slave);
        ASSERT_TRUE(watch.Watching());
        ComPort port;
        const OpenResult result = port.Open(c.path.c_str(), 9600, kTestTimeoutMs);
        EXPECT_EQ(result.fault, c.fault);
        EXPECT_EQ(watch.Opened(), c.fault == OpenFault::None);
        if (result) {
            EXPECT_EQ(result.device.resolved, slave.string());
        }
    }
}

// As another user: a line that the user may not open is refused before it
// is opened, with the group that may, when one may.
TEST(Port, ALineTheUserMayNotOpenNamesTheGroupThatMay) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as another user";
    }
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr) {
        GTEST_SKIP() << "no group dialout here";
    }
    struct Case {
        mode_t mode;
        const char* group;
    };
    const Case cases[] = {{0660, "dialout"}, {0600, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        PseudoTerminal line;
        ASSERT_EQ(chown(line.SlavePath().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(line.SlavePath().c_str(), c.mode), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            ComPort port;
            const OpenResult result = port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs);
            _exit(result.fault == OpenFault::NoRight && result.group == c.group ? 0 : 10 + static_cast<int>(result.fault));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become another user; 4: another reason, or another group";
    }
}

TEST(Port, ComNamesFollowTheEnvironment) {
    PseudoTerminal line;
    ASSERT_EQ(setenv("QUENDAL_COM7", line.SlavePath().c_str(), 1), 0);
    ComPort port;
    EXPECT_TRUE(port.Open("COM7", 9600, kTestTimeoutMs));
    unsetenv("QUENDAL_COM7");
    const std::uint8_t b = 0x5A;
    ASSERT_EQ(port.Write(&b, 1), IoResult::Done);
    EXPECT_EQ(line.Receive(1, 1s), std::vector<std::uint8_t>{0x5A});
}

// A program that holds the line by its exclusive flag alone (no flock).
// As root the flag does not keep an open() out, so the port must read it.
TEST(Port, ExclusiveFlagOfAnotherProgramIsRefusedAndLeftSet) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can open a port whose exclusive flag is set: this case needs root";
    }
    PseudoTerminal line;
    const int other = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    ComPort port;
    EXPECT_FALSE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_FALSE(port.IsOpen());
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the other program's flag was cleared";
    ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
    ::close(other);

    // Our own flag is set while we hold the port and cleared at Close.
    ASSERT_TRUE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
    const int probe = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    port.Close();
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(probe);
}

// UUCP lock files: LCK.. and the device's name below /dev, '/' made '_'.
// The lock folders are the test's own where it may make them (as root);
// elsewhere a lock that another run left at the line's name is not the
// test's to remove.
class LockFiles : public testing::Test {
protected:
    void SetUp() override {
        const bool ownFolders = test::PrivateLockFolders();
        if (access(kLockDirectory, W_OK) != 0) {
            GTEST_SKIP() << kLockDirectory << " is not writable here";
        }
        char* real = realpath(line_.SlavePath().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        std::string name = std::string(real).substr(5);  // after "/dev/"
        std::free(real);
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        lock_ = std::string(kLockDirectory) + "/LCK.." + name;
        struct stat there {};
        if (!ownFolders && lstat(lock_.c_str(), &there) == 0) {
            lock_.clear();
            GTEST_SKIP() << "a lock that another run left stands at the line's name";
        }
    }
    void TearDown() override {
        if (!lock_.empty()) {
            std::remove(lock_.c_str());
        }
    }

    void WriteLock(const std::string& content) {
        std::ofstream(lock_, std::ios::binary) << content;
    }
    std::string ReadLock() {
        std::ifstream in(lock_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool LockExists() { return access(lock_.c_str(), F_OK) == 0; }
    // The device's settings are those it had before the port was opened,
    // but that it echoes nothing: what the far end sends while the device
    // is still open never goes back to it.
    void ExpectSettingsAsBefore(const termios& before) {
        termios after{};
        ASSERT_EQ(tcgetattr(line_.Master(), &after), 0);
        constexpr tcflag_t kEcho = ECHO | ECHONL;
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag & ~kEcho);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }

    static std::string Binary(pid_t pid) {
        const std::int32_t value = pid;
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    }
    static std::string Ascii(long pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", pid);
        return text;
    }
    // A process id that no process has: a child that has ended and been
    // reaped.
    static pid_t DeadPid() {
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return child;
    }

    static constexpr const char* kLockDirectory = "/run/lock";
    PseudoTerminal line_;
    ComPort port_;
    std::string lock_;
};

TEST_F(LockFiles, LiveHolderIsRefusedAndStaleLockIsIgnored) {
    const int binaryInit = 1;
    struct Case {
        const char* what;
        std::string content;
        bool refused;
    } const cases[] = {
        {"ASCII, a live process (init)", Ascii(1), true},
        {"binary, a live process (init)", std::string(reinterpret_cast<const char*>(&binaryInit), sizeof binaryInit), true},
        {"binary, a live process (the test's parent)", Binary(getppid()), true},
        {"ASCII, this very process: left by one before it", Ascii(getpid()), false},
        {"ASCII of exactly 4 bytes, a live process (init)", "  1\n", true},
        {"ASCII, a process that has ended", Ascii(DeadPid()), false},
        {"empty", "", false},
        {"no number", "garbage\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLock(c.content);
        EXPECT_EQ(static_cast<bool>(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)), !c.refused);
        if (c.refused) {
            EXPECT_EQ(ReadLock(), c.content) << "another program's lock was touched";
        } else {
            EXPECT_EQ(ReadLock(), Ascii(getpid())) << "the stale lock was not replaced by ours";
        }
        port_.Close();
        EXPECT_EQ(LockExists(), c.refused);
        std::remove(lock_.c_str());
    }
}

// No program makes a lock that is no regular file: a link, a FIFO or a
// folder at the lock's name must not make the port busy for good. A link
// or a FIFO is removed (the link itself: what it leads to stays), and ours
// takes its place; a folder is left, and the port is used without a lock.
TEST_F(LockFiles, WhatIsNoLockFileHoldsNothing) {
    const std::string victim = "/tmp/quendal-lock-victim-" + std::to_string(getpid());
    struct Case {
        const char* what;
        bool oursMade;
    } const cases[] = {
        {"a link to a live process's lock", true},
        {"a dangling link", true},
        {"a FIFO", true},
        {"a folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(victim) << Ascii(1);
        const std::string what = c.what;
        if (what == "a link to a live process's lock") {
            ASSERT_EQ(symlink(victim.c_str(), lock_.c_str()), 0);
        } else if (what == "a dangling link") {
            ASSERT_EQ(symlink("/nonexistent/lock", lock_.c_str()), 0);
        } else if (what == "a FIFO") {
            ASSERT_EQ(mkfifo(lock_.c_str(), 0644), 0);
        } else {
            ASSERT_EQ(mkdir(lock_.c_str(), 0755), 0);
        }
        ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
        struct stat there {};
        ASSERT_EQ(lstat(lock_.c_str(), &there), 0);
        if (c.oursMade) {
            EXPECT_TRUE(S_ISREG(there.st_mode));
            EXPECT_EQ(ReadLock(), Ascii(getpid()));
        } else {
            EXPECT_TRUE(S_ISDIR(there.st_mode)) << "the folder was touched";
        }
        port_.Close();
        std::ifstream in(victim);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), Ascii(1)) << "what the link led to was touched";
        EXPECT_EQ(LockExists(), !c.oursMade);
        rmdir(lock_.c_str());
        std::remove(lock_.c_str());
        std::remove(victim.c_str());
    }
}

TEST_F(LockFiles, OursIsGoneAfterCloseAndAfterExit) {
    ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_EQ(ReadLock(), Ascii(getpid()));
    port_.Close();
    EXPECT_FALSE(LockExists());

    // A process that ends through exit() with the port still open, as on
    // Esc during the wait for the loader.
    const pid_t child = fork();
    if (child == 0) {
        ComPort* leaked = new ComPort;
        const bool opened = static_cast<bool>(leaked->Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
        const bool locked = access(lock_.c_str(), F_OK) == 0;
        std::exit(opened && locked ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not open and lock the port";
    EXPECT_FALSE(LockExists());
}

// Every signal whose default action ends the process, counted here from
// the rule and not from the program's list: 1 to SIGRTMAX (but the C
// library's own, just below SIGRTMIN), less those that stop, continue or
// are ignored, those no handler takes, SIGXFSZ (ignored by the program)
// and the port's own signal.
std::vector<int> EndingSignals() {
    const int notEnding[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU,
                             SIGURG,  SIGWINCH, SIGXFSZ, ComPort::OwnSignal()};
    std::vector<int> signals;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if ((sig < 32 || sig >= SIGRTMIN) && std::find(std::begin(notEnding), std::end(notEnding), sig) == std::end(notEnding)) {
            signals.push_back(sig);
        }
    }
    return signals;
}

// A process that ends by a signal, any ending signal, or by the fault of a
// crash, puts back what Open changed first: the lock file, the exclusive
// flag and the device's own settings. The handler is the updater's one
// way out, set up as the updater sets it up. The port's own signal and
// SIGXFSZ end nothing: the program goes on, and its normal end puts the
// port back.
TEST_F(LockFiles, EveryEndingSignalAndCrashPutsThePortBack) {
    struct Case {
        int sig;
        bool crash;  // a real fault, not a raised signal
        bool ends;
    };
    std::vector<Case> cases;
    for (const int sig : EndingSignals()) {
        cases.push_back({sig, false, true});
    }
    ASSERT_GE(cases.size(), 50u) << "the real-time signals are missing";
    cases.push_back({SIGSEGV, true, true});
    cases.push_back({SIGXFSZ, false, false});
    if (ComPort::OwnSignal() != 0) {
        cases.push_back({ComPort::OwnSignal(), false, false});
    }
    termios before{};
    ASSERT_EQ(tcgetattr(line_.Master(), &before), 0);
    constexpr int kWentOn = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + " " + strsignal(c.sig) +
                     (c.crash ? ", a write to a page that may not be written" : ""));
        const pid_t child = fork();
        if (child == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());
            ComPort* leaked = new ComPort;
            if (!leaked->Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs) || access(lock_.c_str(), F_OK) != 0) {
                _exit(3);
            }
            if (c.crash) {
                void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (page != MAP_FAILED) {
                    *static_cast<volatile char*>(page) = 1;
                }
            } else {
                raise(c.sig);
            }
            std::exit(c.ends ? 4 : kWentOn);  // the port put back at exit
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.ends) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not open and lock the port, status " << status;
            EXPECT_EQ(WTERMSIG(status), c.sig);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_EQ(WEXITSTATUS(status), kWentOn);
        }
        EXPECT_FALSE(LockExists()) << "the lock file was left behind";
        ExpectSettingsAsBefore(before);
        // Our exclusive flag is gone with it: the port opens again.
        ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
        EXPECT_TRUE(port_.Close());
    }
}

// A fault inside a clean-up (here: the port's, once it has put the port
// back) after the first ending: the steps after it still run, the log's
// buffered records and the signal's record reach the file, and the
// process ends by the first signal. A crash first too, whose handler must
// not hold the second fault back.
TEST_F(LockFiles, AFaultInsideACleanUpLeavesTheOthersToRun) {
    struct Case {
        const char* what;
        int sig;
        bool crash;
    } const cases[] = {
        {"a crash, then the fault", SIGSEGV, true},
        {"SIGTERM, then the fault", SIGTERM, false},
    };
    const std::string log = "/tmp/quendal-fault-log-" + std::to_string(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log.c_str());
        const pid_t child = fork();
        if (child == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setenv("QUENDAL_LOG", log.c_str(), 1);
            console::CatchEndingSignals([] {
                ComPort::PutBackEveryOpenPort();
                void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile char*>(page) = 1;
            }, ComPort::OwnSignal());
            if (console::OpenLog(nullptr) != console::LogStatus::Open) {
                _exit(6);
            }
            console::SetLogSignalRecord({"signal %d", {}, {}, {}, {}});
            console::LogRecord("buffered");
            ComPort* leaked = new ComPort;
            if (!leaked->Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)) {
                _exit(3);
            }
            if (c.crash) {
                void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile char*>(page) = 1;
            } else {
                raise(c.sig);
            }
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "3: no port, 6: no log; status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_FALSE(LockExists()) << "the lock file was left behind";
        std::ifstream in(log, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("buffered\r\n"), std::string::npos) << text.str();
        EXPECT_TRUE(text.str().ends_with("signal " + std::to_string(c.sig) + "\r\n")) << text.str();
    }
    std::remove(log.c_str());
}

// A second signal that comes while the clean-ups run (here: in the middle
// of the port's) waits for them: the port is put back whole, and the
// process ends by the first signal.
TEST_F(LockFiles, ASecondSignalWaitsForTheCleanUpsOfTheFirst) {
    termios before{};
    ASSERT_EQ(tcgetattr(line_.Master(), &before), 0);
    const pid_t child = fork();
    if (child == 0) {
        console::CatchEndingSignals([] {
            raise(SIGHUP);
            ComPort::PutBackEveryOpenPort();
        }, ComPort::OwnSignal());
        ComPort* leaked = new ComPort;
        if (!leaked->Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs) || access(lock_.c_str(), F_OK) != 0) {
            _exit(3);
        }
        raise(SIGTERM);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not open and lock the port, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(LockExists()) << "the second signal cut the port's clean-up short";
    ExpectSettingsAsBefore(before);
}

// What is put back at a signal does not depend on the order in which the
// port and the technician's terminal were taken: the port first or the
// keyboard first, both are given back.
TEST_F(LockFiles, ThePortAndTheTerminalComeBackInEitherOrderOfSetUp) {
    termios before{};
    ASSERT_EQ(tcgetattr(line_.Master(), &before), 0);
    for (const bool keyboardFirst : {true, false}) {
        SCOPED_TRACE(keyboardFirst ? "the keyboard taken before the port" : "the keyboard taken after the port");
        PseudoTerminal terminal;
        termios terminalBefore{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &terminalBefore), 0);
        ASSERT_TRUE(terminalBefore.c_lflag & ICANON);
        const pid_t child = fork();
        if (child == 0) {
            // A session of its own, with the terminal as its controlling
            // terminal, in the foreground.
            if (setsid() < 0 || ::open(terminal.SlavePath().c_str(), O_RDWR) < 0) {
                _exit(5);
            }
            console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());
            ComPort* leaked = new ComPort;
            if (keyboardFirst) {
                console::TakeKeyboard();
            }
            if (!leaked->Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)) {
                _exit(3);
            }
            if (!keyboardFirst) {
                console::TakeKeyboard();
            }
            termios keys{};
            if (tcgetattr(terminal.Master(), &keys) != 0 || (keys.c_lflag & ICANON) != 0) {
                _exit(6);
            }
            raise(SIGTERM);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "3: no port, 5: no terminal, 6: no key mode; status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_FALSE(LockExists()) << "the lock file was left behind";
        ExpectSettingsAsBefore(before);
        termios terminalAfter{};
        ASSERT_EQ(tcgetattr(terminal.Master(), &terminalAfter), 0);
        EXPECT_EQ(terminalAfter.c_lflag, terminalBefore.c_lflag) << "the terminal was left in key mode";
        EXPECT_EQ(terminalAfter.c_iflag, terminalBefore.c_iflag);
        ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
        EXPECT_TRUE(port_.Close());
    }
}

TEST_F(LockFiles, CloseGivesTheDeviceItsOwnSettingsBack) {
    termios before{};
    ASSERT_EQ(tcgetattr(line_.Master(), &before), 0);
    ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
    termios open{};
    ASSERT_EQ(tcgetattr(line_.Master(), &open), 0);
    EXPECT_NE(open.c_lflag, before.c_lflag) << "the line was not made raw";
    EXPECT_TRUE(port_.Close());
    ExpectSettingsAsBefore(before);
}

// A program that opened the port by a link names its lock after the link.
TEST_F(LockFiles, LockUnderTheLinkNameIsSeen) {
    const std::string link = "/tmp/quendal-port-link-" + std::to_string(getpid());
    ASSERT_EQ(symlink(line_.SlavePath().c_str(), link.c_str()), 0);
    const std::string linkLock = std::string(kLockDirectory) + "/LCK.." + link.substr(link.rfind('/') + 1);
    std::ofstream(linkLock) << Ascii(1);
    EXPECT_FALSE(port_.Open(link.c_str(), 9600, kTestTimeoutMs));
    std::remove(linkLock.c_str());
    EXPECT_TRUE(port_.Open(link.c_str(), 9600, kTestTimeoutMs));
    EXPECT_EQ(ReadLock(), Ascii(getpid())) << "ours goes under the device's own name";
    port_.Close();
    std::remove(link.c_str());
}

// Root in the world-writable lock directory: whatever another user planted
// at a name the program might use is never written into.
TEST_F(LockFiles, PlantedFilesAreNeverWrittenInto) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the danger is root's: this case needs root";
    }
    const std::string victim = std::string(kLockDirectory) + "/quendal-victim-" + std::to_string(getpid());
    const std::string content = "root's own file\n";
    std::ofstream(victim) << content;
    const std::vector<std::string> planted = {
        std::string(kLockDirectory) + "/LTMP." + std::to_string(getpid()),
        std::string(kLockDirectory) + "/LTMP." + std::to_string(getpid() + 1),
        lock_,
    };
    for (const std::string& name : planted) {
        ASSERT_EQ(link(victim.c_str(), name.c_str()), 0) << name;
    }
    ASSERT_TRUE(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs));
    EXPECT_EQ(ReadLock(), Ascii(getpid()));
    port_.Close();
    std::ifstream in(victim, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), content);
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const std::string& name : planted) {
        std::remove(name.c_str());
    }
    std::remove(victim.c_str());
}

// A stale lock of another user in the sticky lock directory cannot be
// removed: it holds nothing, and the port is used without a lock of ours.
TEST_F(LockFiles, StaleLockThatCannotBeRemovedDoesNotMakeThePortBusy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as another user beside root's lock";
    }
    struct stat dir {};
    ASSERT_EQ(stat(kLockDirectory, &dir), 0);
    if ((dir.st_mode & S_ISVTX) == 0) {
        GTEST_SKIP() << kLockDirectory << " is not sticky here";
    }
    const std::string stale = Ascii(DeadPid());
    WriteLock(stale);
    ASSERT_EQ(chmod(line_.SlavePath().c_str(), 0666), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        ComPort port;
        _exit(port.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs) && port.Close() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become another user; 4: the port was refused";
    EXPECT_EQ(ReadLock(), stale);
}

// Believed only from its owner: a user who may write into the lock folder
// but is not the user of the process a lock names cannot make the port
// busy with it. Such a lock is removed and ours takes its place; the locks
// of root, and of the process's own user, hold.
TEST_F(LockFiles, ALockIsBelievedOnlyFromRootOrTheUserOfItsProcess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make locks of another user";
    }
    constexpr uid_t kOther = 65534;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t others = fork();
    if (others == 0) {
        ::close(ready[0]);
        const char ok = setgid(kOther) == 0 && setuid(kOther) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    ::close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y') << "could not become another user";
    struct Case {
        const char* what;
        uid_t owner;
        long pid;
        bool refused;
    } const cases[] = {
        {"another user's, naming root's init", kOther, 1, false},
        {"another user's, naming that user's process", kOther, others, true},
        {"root's, naming another user's process", 0, others, true},
        {"root's, naming init", 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLock(Ascii(c.pid));
        ASSERT_EQ(chown(lock_.c_str(), c.owner, c.owner), 0);
        EXPECT_EQ(static_cast<bool>(port_.Open(line_.SlavePath().c_str(), 9600, kTestTimeoutMs)), !c.refused);
        EXPECT_EQ(ReadLock(), c.refused ? Ascii(c.pid) : Ascii(getpid()));
        port_.Close();
        EXPECT_EQ(LockExists(), c.refused);
        std::remove(lock_.c_str());
    }
    kill(others, SIGKILL);
    waitpid(others, nullptr, 0);
}

// A terminal that is some session's controlling terminal is not a serial
// port to take.
TEST(Port, ControllingTerminalOfAProcessIsRefused) {
    ComPort port;
    PseudoTerminal line;
    test::HoldingProcess session(line.SlavePath(), test::HoldingProcess::As::Terminal);
    ASSERT_TRUE(session.Started());
    const OpenResult refused = port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs);
    EXPECT_EQ(refused.fault, OpenFault::Held);
    EXPECT_EQ(refused.holderPid, session.Pid());
    session.End();
    EXPECT_TRUE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs)) << "the session is gone";
}

// /dev/tty as QUENDAL_COM1, in a session whose controlling terminal is a
// line: opening it would give the session's own terminal. Refused, as
// held by the session's leader.
TEST(Port, DevTtyIsTheSessionsOwnTerminalAndRefused) {
    PseudoTerminal line;
    const pid_t child = fork();
    if (child == 0) {
        // A session of its own, the line its controlling terminal.
        if (setsid() < 0) {
            _exit(3);
        }
        const int terminal = ::open(line.SlavePath().c_str(), O_RDWR);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) {
            _exit(3);
        }
        setenv("QUENDAL_COM1", "/dev/tty", 1);
        ComPort port;
        const OpenResult result = port.Open("COM1", 9600, kTestTimeoutMs);
        _exit(result ? 4 : result.fault == OpenFault::Held && result.holderPid == getpid() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no session with the line; 4: /dev/tty was opened; 5: another reason";
}

// Open again with OpenAs::SameDevice: only the device of the last open is
// taken, whatever its name leads to now; that one opens again.
TEST(Port, OpenedAgainOnlyOnTheSameDevice) {
    const ScratchFolder scratch;
    PseudoTerminal first;
    PseudoTerminal second;
    const std::filesystem::path link = scratch / "by-id";
    std::filesystem::create_symlink(first.SlavePath(), link);
    ComPort port;
    const OpenResult opened = port.Open(link.c_str(), 9600, kTestTimeoutMs);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.device.resolved, first.SlavePath());
    EXPECT_EQ(opened.device.driver, "pty_slave");
    port.Close();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.SlavePath(), link);
    const OpenWatch watch(second.SlavePath());
    ASSERT_TRUE(watch.Watching());
    EXPECT_EQ(port.Open(link.c_str(), 9600, kTestTimeoutMs, OpenAs::SameDevice).fault, OpenFault::OtherDevice);
    EXPECT_FALSE(watch.Opened()) << "the other line was opened";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(first.SlavePath(), link);
    EXPECT_TRUE(port.Open(link.c_str(), 9600, kTestTimeoutMs, OpenAs::SameDevice));
}

// A holder is seen by the device it holds, whatever the name it opened it
// by and whenever it started: here each holder starts after this process,
// which opens the port; one holds the line's own name, one the device
// mounted on another name (as a container's /dev is).
TEST(Port, AHolderIsFoundByItsDeviceUnderAnyName) {
    PseudoTerminal line;
    struct stat device {};
    ASSERT_EQ(stat(line.SlavePath().c_str(), &device), 0);
    const std::string twin = "/tmp/quendal-twin-" + std::to_string(getpid());
    const bool mounted = test::PrivateMounts() && (std::ofstream(twin), true) &&
                         mount(line.SlavePath().c_str(), twin.c_str(), nullptr, MS_BIND, nullptr) == 0;
    struct Case {
        const char* what;
        std::string path;
    } const cases[] = {
        {"open by the line's own name", line.SlavePath()},
        {"open by another name the device is mounted on", twin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path == twin && !mounted) {
            std::cout << "not run without root: the device mounted on another name\n";
            continue;
        }
        test::HoldingProcess holder(c.path, test::HoldingProcess::As::OpenOnly);
        ASSERT_TRUE(holder.Started());
        const linux_devices::Holder found = linux_devices::FindHolder(device.st_rdev);
        EXPECT_EQ(found.pid, holder.Pid());
        EXPECT_FALSE(found.controlling);
        ComPort port;
        EXPECT_FALSE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs));
        holder.End();
        EXPECT_TRUE(port.Open(line.SlavePath().c_str(), 9600, kTestTimeoutMs)) << "the holder is gone";
    }
    if (mounted) {
        umount(twin.c_str());
    }
    std::remove(twin.c_str());
}

// The controlling terminal is told by the number the kernel gives in
// /proc/PID/stat, whose minor has bits above the low byte: a session on
// /dev/pts/300 is seen as that terminal's, not /dev/pts/44's.
TEST(Port, ASessionOnATerminalAbove255IsSeen) {
    std::vector<std::unique_ptr<PseudoTerminal>> lines;
    struct stat device {};
    while (lines.size() < 600) {
        lines.push_back(std::make_unique<PseudoTerminal>());
        ASSERT_EQ(stat(lines.back()->SlavePath().c_str(), &device), 0);
        if (minor(device.st_rdev) > 255) {
            break;
        }
    }
    ASSERT_GT(minor(device.st_rdev), 255u) << "no pseudo-terminal above 255 was given";
    test::HoldingProcess session(lines.back()->SlavePath(), test::HoldingProcess::As::Terminal);
    ASSERT_TRUE(session.Started());
    const linux_devices::Holder found = linux_devices::FindHolder(device.st_rdev);
    EXPECT_EQ(found.pid, session.Pid());
    EXPECT_TRUE(found.controlling);
    const dev_t lowByteOnly = makedev(major(device.st_rdev), minor(device.st_rdev) & 0xff);
    EXPECT_NE(linux_devices::FindHolder(lowByteOnly).pid, session.Pid());
    ComPort port;
    EXPECT_FALSE(port.Open(lines.back()->SlavePath().c_str(), 9600, kTestTimeoutMs));
}

// The pass over /proc keeps to its time: past its budget it stops and says
// so, and names nobody it did not reach.
TEST(Port, TheHolderScanSaysWhenItWasCutShort) {
    PseudoTerminal line;
    test::HoldingProcess holder(line.SlavePath(), test::HoldingProcess::As::OpenOnly);
    ASSERT_TRUE(holder.Started());
    struct stat device {};
    ASSERT_EQ(stat(line.SlavePath().c_str(), &device), 0);
    long seen = 0;
    const auto each = [&](std::size_t, const linux_devices::Holder& h) {
        seen = h.pid;
        return false;
    };
    EXPECT_TRUE(linux_devices::ScanHolders({device.st_rdev}, each, std::chrono::seconds(0)));
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(linux_devices::ScanHolders({device.st_rdev}, each));
    EXPECT_EQ(seen, holder.Pid());
    const linux_devices::Holder found = linux_devices::FindHolder(device.st_rdev);
    EXPECT_EQ(found.pid, holder.Pid());
    EXPECT_FALSE(found.cutShort);
}

}  // namespace
}  // namespace quendal
