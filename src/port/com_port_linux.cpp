// ComPort on Linux: a termios device opened non-blocking, waits done with
// poll() against deadlines on the monotonic clock.
#include "port/com_port.h"
#include "port/devices_linux.h"
#include "port/named_device_linux.h"
#include "protocol/fixed_values.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quendal {

// What Open changed on a port, kept so that Close, the end of the process
// and an ending signal (PutBackEveryOpenPort) can put it back. Everything
// the signal handler reads is set before the record is linked into the
// list of open ports.
struct HeldPort {
    int fd = -1;
    termios original{};           // the device's settings before Open, no echo
    bool settings_saved = false;
    serial_struct serial{};       // the driver's flags before Open
    bool serial_changed = false;  // low-latency mode was turned on here
    bool exclusive_set = false;   // TIOCEXCL is ours to clear
    char lock[PATH_MAX] = {};     // our lock file; empty: none
    volatile sig_atomic_t undone = 0;
    HeldPort* next = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

using linux_devices::LockReading;

constexpr const char* kLockTemplate = "/LTMP.XXXXXX";
constexpr mode_t kLockMode = 0644;

// The shortest wait between two looks at the output queue.
constexpr long kQueueLookNs = 1'000'000;

// A wait for the hardware that has passed its bound is woken this often
// until it notices.
constexpr long kDrainWakeNs = 20'000'000;

// Beyond the bytes' own time on the wire, for the adapter to start sending
// them (a USB frame or two).
constexpr long long kWireMarginNs = 20'000'000;

long long NanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool SpeedOf(unsigned baudRate, speed_t& speed) {
    switch (baudRate) {
        case 1200: speed = B1200; return true;
        case 2400: speed = B2400; return true;
        case 4800: speed = B4800; return true;
        case 9600: speed = B9600; return true;
        case 19200: speed = B19200; return true;
        case 38400: speed = B38400; return true;
        case 57600: speed = B57600; return true;
        case 115200: speed = B115200; return true;
        default: return false;
    }
}

// Raw 8N1, receiver on, modem control lines ignored, no flow control.
bool Configure(int fd, unsigned baudRate) {
    speed_t speed;
    termios tio{};
    if (!SpeedOf(baudRate, speed) || tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VSTART] = kXonChar;
    tio.c_cc[VSTOP] = kXoffChar;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    // tcsetattr succeeds when any one change took: read the settings back.
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetospeed(&now) == speed && cfgetispeed(&now) == speed &&
           (now.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 && (now.c_cflag & CREAD) &&
           (now.c_cflag & CLOCAL) && (now.c_iflag & (IXON | IXOFF)) == 0 &&
           (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// DTR and RTS off. A device without modem lines (a pseudo-terminal) has
// nothing to switch off.
bool ModemLinesOff(int fd) {
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
        return true;
    }
    int off = TIOCM_DTR | TIOCM_RTS;
    return ioctl(fd, TIOCMBIC, &off) == 0;
}

// --- Lock files --------------------------------------------------------------

enum class Lock {
    None,        // no lock file there
    Live,        // it names a live process, or may (it cannot be read)
    Removed,     // it named no live process, and is gone now
    StaleKept,   // it names no live process, but may not be removed here
};

// What the lock file at `lock` says. A stale one is removed, but only if it
// is still the very file that was read: another updater may have put its
// fresh lock in its place meanwhile.
Lock LookAtLock(const std::string& lock, long& pid, bool lookAgain = true) {
    const LockReading reading = linux_devices::ReadLock(lock);
    pid = reading.state == LockReading::Live ? reading.pid : 0;
    switch (reading.state) {
        case LockReading::Absent: return Lock::None;
        case LockReading::Unreadable:
        case LockReading::Live: return Lock::Live;
        case LockReading::Folder: return Lock::StaleKept;  // holds nothing, and is not ours to remove
        case LockReading::Stale: break;
    }
    struct stat now {};
    if (lstat(lock.c_str(), &now) != 0) {
        return Lock::None;
    }
    if (now.st_dev != reading.seen.st_dev || now.st_ino != reading.seen.st_ino) {
        return lookAgain ? LookAtLock(lock, pid, false) : Lock::Live;
    }
    return ::unlink(lock.c_str()) == 0 || errno == ENOENT ? Lock::Removed : Lock::StaleKept;
}

// False when a lock file names a live process (or cannot be read), whose
// id goes to `pid` (0: not known).
bool NoLiveLock(const std::vector<std::string>& names, const std::vector<std::string>& dirs, long& pid) {
    for (const std::string& dir : dirs) {
        for (const std::string& name : names) {
            if (LookAtLock(dir + "/" + name, pid) == Lock::Live) {
                return false;
            }
        }
    }
    return true;
}

// --- The device behind the name --------------------------------------------------

// The device that a port's name leads to, looked at without opening it.
struct Found {
    int folder = -1;  // the folder that holds it (O_PATH); -1: refused, the fault set
    std::string last;  // its name there
    struct stat node {};
};

// Walks the name and looks at what it leads to: only a character device of
// a tty driver, not the kernel's console, and one the user may open. Fills
// in the device's description as far as it was found.
Found LookAtDevice(const std::string& path, OpenResult& result) {
    Found found;
    linux_devices::WalkedName walked = linux_devices::WalkName(path);
    result.device.resolved = walked.resolved;
    switch (walked.end) {
        case linux_devices::WalkEnd::Reached: break;
        case linux_devices::WalkEnd::NoDevice: result.fault = OpenFault::NoDevice; return found;
        case linux_devices::WalkEnd::ForeignLink: result.fault = OpenFault::ForeignLink; return found;
        case linux_devices::WalkEnd::TooManyLinks: result.fault = OpenFault::NoDevice; return found;
    }
    const auto refuse = [&](OpenFault fault) {
        ::close(walked.folder);
        result.fault = fault;
        return found;
    };
    if (fstatat(walked.folder, walked.last.c_str(), &found.node, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(errno == ENOENT ? OpenFault::NoDevice : OpenFault::Failed);
    }
    if (!linux_devices::IsTerminalDevice(found.node)) {
        return refuse(OpenFault::NotSerial);
    }
    const dev_t device = found.node.st_rdev;
    result.device.major = major(device);
    result.device.minor = minor(device);
    result.device.driver = linux_devices::TtyDriverOf(device);
    const linux_devices::UsbIdentity usb = linux_devices::UsbIdentityOf(device);
    result.device.usbVendor = usb.vendor;
    result.device.usbProduct = usb.product;
    result.device.usbSerial = usb.serial;
    result.device.known = true;
    if (linux_devices::IsKernelConsole(device)) {
        return refuse(OpenFault::KernelConsole);
    }
    if (faccessat(walked.folder, walked.last.c_str(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        result.group = linux_devices::GroupThatMayOpen(found.node);
        return refuse(error == EACCES || error == EPERM || error == EROFS ? OpenFault::NoRight : OpenFault::Failed);
    }
    found.folder = walked.folder;
    found.last = walked.last;
    return found;
}

OpenFault FaultOfOpen(int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV: return OpenFault::NoDevice;
        case EACCES:
        case EPERM: return OpenFault::NoRight;
        case EBUSY: return OpenFault::Held;
        case ELOOP: return OpenFault::OtherDevice;  // a link put in the device's place
        default: return OpenFault::Failed;
    }
}

// True when nothing holds the terminal `device`: no process has it open
// or as its controlling terminal (as far as one pass over /proc shows, in
// its time budget: `cutShort` when it ran out), and no live lock file names
// it; otherwise the holder goes into `result`.
bool NoHolder(dev_t device, const std::vector<std::string>& lockNames, const std::vector<std::string>& lockDirs,
              OpenResult& result, bool& cutShort) {
    // A program that opened the device without any lock (a terminal
    // program, a forgotten cat) holds it all the same.
    const linux_devices::Holder holder = linux_devices::FindHolder(device);
    cutShort = holder.cutShort;
    long pid = 0;
    if (holder.pid != 0) {
        result.fault = OpenFault::Held;
        result.holderPid = holder.pid;
        result.holderName = holder.name;
        return false;
    }
    if (!NoLiveLock(lockNames, lockDirs, pid)) {
        result.fault = OpenFault::Held;
        result.holderPid = pid;
        result.holderName = pid > 0 ? linux_devices::ProgramOf(pid) : std::string();
        return false;
    }
    return true;
}

// A lock file of ours under a fresh name that nobody could have planted
// (created here, never a file that was there before); -1 when the
// directory does not take one.
int FreshLockFile(const std::string& dir, std::string& path) {
    std::string name = dir + kLockTemplate;
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    path = name;
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10ld\n", static_cast<long>(getpid()));
    const bool written = fchmod(fd, kLockMode) == 0 &&
                         ::write(fd, content, static_cast<std::size_t>(length)) == length;
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return -1;
    }
    return 0;
}

// Makes our own lock file in the first directory that takes it: written
// under a fresh name first, then linked to its real name, so nobody ever
// reads half a lock. Its path goes to `made`, which stays empty when no
// directory takes it, or when a stale lock stands in the way that may not
// be removed (the port is used all the same: a stale lock holds nothing).
// Fails only when another program's lock appeared meanwhile.
bool MakeLock(const std::string& name, const std::vector<std::string>& dirs, std::string& made) {
    made.clear();
    for (const std::string& dir : dirs) {
        std::string mine;
        if (FreshLockFile(dir, mine) != 0) {
            continue;
        }
        const std::string lock = dir + "/" + name;
        bool taken = false;
        bool linked = ::link(mine.c_str(), lock.c_str()) == 0;
        const bool inTheWay = !linked && errno == EEXIST;
        if (inTheWay) {
            long pid = 0;
            const Lock there = LookAtLock(lock, pid);
            taken = there == Lock::Live;
            if (there == Lock::Removed || there == Lock::None) {
                linked = ::link(mine.c_str(), lock.c_str()) == 0;
                taken = !linked && errno == EEXIST;
            }
        }
        ::unlink(mine.c_str());
        if (linked) {
            made = lock;
            return true;
        }
        if (taken) {
            return false;
        }
        if (inTheWay) {
            return true;  // a stale lock we may not remove: go on without ours
        }
    }
    return true;
}

// --- Low-latency mode ----------------------------------------------------------

// Asks the driver to hand on each received byte at once instead of
// collecting bytes for a while (USB adapters). True when the flag was
// turned on here, with the driver's flags before in `before`; drivers
// without the request (pseudo-terminals) or that refuse it are used as
// they are.
bool LowLatencyOn(int fd, serial_struct& before) {
    if (ioctl(fd, TIOCGSERIAL, &before) != 0 || (before.flags & ASYNC_LOW_LATENCY) != 0) {
        return false;
    }
    serial_struct on = before;
    on.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &on) == 0;
}

// --- Open ports, put back on every way out ---------------------------------------

// Every port open now. Changed only with the signals blocked, so that a
// handler always finds a whole list.
HeldPort* held_ports = nullptr;

// Holds every signal back while it lives, but the faults of a crash: a
// fault that is blocked ends the process at once, past the handler that
// would put the port back.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigfillset(&held);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
            sigdelset(&held, fault);
        }
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Puts back what Open changed, with async-signal-safe calls only: the
// device's settings, the driver's flags, our exclusive flag, our lock.
void PutBack(HeldPort& held) {
    if (held.undone) {
        return;
    }
    held.undone = 1;
    if (held.settings_saved) {
        tcsetattr(held.fd, TCSANOW, &held.original);
    }
    if (held.serial_changed) {
        ioctl(held.fd, TIOCSSERIAL, &held.serial);
    }
    if (held.exclusive_set) {
        ioctl(held.fd, TIOCNXCL);
    }
    if (held.lock[0] != '\0') {
        ::unlink(held.lock);
    }
}

// A port still open when the process ends through exit() is closed then,
// so that its lock file and the driver's flags do not outlive us.
// Never destroyed: it is still needed when exit() closes the ports.
std::vector<ComPort*>& PortsOpenAtExit() {
    static auto* ports = new std::vector<ComPort*>;
    return *ports;
}

void CloseOpenPorts() {
    std::vector<ComPort*>& ports = PortsOpenAtExit();
    while (!ports.empty()) {
        ports.back()->Close();  // Close forgets it
    }
}

void Remember(ComPort* port, HeldPort* held) {
    static const bool registered = std::atexit(CloseOpenPorts) == 0;
    (void)registered;
    PortsOpenAtExit().push_back(port);
    held->next = held_ports;
    held_ports = held;
}

void Forget(ComPort* port, HeldPort* held) {
    std::vector<ComPort*>& ports = PortsOpenAtExit();
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
    for (HeldPort** link = &held_ports; *link != nullptr; link = &(*link)->next) {
        if (*link == held) {
            *link = held->next;
            break;
        }
    }
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Round up, so that a wait never ends just short of its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The slave end of a pseudo-terminal: it hands what is written to its far
// end at once, and keeps no output queue.
bool IsPseudoTerminal(int fd) {
    struct stat node {};
    return fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) >= UNIX98_PTY_SLAVE_MAJOR &&
           major(node.st_rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// --- The bound of the last wait ---------------------------------------------------

// Once the driver's queue is empty, tcdrain() waits for what the hardware
// still holds (a UART's FIFO, an adapter's buffer). It has no time-out of
// its own, and a USB driver that asks its adapter (ftdi_sio, cp210x) waits
// as long as the adapter says it is still sending: one that stalls would
// keep it for ever. A timer aimed at this thread interrupts it once the
// bound has passed, and again every kDrainWakeNs until the wait has
// noticed. Made for the one wait at Close, and deleted after it.
extern "C" void OnPortDrainTimer(int) {}

int DrainTimerSignal() {
    static const int sig = [] {
        const int s = SIGRTMIN + 1;
        struct sigaction action {};
        action.sa_handler = OnPortDrainTimer;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);  // no SA_RESTART: the wait is interrupted
        return s;
    }();
    return sig;
}

// Waits until the hardware has sent what it holds, up to `boundMs`.
// Failed when no bound could be set: then nothing is waited for.
IoResult DrainHardware(int fd, unsigned boundMs) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = DrainTimerSignal();
    event._sigev_un._tid = gettid();  // sigev_notify_thread_id
    timer_t timer{};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        return IoResult::Failed;
    }
    itimerspec when{};
    when.it_value.tv_sec = boundMs / 1000;
    when.it_value.tv_nsec = static_cast<long>(boundMs % 1000) * 1'000'000;
    when.it_interval.tv_nsec = kDrainWakeNs;
    IoResult result = IoResult::Failed;
    if (timer_settime(timer, 0, &when, nullptr) == 0) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
        result = IoResult::Done;
        // A failure other than the interruption (a hang-up) comes after the
        // queue was seen empty: the bytes had left.
        while (tcdrain(fd) != 0 && errno == EINTR) {
            if (Clock::now() >= deadline) {
                result = IoResult::TimedOut;
                break;
            }
        }
    }
    timer_delete(timer);
    return result;
}

}  // namespace

