// The low-latency request to the serial driver, seen from in front of it: a
// pseudo-terminal has no such setting, so ioctl() is wrapped here, in this
// test program only, to record the requests ComPort makes and to stand in
// for drivers that have it. Every other request goes to the real ioctl.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/ending.h"
#include "port/com_port.h"
#include "support/pty.h"

namespace {

enum class Driver {
    Pseudo,      // the real pseudo-terminal: no TIOCGSERIAL
    Supports,    // takes the flag
    Refuses,     // reports its flags, refuses to change them
    Faults,      // crashes at the change (a fault while Open holds signals back)
};

// A driver that never ends a wait for output by itself: only a signal
// interrupts it.
bool drain_stalls = false;

Driver driver = Driver::Pseudo;
// The flags a standing-in driver holds; shared with a child process, so
// that what a child put back before it died is seen here.
int& driver_flags = *static_cast<int*>(
    mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
std::vector<unsigned long> requests;  // TIOCGSERIAL and TIOCSSERIAL seen

using IoctlFunction = int (*)(int, unsigned long, ...);

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
        requests.push_back(request);
        if (driver == Driver::Faults && request == TIOCSSERIAL) {
            void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char*>(page) = 1;
        }
        if (driver != Driver::Pseudo) {
            auto* serial = static_cast<serial_struct*>(argument);
            if (request == TIOCGSERIAL) {
                *serial = serial_struct{};
                serial->flags = driver_flags;
                return 0;
            }
            if (driver == Driver::Refuses) {
                errno = EPERM;
                return -1;
            }
            driver_flags = serial->flags;
            return 0;
        }
    }
    static const auto real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}

extern "C" int tcdrain(int fd) {
    if (drain_stalls) {
        pause();
        errno = EINTR;
        return -1;
    }
    using DrainFunction = int (*)(int);
    static const auto real = reinterpret_cast<DrainFunction>(dlsym(RTLD_NEXT, "tcdrain"));
    return real(fd);
}

namespace quendal {
namespace {

constexpr int kOtherFlag = ASYNC_SKIP_TEST;  // a flag of the driver's own

TEST(LowLatency, AskedForAtOpenAndPutBackAtClose) {
    struct Case {
        const char* what;
        Driver driver;
        int before;        // the driver's flags before Open
        int whileOpen;     // ...while the port is open
    } const cases[] = {
        {"pseudo-terminal: not supported", Driver::Pseudo, 0, 0},
        {"driver that takes it", Driver::Supports, kOtherFlag, kOtherFlag | ASYNC_LOW_LATENCY},
        {"driver that refuses it", Driver::Refuses, kOtherFlag, kOtherFlag},
        {"already on", Driver::Supports, kOtherFlag | ASYNC_LOW_LATENCY, kOtherFlag | ASYNC_LOW_LATENCY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::PseudoTerminal line;
        driver = c.driver;
        driver_flags = c.before;
        requests.clear();
        ComPort port;
        ASSERT_TRUE(port.Open(line.SlavePath().c_str(), 9600, 200));
        EXPECT_FALSE(requests.empty()) << "low-latency mode was not asked for";
        EXPECT_EQ(driver_flags, c.whileOpen);
        // The port works whatever the driver said.
        const std::uint8_t byte = 0x5A;
        EXPECT_EQ(port.Write(&byte, 1), IoResult::Done);
        EXPECT_EQ(line.Receive(1, std::chrono::seconds(1)), std::vector<std::uint8_t>{0x5A});
        port.Close();
        EXPECT_EQ(driver_flags, c.before) << "the driver's flags were not put back";
    }
    driver = Driver::Pseudo;
}

// A process that ends by a signal with the port open gives the driver its
// flags back first.
TEST(LowLatency, PutBackWhenASignalEndsTheProcess) {
    test::PseudoTerminal line;
    driver = Driver::Supports;
    driver_flags = kOtherFlag;
    const pid_t child = fork();
    if (child == 0) {
        console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());  // as the updater does
        ComPort* leaked = new ComPort;
        if (!leaked->Open(line.SlavePath().c_str(), 9600, 200) || driver_flags != (kOtherFlag | ASYNC_LOW_LATENCY)) {
            _exit(3);
        }
        raise(SIGTERM);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not open the port with low latency, status " << status;
    EXPECT_EQ(driver_flags, kOtherFlag) << "the driver's flags were not put back";
    driver = Driver::Pseudo;
}

// The lock file ComPort makes for the device at `path`.
std::string LockFileOf(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string name = real != nullptr ? std::string(real).substr(5) : path;  // after "/dev/"
    std::free(real);
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return "/run/lock/LCK.." + name;
}

// The child's status once it ended, or killed once `seconds` passed.
int WaitBounded(pid_t child, int seconds) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// Open holds signals back while it changes the list of open ports; a
// fault then is never held back with them: the handler puts the port back
// (the lock file goes, the exclusive flag with it) and the process ends by
// the fault.
TEST(LowLatency, AFaultWhileOpenHoldsSignalsBackReachesTheHandler) {
    test::PseudoTerminal line;
    const std::string lock = LockFileOf(line.SlavePath());
    if (access("/run/lock", W_OK) != 0) {
        GTEST_SKIP() << "/run/lock is not writable here";
    }
    const pid_t child = fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());
        driver = Driver::Faults;
        ComPort* leaked = new ComPort;
        leaked->Open(line.SlavePath().c_str(), 9600, 200);
        _exit(4);
    }
    const int status = WaitBounded(child, 30);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file was left behind";
    std::remove(lock.c_str());
    ComPort port;
    EXPECT_TRUE(port.Open(line.SlavePath().c_str(), 9600, 200)) << "the exclusive flag was left set";
}

// A parent that blocked every signal: what it blocked stays blocked (a
// SIGTERM waits), but for what the program's own bounds need and the
// faults. A drain that never ends by itself still ends at its bound, and a
// crash still puts the port back.
TEST(LowLatency, AnInheritedMaskKeepsTheDrainsBoundAndTheFaults) {
    test::PseudoTerminal line;
    const std::string lock = LockFileOf(line.SlavePath());
    const pid_t child = fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        console::CatchEndingSignals(ComPort::PutBackEveryOpenPort, ComPort::OwnSignal());
        ComPort* leaked = new ComPort;
        if (!leaked->Open(line.SlavePath().c_str(), 9600, 200)) {
            _exit(3);
        }
        const std::uint8_t byte = 0x55;
        drain_stalls = true;
        if (leaked->Write(&byte, 1) != IoResult::Done || leaked->Close()) {
            _exit(5);  // the drain was not cut short at its bound
        }
        drain_stalls = false;
        if (!leaked->Open(line.SlavePath().c_str(), 9600, 200)) {
            _exit(3);
        }
        raise(SIGTERM);  // held back, as the parent wished
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
        _exit(4);
    }
    const int status = WaitBounded(child, 30);
    ASSERT_NE(status, -1) << "the drain had no bound";
    ASSERT_TRUE(WIFSIGNALED(status)) << "3: no port, 5: the drain not bounded; status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file was left behind";
    std::remove(lock.c_str());
}

}  // namespace
}  // namespace quendal
