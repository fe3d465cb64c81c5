// The guest's agent in the driver tests, run by the guest's init once the
// drivers are up. It reads commands from the console, one a line, runs
// each in a child of its own (so that the two lines' cases run side by
// side), and reports on the console: each report is one line
// "@@ ID WORD KEY=VALUE...", written whole. The host decides what passed.
//
//   prepare ID DEVICE          leaves the port as another program might:
//                              19200 baud, 7E1, RTS/CTS, the terminal's
//                              usual modes, no low-latency flag
//   state ID DEVICE SYSFS      what the port carries now: the value of the
//                              driver's sysfs file, its lock file, the
//                              exclusive flag, the termios
//   hold ID DEVICE KIND        holds the port until "release ID": KIND is
//                              flock, excl (TIOCEXCL) or lockfile (a lock
//                              file naming the holder, a live process)
//   release ID
//   run ID DEVICE N IMAGE ACT  runs the updater on a terminal of its own,
//                              answers N to the port question and acts:
//                              ACT is wait, esc (Esc once the port is open),
//                              SIG@open or SIG@dots (signal SIG in the
//                              greeting wait or after a few pages)
//   panel ID DEVICE OPTION...  runs the simulated panel on DEVICE (the USB
//                              gadget's side of a line inside the guest)
//                              until it ends by itself or "stop ID"; reports
//                              its status, its output and a hash of the
//                              memory it ends with
//   usbmon ID DEVICE           watches the USB requests to DEVICE's adapter
//                              (usbmon) until "stop ID", then reports the
//                              class requests and the data sent out
//   watch ID CHIP              follows an emulated chip's record of the
//                              driver's requests (/run/chips/CHIP.record,
//                              made by guest-chip) until "stop ID", then
//                              reports what was added, one event a comma
//   stop ID
//   poke ID DEVICE             writes one byte (0x06) to DEVICE
//   replug ID                  unloads the USB gadget's module and loads it
//                              again: the adapter pulled out and put back
//   rebind ID CHIP             unbinds the emulated chip's gadget from its
//                              device controller and binds it again: the
//                              chip pulled out and put back
//   quit                       powers the guest off
//
// Texts the agent looks for in the updater's output are files in /texts,
// CP866 as the updater writes them, made by the host.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUpdater = "/bin/quendal-update";
constexpr const char* kPanel = "/bin/quendal-panel-sim";
constexpr const char* kGadgetModule = "g_serial";
constexpr const char* kGadgetFile = "/modules/g_serial.ko";
constexpr const char* kGadgetOptions = "use_acm=1 n_ports=1";
constexpr const char* kLockDirectory = "/run/lock";
constexpr const char* kChipRecords = "/run/chips";
constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
// How long an emulated chip stays pulled out.
constexpr auto kPulledFor = 1s;
// A run that has not ended by then is killed and reported so.
constexpr auto kRunBound = 150s;
// The pages accepted before a signal "in the middle of the transfer".
constexpr std::size_t kDotsBeforeSignal = 8;
constexpr int kPollMs = 50;
constexpr int kServePollMs = 200;

void Report(const std::string& line) {
    const std::string whole = line + "\n";
    std::size_t done = 0;
    while (done < whole.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    return std::vector<std::string>(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>());
}

// The lines that came on `fd` within `ms` (none after a time-out), each as
// its words; a line not yet ended waits in `pending`.
std::vector<std::vector<std::string>> ReadLines(int fd, int ms, std::string& pending) {
    std::vector<std::vector<std::string>> lines;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return lines;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        return lines;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines.push_back(Words(pending.substr(0, end)));
        pending.erase(0, end + 1);
    }
    return lines;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string LockPath(const std::string& device) {
    return std::string(kLockDirectory) + "/LCK.." + device.substr(device.rfind('/') + 1);
}

// --- prepare -----------------------------------------------------------------

void Prepare(const std::string& id, const std::string& device) {
    bool done = false;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // The kernel's defaults for a terminal, at other line settings.
        termios tio{};
        tio.c_iflag = ICRNL | IXON;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_cflag = CS7 | PARENB | CRTSCTS | CREAD | HUPCL | CLOCAL;
        tio.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
        const cc_t defaults[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0};
        std::copy(std::begin(defaults), std::end(defaults), tio.c_cc);
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        serial_struct serial{};
        done = ::tcsetattr(fd, TCSANOW, &tio) == 0 && ::ioctl(fd, TIOCGSERIAL, &serial) == 0;
        serial.flags &= ~ASYNC_LOW_LATENCY;
        done = done && ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
        ::close(fd);
    }
    Report("@@ " + id + (done ? " prepared" : " prepare-failed"));
}