ComPort::~ComPort() { Close(); }

// Output still queued is dropped, so that the end does not wait for the
// driver to send it.
void ComPort::PutBackEveryOpenPort() {
    const int savedErrno = errno;
    for (HeldPort* held = held_ports; held != nullptr; held = held->next) {
        tcflush(held->fd, TCOFLUSH);
        PutBack(*held);
    }
    errno = savedErrno;
}

int ComPort::OwnSignal() { return DrainTimerSignal(); }

bool ComPort::IsOpen() const { return fd_ >= 0; }

OpenResult ComPort::Open(const char* portName, unsigned baudRate, unsigned timeoutMs, OpenAs as) {
    OpenResult result;
    if (IsOpen()) {
        result.fault = OpenFault::AlreadyOpen;
        return result;
    }
    const std::string path = linux_devices::DevicePath(portName);
    result.device.name = path;
    const Found found = LookAtDevice(path, result);
    if (found.folder < 0) {
        return result;
    }
    if (as == OpenAs::SameDevice && !result.device.SameAs(opened_)) {
        ::close(found.folder);
        result.fault = OpenFault::OtherDevice;
        return result;
    }
    // Held by another program: refuse, as a busy COM port is refused. Lock
    // files and the holders of the device number are looked at before the
    // device is opened, as opening it already touches the modem lines of a
    // real port.
    const std::vector<std::string> lockNames = linux_devices::LockNames(path, result.device.resolved);
    const std::vector<std::string> lockDirs = linux_devices::LockDirectories();
    bool cutShort = false;
    const bool free = NoHolder(found.node.st_rdev, lockNames, lockDirs, result, cutShort);
    if (cutShort) {
        Trace(LineEvent::HoldersUnseen, nullptr, 0, 0, IoResult::Done);
    }
    if (!free) {
        ::close(found.folder);
        return result;
    }
    const SignalsHeld signalsHeld;
    // By its last part alone, in the folder that the walk reached: a link
    // put in its place meanwhile is not followed.
    const int fd = openat(found.folder, found.last.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    const int openError = errno;
    ::close(found.folder);
    if (fd < 0) {
        result.fault = FaultOfOpen(openError);
        return result;
    }
    // The descriptor must be the device looked at; anything else put under
    // the name meanwhile is closed untouched.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != found.node.st_rdev) {
        ::close(fd);
        result.fault = OpenFault::OtherDevice;
        return result;
    }
    // Root may open a port whose exclusive flag is set: the flag is read,
    // not just relied on.
    int exclusive = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)) {
        ::close(fd);
        result.fault = OpenFault::Held;
        return result;
    }
    // The driver raised DTR and RTS when the device opened: a loader may
    // reset on them, so they go down before anything else.
    if (!ModemLinesOff(fd)) {
        ::close(fd);
        result.fault = OpenFault::Settings;
        return result;
    }
    auto* record = new HeldPort;
    record->fd = fd;
    record->settings_saved = tcgetattr(fd, &record->original) == 0;
    // Put back all but the echo: the far end's bytes that arrive while the
    // device is still open (the loader's answer to the closing frame) must
    // not go back to it.
    record->original.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    fd_ = fd;
    baud_rate_ = baudRate;
    held_ = record;
    Remember(this, record);

    std::string lock;
    if (!record->settings_saved || !MakeLock(lockNames.front(), lockDirs, lock) ||
        lock.size() >= sizeof record->lock) {
        ::unlink(lock.c_str());
        Close();
        result.fault = record->settings_saved ? OpenFault::Held : OpenFault::Settings;
        return result;
    }
    std::copy(lock.begin(), lock.end(), record->lock);
    if (ioctl(fd, TIOCEXCL) != 0) {
        Close();
        result.fault = OpenFault::Failed;
        return result;
    }
    record->exclusive_set = true;
    // What the device received before it was ours (an answer that came
    // after the last program closed it, a byte of line noise) is not the
    // panel's: it goes, just before the line takes its settings. Nothing
    // the far end sends once it sees them is lost.
    if (tcflush(fd, TCIFLUSH) != 0 || !Configure(fd, baudRate) || !ModemLinesOff(fd) || !SetTimeouts(timeoutMs)) {
        Close();
        result.fault = OpenFault::Settings;
        return result;
    }
    record->serial_changed = LowLatencyOn(fd, record->serial);
    opened_ = result.device;
    result.fault = OpenFault::None;
    return result;
}

