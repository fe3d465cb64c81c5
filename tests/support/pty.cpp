#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "panel_sim/simulated_panel.h"

namespace quendal::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A write may take only part of the bytes, so the rest is offered again. A result of zero counts
// as failure, which keeps the loop from spinning.
void WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("write to the line failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Up to `count` bytes within `timeout`. A hang-up ends the read unless
// `waitThroughHangUp` (a master, whose slave may not be open yet).
Received ReadUpTo(int fd, std::size_t count, milliseconds timeout, bool waitThroughHangUp) {
    Received r;
    const auto deadline = Clock::now() + timeout;
    while (r.bytes.size() < count) {
        // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as time run
        // out.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        std::uint8_t buffer[512];
        // Asks for no more than is still missing, so that bytes beyond `count` stay on the line
        // for the next read.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - r.bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EIO before the slave is opened, or after it closed.
            if (waitThroughHangUp && (p.revents & POLLHUP)) {
                // poll returns at once while the hang-up lasts; without this pause the loop would
                // spin until the deadline.
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            r.hungUp = true;
            break;
        }
        r.bytes.insert(r.bytes.end(), buffer, buffer + n);
    }
    return r;
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after both grantpt and unlockpt have succeeded.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    slave_path_ = ptsname(master_);
}

PseudoTerminal::~PseudoTerminal() { Unplug(); }

void PseudoTerminal::Unplug() {
    if (master_ >= 0) {
        ::close(master_);
        // Makes a second Unplug, or the destructor after one, do nothing, rather than close a
        // number that may by then belong to another file.
        master_ = -1;
    }
}

void PseudoTerminal::Send(const std::vector<std::uint8_t>& bytes) { WriteAll(master_, bytes); }

void PseudoTerminal::Send(const std::string& bytes) { Send(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

std::vector<std::uint8_t> PseudoTerminal::Receive(std::size_t count, milliseconds timeout) {
    return ReadUpTo(master_, count, timeout, true).bytes;
}

// Looks every 5 ms, so settings that hold for less than that can be missed. With a zero timeout it
// returns false without looking.
bool PseudoTerminal::WaitForSettings(const std::function<bool(const termios&)>& wanted, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        termios tio{};
        if (tcgetattr(master_, &tio) == 0 && wanted(tio)) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

bool PseudoTerminal::WaitForRawMode(milliseconds timeout) {
    return WaitForSettings(
        [](const termios& tio) { return sim::IsLoaderLine(tio); }, timeout);
}

bool PseudoTerminal::WaitForKeyMode(bool keys, milliseconds timeout) {
    // Key mode needs both flags clear. With `keys` false, either flag being set is enough: a line
    // with ICANON off but ECHO on counts as line mode.
    return WaitForSettings([keys](const termios& tio) { return ((tio.c_lflag & (ICANON | ECHO)) == 0) == keys; },
                           timeout);
}

bool PseudoTerminal::WaitForKeyRead(milliseconds timeout) {
    return WaitForSettings([](const termios& tio) { return (tio.c_lflag & (ICANON | ECHO | ISIG)) == 0; }, timeout);
}

int OpenRawLine(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the test program's own controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    termios tio{};
    tcgetattr(fd, &tio);
    sim::SetLoaderLine(tio);
    // TCSANOW applies the settings without discarding input, so bytes that the master sent earlier
    // can still be read.
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

Bytes FrameMessage(unsigned pageNumber, const PageFrame& frame) {
    const PageNumber number = EncodePageNumber(pageNumber);
    Bytes message(kPageNumberSize + kFrameSize);
    std::copy(number.begin(), number.end(), message.begin());
    std::copy(frame.begin(), frame.end(), message.begin() + kPageNumberSize);
    return message;
}

UpdaterEnd::UpdaterEnd(const std::string& path) : fd_(OpenRawLine(path)) {}

void UpdaterEnd::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void UpdaterEnd::Send(std::span<const std::uint8_t> bytes) { WriteAll(fd_, bytes); }

Received UpdaterEnd::Receive(std::size_t count, milliseconds timeout) { return ReadUpTo(fd_, count, timeout, false); }

UpdaterEnd::Identity UpdaterEnd::Identify() {
    Identity id;
    id.greeting = Receive(LoaderGreeting::kSize).bytes;
    // The request goes out only after a whole greeting. A shorter one is returned as far as it
    // came, with `info` left empty.
    if (id.greeting.size() == LoaderGreeting::kSize) {
        Send(std::span<const std::uint8_t>(&kInfoRequest, 1));
        id.info = Receive(DeviceInfo::kSize).bytes;
    }
    return id;
}

std::optional<std::uint8_t> UpdaterEnd::SendFrame(unsigned pageNumber, const PageFrame& frame, milliseconds timeout) {
    Send(FrameMessage(pageNumber, frame));
    const Received answer = Receive(1, timeout);
    // Time-out and hang-up both end up here as nullopt; the caller cannot tell them apart.
    if (answer.bytes.empty()) {
        return std::nullopt;
    }
    return answer.bytes[0];
}

void UpdaterEnd::SendClosing(unsigned pageNumber) { Send(FrameMessage(pageNumber, MakeClosingFrame(pageNumber))); }

HeldLine::HeldLine(const std::string& path, bool locked) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // LOCK_NB refuses at once instead of waiting for another holder. A refused lock closes the
    // descriptor again, so Held() is false both then and after a failed open.
    if (fd_ >= 0 && locked && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        Release();
    }
}

void HeldLine::Release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HoldingProcess::HoldingProcess(const std::string& path, As as) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int flags = O_RDWR;
        if (as == As::Terminal) {
            setsid();  // the first terminal a session leader opens becomes its own
        } else {
            flags |= O_NOCTTY;
        }
        const int fd = ::open(path.c_str(), flags);
        const char ok = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    ::close(ready[1]);
    char ok = 'n';
    started_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
}

void HoldingProcess::End() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    started_ = false;
}

namespace {

// A child that holds up to `count` descriptors until it is killed; how
// many it got goes to `held`, 0 when none.
pid_t HoardingChild(std::size_t count, std::size_t& held) {
    held = 0;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        unsigned long nrOpen = 0;
        if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
            if (std::fscanf(f, "%lu", &nrOpen) != 1) {
                nrOpen = 0;
            }
            std::fclose(f);
        }
        rlimit wanted = limit;
        wanted.rlim_cur = wanted.rlim_max = std::max<rlim_t>(limit.rlim_max, std::min<rlim_t>(nrOpen, count + 16));
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {  // beyond the hard limit only with CAP_SYS_RESOURCE
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        std::uint64_t got = null >= 0 ? 1 : 0;
        while (null >= 0 && got < count && ::dup(null) >= 0) {
            ++got;
        }
        (void)!::write(ready[1], &got, sizeof got);
        pause();
        _exit(0);
    }
    ::close(ready[1]);
    std::uint64_t got = 0;
    if (pid > 0 && ::read(ready[0], &got, sizeof got) == sizeof got) {
        held = static_cast<std::size_t>(got);
    }
    ::close(ready[0]);
    return pid;
}

}  // namespace

DescriptorHoard::DescriptorHoard(std::size_t count) {
    while (held_ < count) {
        std::size_t got = 0;
        const pid_t pid = HoardingChild(count - held_, got);
        if (pid > 0) {
            pids_.push_back(pid);
        }
        if (got <= 1) {
            break;  // no more to be had
        }
        held_ += got;
    }
}

DescriptorHoard::~DescriptorHoard() {
    for (const pid_t pid : pids_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool PrivateMounts() {
    static const bool made = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

bool PrivateLockFolders() {
    static const bool made = [] {
        if (!PrivateMounts()) {
            return false;
        }
        for (const char* folder : {"/run/lock", "/var/lock"}) {
            struct stat there {};
            if (lstat(folder, &there) == 0 && S_ISDIR(there.st_mode) &&
                mount("quendal-test-locks", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
                return false;
            }
        }
        return true;
    }();
    return made;
}

std::string KernelConsoleDevice() {
    std::ifstream consoles("/proc/consoles");
    std::string line;
    while (std::getline(consoles, line)) {
        // "ttyS0                -W- (EC p a)    4:64"
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        unsigned major = 0, minor = 0;
        const auto blank = line.find_last_of(' ');
        struct stat node {};
        const std::string path = "/dev/" + name;
        if (blank != std::string::npos && std::sscanf(line.c_str() + blank + 1, "%u:%u", &major, &minor) == 2 &&
            stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == makedev(major, minor)) {
            return path;
        }
    }
    return {};
}

}  // namespace quendal::test