// --- state -----------------------------------------------------------------

void State(const std::string& id, const std::string& device, const std::string& sysfs) {
    std::string excl = "?";
    std::string settings = "?";
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int exclusive = 0;
        if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0) {
            excl = exclusive ? "1" : "0";
        }
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            std::ostringstream s;
            s << std::hex << tio.c_iflag << ':' << tio.c_oflag << ':' << tio.c_cflag << ':' << tio.c_lflag << ':'
              << cfgetispeed(&tio) << ':' << cfgetospeed(&tio);
            for (const cc_t c : tio.c_cc) {
                s << ':' << unsigned{c};
            }
            settings = s.str();
        }
        ::close(fd);
    }
    struct stat there {};
    const std::string lock = LockPath(device);
    Report("@@ " + id + " state sysfs=" + Trimmed(ReadWhole(sysfs)) +
           " lock=" + (::lstat(lock.c_str(), &there) == 0 ? lock : "-") + " excl=" + excl + " termios=" + settings);
}

// --- hold ------------------------------------------------------------------

// Runs in the holder's own process; never returns.
[[noreturn]] void Hold(const std::string& id, const std::string& device, const std::string& kind) {
    bool held = false;
    if (kind == "lockfile") {
        const int fd = ::open(LockPath(device).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
            held = ::write(fd, text, static_cast<std::size_t>(n)) == n;
            ::close(fd);
        }
    } else {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            held = kind == "flock" ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                   : kind == "excl" && ::ioctl(fd, TIOCEXCL) == 0;
        }
    }
    Report("@@ " + id + (held ? " held" : " held-failed"));
    for (;;) {
        ::pause();
    }
}

// --- run -------------------------------------------------------------------

struct Texts {
    std::string open, complete, noLoader;
};

std::size_t TrailingDots(const std::string& out) {
    std::size_t n = 0;
    while (n < out.size() && out[out.size() - 1 - n] == '.') {
        ++n;
    }
    return n;
}

// The UART's count of bytes sent, for /dev/ttySn; empty for other devices.
std::string UartSent(const std::string& device) {
    const std::string prefix = "/dev/ttyS";
    if (device.rfind(prefix, 0) != 0) {
        return "";
    }
    std::istringstream lines(ReadWhole("/proc/tty/driver/serial"));
    const std::string index = device.substr(prefix.size()) + ":";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(index, 0) == 0) {
            const std::size_t at = line.find(" tx:");
            if (at != std::string::npos) {
                return line.substr(at + 4, line.find(' ', at + 4) - at - 4);
            }
        }
    }
    return "";
}

// Starts the updater on a new pseudo-terminal as its controlling terminal.
pid_t StartOnTerminal(const std::string& device, const std::string& number, const std::string& image, int& master) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return -1;
    }
    const std::string slave = ::ptsname(master);
    // The output as the updater writes it, and no echo of what is typed:
    // set before anything is typed.
    const int terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (terminal < 0 || ::tcgetattr(terminal, &tio) != 0) {
        return -1;
    }
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(terminal, TCSANOW, &tio);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0) {
            ::_exit(127);
        }
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2) {
            ::close(fd);
        }
        // The texts as the program writes them: the locale names CP866.
        ::setenv("LC_ALL", "ru_RU.CP866", 1);
        // COMn names /dev/ttyS(n-1) unless told otherwise.
        if (device != "/dev/ttyS" + std::to_string(std::stoi(number) - 1)) {
            ::setenv(("QUENDAL_COM" + number).c_str(), device.c_str(), 1);
        }
        ::execl(kUpdater, kUpdater, image.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(terminal);
    return pid;
}