bool ComPort::SetTimeouts(unsigned timeoutMs) {
    timeout_ms_ = timeoutMs;
    return true;
}

bool ComPort::Purge() {
    // Only the receive side. What Write handed on is ours to send: flushing
    // output would throw away the page number written just before, and on
    // drivers that count handed-on bytes as unsent (pseudo-terminals among
    // them) even bytes that had left.
    const bool purged = IsOpen() && tcflush(fd_, TCIFLUSH) == 0;
    Trace(LineEvent::Purged, nullptr, 0, 0, purged ? IoResult::Done : IoResult::Failed);
    return purged;
}

IoResult ComPort::WriteBytes(const std::uint8_t* bytes, std::size_t count, std::size_t& done) {
    if (!IsOpen()) {
        return IoResult::Failed;
    }
    // The driver takes the bytes as fast as the line sends what it holds:
    // the bound counts those still queued from before, and these.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(OutputBoundMs(unsent_ + count, baud_rate_, timeout_ms_));
    while (done < count) {
        const ssize_t n = ::write(fd_, bytes + done, count - done);
        if (n > 0) {
            if (unsent_ == 0) {
                unsent_since_ns_ = NanosecondsNow();
            }
            done += static_cast<std::size_t>(n);
            unsent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The output queue is full: wait for room, up to the bound.
            pollfd p{fd_, POLLOUT, 0};
            const int ready = poll(&p, 1, MillisecondsUntil(deadline));
            if (ready < 0 && errno != EINTR) {
                return IoResult::Failed;
            }
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return IoResult::LineGone;
            }
            if (ready == 0 && Clock::now() >= deadline) {
                return IoResult::TimedOut;
            }
            continue;
        }
        return n < 0 && (errno == EIO || errno == ENXIO) ? IoResult::LineGone : IoResult::Failed;
    }
    // No wait for the line here: the next Write follows on the wire without
    // a gap, and the next Read (or Close) waits for the bytes to leave.
    return IoResult::Done;
}