void Run(const std::string& id, const std::string& device, const std::string& number, const std::string& image,
         const std::string& act, const Texts& texts) {
    int signal = 0;
    std::string when;
    if (const std::size_t at = act.find('@'); at != std::string::npos) {
        signal = std::stoi(act.substr(0, at));
        when = act.substr(at + 1);
    }
    int master = -1;
    const pid_t pid = StartOnTerminal(device, number, image, master);
    if (pid < 0) {
        Report("@@ " + id + " done status=start-failed");
        return;
    }
    const std::string answer = number + "\r";
    (void)!::write(master, answer.data(), answer.size());

    std::string out;
    std::string sentAtText;  // the UART's count when the final text showed
    bool opened = false, acted = false, keyTyped = false, hungUp = false;
    const auto deadline = Clock::now() + kRunBound;
    int status = 0;
    bool ended = false;
    while (!ended) {
        if (!hungUp) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) > 0) {
                char buffer[512];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) {
                    out.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    hungUp = true;  // EIO: the updater's side is closed
                }
            }
        } else {
            ::usleep(kPollMs * 1000);
        }
        if (!opened && out.find(texts.open) != std::string::npos) {
            opened = true;
            Report("@@ " + id + " open");
        }
        if (opened && !acted) {
            if (act == "esc") {
                (void)!::write(master, "\x1b", 1);
                acted = true;
            } else if (signal != 0 && (when == "open" || (when == "dots" && TrailingDots(out) >= kDotsBeforeSignal))) {
                ::kill(pid, signal);
                acted = true;
            }
        }
        // The final wait for a key: one key ends it.
        if (!keyTyped && (out.find(texts.complete) != std::string::npos || out.find(texts.noLoader) != std::string::npos)) {
            sentAtText = UartSent(device);
            (void)!::write(master, "k", 1);
            keyTyped = true;
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ended = true;
        } else if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            Report("@@ " + id + " done status=timeout out=" + Hex(out));
            ::close(master);
            return;
        }
    }
    // What the updater wrote last.
    for (;;) {
        char buffer[512];
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    const std::string how = WIFSIGNALED(status) ? "signal:" + std::to_string(WTERMSIG(status))
                                                : "exit:" + std::to_string(WEXITSTATUS(status));
    std::string sent;
    if (!sentAtText.empty()) {
        sent = " sent=" + sentAtText + "/" + UartSent(device);
    }
    Report("@@ " + id + " done status=" + how + sent + " out=" + Hex(out));
}

// --- panel, poke, replug ------------------------------------------------------

// FNV-1a, 64 bits: the host compares the memory by it.
std::string MemoryHash(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : bytes) {
        h = (h ^ c) * 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

volatile sig_atomic_t panel_stopped = 0;
extern "C" void OnStop(int) { panel_stopped = 1; }

// Runs in the panel's own process.
void Panel(const std::string& id, const std::vector<std::string>& words) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    const std::string memory = "/tmp/memory-" + id;
    std::vector<std::string> args = {kPanel, "--device", words[2], "--power-on-delay", "100", "--memory-in",
                                     "/images/zeros", "--memory-out", memory};
    args.insert(args.end(), words.begin() + 3, words.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        Report("@@ " + id + " panel self=0 status=start-failed");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(kPanel, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    int status = 0;
    bool byItself = false;
    const auto deadline = Clock::now() + kRunBound;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) {
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            byItself = true;
            break;
        }
        if (panel_stopped || Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    for (char buffer[512]; ;) {
        pollfd p{out[0], POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 0) > 0 ? ::read(out[0], buffer, sizeof buffer) : 0;
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string how = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
    struct stat there {};
    const std::string hash = ::stat(memory.c_str(), &there) == 0 ? MemoryHash(ReadWhole(memory)) : "-";
    ::unlink(memory.c_str());
    Report("@@ " + id + " panel self=" + (byItself ? "1" : "0") + " status=" + how + " memory=" + hash +
           " out=" + Hex(text));
}

// The bus and device numbers of the USB device behind a tty ("3 2").
std::string UsbAddress(const std::string& device) {
    const std::string name = device.substr(device.rfind('/') + 1);
    char* interface = ::realpath(("/sys/class/tty/" + name + "/device").c_str(), nullptr);
    if (interface == nullptr) {
        return "";
    }
    std::string usb = interface;
    ::free(interface);
    usb.erase(usb.rfind('/'));
    return Trimmed(ReadWhole(usb + "/busnum")) + " " + Trimmed(ReadWhole(usb + "/devnum"));
}

// Runs in the watcher's own process. Each event: "c" time:request:value:data
// for a class request to the interface (SET_LINE_CODING, SET_CONTROL_LINE_STATE),
// "b" time:length for data sent out; times in microseconds.
void Usbmon(const std::string& id, const std::string& device) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    std::istringstream address(UsbAddress(device));
    int bus = 0, number = 0;
    address >> bus >> number;
    const int fd = ::open(("/sys/kernel/debug/usb/usbmon/" + std::to_string(bus) + "u").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || bus == 0) {
        Report("@@ " + id + " usbmon-failed");
        return;
    }
    Report("@@ " + id + " watching");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%d:%03d:", bus, number);
    std::string pending, events;
    while (!panel_stopped) {
        for (const std::vector<std::string>& w : ReadLines(fd, kPollMs, pending)) {
            // tag time S Co:B:DDD:E s 21 REQ VALUE INDEX LENGTH LEN = DATA...
            if (w.size() < 5 || w[2] != "S" || w[3].find(wanted) == std::string::npos) {
                continue;
            }
            if (w[3].rfind("Co", 0) == 0 && w.size() >= 11 && w[4] == "s" && w[5] == "21") {
                std::string data;
                for (std::size_t i = 12; i < w.size(); ++i) {
                    data += w[i];
                }
                events += (events.empty() ? "" : ",") + ("c" + w[1] + ":" + w[6] + ":" + w[7] + ":" + data);
            } else if (w[3].rfind("Bo", 0) == 0 && w.size() >= 6) {
                events += (events.empty() ? "" : ",") + ("b" + w[1] + ":" + w[5]);
            }
        }
    }
    Report("@@ " + id + " usbmon events=" + events);
}

// Runs in the watcher's own process.
void Watch(const std::string& id, const std::string& chip) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, nullptr);
    const int fd = ::open((std::string(kChipRecords) + "/" + chip + ".record").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, 0, SEEK_END) < 0) {
        Report("@@ " + id + " watch-failed");
        return;
    }
    Report("@@ " + id + " watching");
    std::string added;
    for (bool last = false;;) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            added.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (last) {
            break;
        }
        // Stopped: what the chip wrote up to now is read once more.
        last = panel_stopped != 0;
        if (!last) {
            ::usleep(kPollMs * 1000);
        }
    }
    std::string events;
    for (std::size_t at = 0, end; (end = added.find('\n', at)) != std::string::npos; at = end + 1) {
        events += (events.empty() ? "" : ",") + added.substr(at, end - at);
    }
    Report("@@ " + id + " record events=" + events);
}

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

void Rebind(const std::string& id, const std::string& chip) {
    const std::string udcFile = std::string(kGadgets) + "/" + chip + "/UDC";
    const std::string udc = Trimmed(ReadWhole(udcFile));
    if (udc.empty() || !WriteText(udcFile, "\n")) {
        Report("@@ " + id + " rebind-failed step=unbind errno=" + std::to_string(errno));
        return;
    }
    std::this_thread::sleep_for(kPulledFor);
    const bool bound = WriteText(udcFile, udc);
    Report("@@ " + id + (bound ? " rebound" : " rebind-failed step=bind errno=" + std::to_string(errno)));
}

void Poke(const std::string& id, const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const unsigned char byte = 0x06;
    const bool poked = fd >= 0 && ::write(fd, &byte, 1) == 1;
    Report("@@ " + id + (poked ? " poked" : " poke-failed"));
    if (fd >= 0) {
        ::close(fd);  // may wait until the byte has left
    }
}