// Waits until everything written has left the port, up to the bound for
// the bytes written since the last drain. tcdrain() alone has no time-out
// (a driver that stops sending, a virtual port whose far side stopped
// reading, keeps it waiting for ever), so the driver's output queue is
// looked at (TIOCOUTQ) until it is empty, each wait as long as the bytes
// still queued take on the wire. Then, for `Drained::Line`, tcdrain()
// waits for the last bytes the hardware holds, under a bound of its own
// (DrainHardware). With the queue empty that wait is the hardware's: a
// UART driver ends it within its FIFO's time; a USB driver that asks its
// adapter (ftdi_sio, cp210x) waits until the adapter reports its
// transmitter empty, which with flow control off comes within the time its
// buffer takes on the wire, and a request that fails counts as empty; the
// other drivers do not wait.
//
// A line that hangs up after the queue was seen empty has had the bytes:
// they left. A pseudo-terminal keeps no queue (what is written is at the
// far end at once), so there they left whenever the far end hung up.
IoResult ComPort::Drain(Drained until) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(OutputBoundMs(unsent_, baud_rate_, timeout_ms_));
    for (;;) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EIO && errno != ENXIO) {
                return IoResult::Failed;
            }
            if (!IsPseudoTerminal(fd_)) {
                return IoResult::LineGone;  // with bytes queued, or none seen yet
            }
            break;  // the far end had what was written
        }
        if (queued <= 0) {
            if (until == Drained::Line) {
                // The whole bound again for the hardware's part: a generous
                // one, as only a stalled adapter comes near it.
                if (const IoResult sent = DrainHardware(fd_, OutputBoundMs(unsent_, baud_rate_, timeout_ms_));
                    sent != IoResult::Done) {
                    return sent;
                }
                WaitForTheWire();
            }
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return IoResult::TimedOut;
        }
        // The queued bytes' time on the wire, but no longer than is left.
        // Some drivers count whole buffers, not bytes (cdc_acm: its write
        // requests times their size): no more of ours can be queued than
        // were written since the last drain.
        const std::size_t ours = std::min(static_cast<std::size_t>(queued), unsent_);
        const long long wireNs = static_cast<long long>(ours) * kBitsPerByte * 1'000'000'000LL / baud_rate_;
        const long long pauseNs = std::max<long long>(std::min<long long>(wireNs, left), kQueueLookNs);
        const timespec pause{static_cast<time_t>(pauseNs / 1'000'000'000), static_cast<long>(pauseNs % 1'000'000'000)};
        if (until == Drained::Queue) {
            // An answer that arrives meanwhile shows that the far end had
            // the bytes: what the driver still counts has left.
            pollfd answer{fd_, POLLIN, 0};
            if (ppoll(&answer, 1, &pause, nullptr) == 1 && (answer.revents & POLLIN) != 0) {
                break;
            }
        } else {
            nanosleep(&pause, nullptr);  // a signal only ends it early
        }
    }
    unsent_ = 0;
    return IoResult::Done;
}

// Some drivers end tcdrain() without asking the adapter (ch341, pl2303,
// cdc_acm): the adapter may still hold a buffer's worth of the bytes. They
// cannot all be on the wire before their own time on it has passed since
// the first was handed on, so until then the line keeps its settings (put
// back at once, they would send the rest at the earlier speed). Where the
// driver did wait, that time has passed already; a pseudo-terminal has no
// wire.
void ComPort::WaitForTheWire() const {
    if (IsPseudoTerminal(fd_)) {
        return;
    }
    const long long wireNs = static_cast<long long>(unsent_) * kBitsPerByte * 1'000'000'000LL / baud_rate_;
    const long long until = unsent_since_ns_ + wireNs + kWireMarginNs;
    for (long long now = NanosecondsNow(); now < until; now = NanosecondsNow()) {
        const long long pauseNs = until - now;
        const timespec pause{static_cast<time_t>(pauseNs / 1'000'000'000), static_cast<long>(pauseNs % 1'000'000'000)};
        nanosleep(&pause, nullptr);
    }
}

IoResult ComPort::ReadBytes(std::uint8_t* buffer, std::size_t count, std::size_t& got) {
    if (!IsOpen()) {
        return IoResult::Failed;
    }
    // The time-outs count from the moment our output has left the driver's
    // queue, as after a synchronous write. What the hardware still holds
    // then (a FIFO, an adapter's buffer) is on the wire within
    // milliseconds: no wait for the driver to confirm it, which a UART
    // driver does only on its next tick and some USB adapters only by a
    // request to the device.
    if (unsent_ > 0) {
        if (const IoResult drained = Drain(Drained::Queue); drained != IoResult::Done) {
            return drained;
        }
    }
    const auto interval = std::chrono::milliseconds(timeout_ms_);
    const Clock::time_point total = Clock::now() + interval * static_cast<long>(count) + interval;
    Clock::time_point last_byte{};
    while (got < count) {
        Clock::time_point deadline = total;
        if (got > 0 && last_byte + interval < deadline) {
            deadline = last_byte + interval;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, MillisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return IoResult::Failed;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return IoResult::TimedOut;
            }
            continue;
        }
        if (p.revents & POLLNVAL) {
            return IoResult::Failed;
        }
        if ((p.revents & POLLIN) == 0) {
            return IoResult::LineGone;  // hung up or in error, nothing left to read
        }
        const ssize_t n = ::read(fd_, buffer + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            last_byte = Clock::now();
        } else if (n == 0 || errno == EIO || errno == ENXIO) {
            return IoResult::LineGone;  // end of file, or the device went away
        } else if (errno != EINTR && errno != EAGAIN) {
            return IoResult::Failed;
        }
    }
    return IoResult::Done;
}

bool ComPort::Close() {
    if (!IsOpen()) {
        return true;
    }
    // The last frame must reach the line whole. Output that cannot leave
    // is dropped, or closing the device would wait for it.
    const bool sent = unsent_ == 0 || Drain(Drained::Line) == IoResult::Done;
    const SignalsHeld signalsHeld;
    if (!sent) {
        tcflush(fd_, TCOFLUSH);
    }
    PutBack(*held_);
    ::close(fd_);
    Forget(this, held_);
    delete held_;
    held_ = nullptr;
    fd_ = -1;
    unsent_ = 0;
    return sent;
}

}  // namespace quendal