void Replug(const std::string& id) {
    bool done = ::syscall(SYS_delete_module, kGadgetModule, O_NONBLOCK) == 0;
    const int fd = ::open(kGadgetFile, O_RDONLY | O_CLOEXEC);
    done = ::syscall(SYS_finit_module, fd, kGadgetOptions, 0) == 0 && done;
    if (fd >= 0) {
        ::close(fd);
    }
    Report("@@ " + id + (done ? " replugged" : " replug-failed errno=" + std::to_string(errno)));
}

// --- serve -----------------------------------------------------------------

struct Holder {
    pid_t pid;
    std::string lock;  // the lock file to remove on release, if any
};

int Serve() {
    const Texts texts{ReadWhole("/texts/open"), ReadWhole("/texts/complete"), ReadWhole("/texts/no-loader")};
    std::map<std::string, Holder> holders;
    std::map<std::string, pid_t> panels;  // panels and watchers running, until stopped
    std::string pending;
    for (;;) {
        // Children that ended (runs, and orphans handed to us) are reaped;
        // holders only on release.
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done <= 0) {
                break;
            }
            for (auto it = holders.begin(); it != holders.end(); ++it) {
                if (it->second.pid == done) {
                    it->second.pid = -1;
                }
            }
            std::erase_if(panels, [done](const auto& panel) { return panel.second == done; });
        }
        for (const std::vector<std::string>& w : ReadLines(STDIN_FILENO, kServePollMs, pending)) {
            if (w.empty()) {
                continue;
            }
            const std::string& verb = w[0];
            if (verb == "quit") {
                ::sync();
                ::reboot(RB_POWER_OFF);
                return 1;
            }
            if (verb == "stop" && w.size() == 2) {
                const auto it = panels.find(w[1]);
                if (it != panels.end()) {
                    ::kill(it->second, SIGTERM);
                    panels.erase(it);
                }
                continue;
            }
            if (verb == "release" && w.size() == 2) {
                const auto it = holders.find(w[1]);
                if (it != holders.end()) {
                    if (it->second.pid > 0) {
                        ::kill(it->second.pid, SIGKILL);
                        ::waitpid(it->second.pid, nullptr, 0);
                    }
                    if (!it->second.lock.empty()) {
                        ::unlink(it->second.lock.c_str());
                    }
                    holders.erase(it);
                }
                Report("@@ " + w[1] + " released");
                continue;
            }
            const bool known = (verb == "prepare" && w.size() == 3) || (verb == "state" && w.size() == 4) ||
                               (verb == "hold" && w.size() == 4) ||
                               (verb == "run" && w.size() == 6) || (verb == "panel" && w.size() >= 3) ||
                               (verb == "poke" && w.size() == 3) || (verb == "replug" && w.size() == 2) ||
                               (verb == "usbmon" && w.size() == 3) || (verb == "watch" && w.size() == 3) ||
                               (verb == "rebind" && w.size() == 3);
            if (!known) {
                Report("@@ - unknown-command " + verb);
                continue;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (verb == "prepare") {
                    Prepare(w[1], w[2]);
                } else if (verb == "state") {
                    State(w[1], w[2], w[3]);
                } else if (verb == "hold") {
                    Hold(w[1], w[2], w[3]);
                } else if (verb == "panel") {
                    Panel(w[1], w);
                } else if (verb == "usbmon") {
                    Usbmon(w[1], w[2]);
                } else if (verb == "watch") {
                    Watch(w[1], w[2]);
                } else if (verb == "rebind") {
                    Rebind(w[1], w[2]);
                } else if (verb == "poke") {
                    Poke(w[1], w[2]);
                } else if (verb == "replug") {
                    Replug(w[1]);
                } else {
                    Run(w[1], w[2], w[3], w[4], w[5], texts);
                }
                ::_exit(0);
            }
            if ((verb == "panel" || verb == "usbmon" || verb == "watch") && pid > 0) {
                panels[w[1]] = pid;
            }
            if (verb == "hold" && pid > 0) {
                holders[w[1]] = Holder{pid, w[3] == "lockfile" ? LockPath(w[2]) : ""};
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return Serve();
    }
    std::fprintf(stderr, "usage: %s serve\n", argv[0]);
    return 2;
}
