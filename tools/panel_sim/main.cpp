// quendal-panel-sim: the panel's loader on a pseudo-terminal (or a serial
// device), for trying the updater without a panel. See --help.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/tool_input.h"
#include "console/cp866.h"
#include "panel_sim/command_line.h"
#include "panel_sim/simulated_panel.h"
#include "quendal/version.h"

namespace {

using quendal::sim::SimCommandLine;

// The symlink made by --link, removed on every way out. A fixed buffer, so
// that the signal handler can use it.
char g_link[4096];

// Emptying g_link makes a second call do nothing: main calls this right after the session, and the
// exit handler calls it again.
void RemoveLink() {
    if (g_link[0] != '\0') {
        ::unlink(g_link);
        g_link[0] = '\0';
    }
}

// Uses only calls that are allowed in a signal handler. Death by signal runs no exit handlers, so
// the link is removed here. The signal is blocked until the handler returns; then the raised one
// takes its default action, and the parent sees the process ended by that signal.
extern "C" void OnSignal(int sig) {
    if (g_link[0] != '\0') {
        ::unlink(g_link);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Exit statuses besides the session's own 0 and 1.
constexpr int kBadUsage = 2;
constexpr int kSystemFailure = 3;  // a line, link or file the system refused

// Every message carries what came from outside (an argument, a path, a
// value): shown with its control characters as escapes, as the updater
// shows names from outside.
int Fail(const std::string& message, int status) {
    std::cerr << "quendal-panel-sim: " << quendal::VisibleUtf8(message) << '\n';
    return status;
}

// Must be called before anything else can change errno, which is why the callers build their
// message first and close the descriptor after.
std::string Errno() { return std::strerror(errno); }

// Makes `link` point at `target`, replacing a symlink already there but
// nothing else.
bool MakeLink(const std::string& link, const std::string& target, std::string& error) {
    struct stat st {};
    // lstat looks at the link itself, so a symlink left behind by an earlier run is found even
    // when its target is gone.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + " exists and is not a symlink";
            return false;
        }
        ::unlink(link.c_str());
    }
    // The terminating null must fit in g_link too: a path of 4095 characters passes, one of 4096
    // is refused.
    if (link.size() >= sizeof g_link) {
        error = "the path " + link + " is too long";
        return false;
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        error = "cannot make the symlink " + link + ": " + Errno();
        return false;
    }
    // Recorded only once the symlink exists, so a failed attempt leaves RemoveLink and OnSignal
    // nothing to delete.
    std::memcpy(g_link, link.c_str(), link.size() + 1);
    return true;
}

// A serial device as the loader's line (quendal::sim::SetLoaderLine).
int OpenDevice(const std::string& path, std::string& error) {
    // Without O_NOCTTY the device could become the controlling terminal, and its hang-up would
    // then signal this process.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + Errno();
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        error = path + " is not a serial device: " + Errno();
        ::close(fd);
        return -1;
    }
    quendal::sim::SetLoaderLine(tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = "cannot configure " + path + ": " + Errno();
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

int OpenPseudoTerminal(std::string& slave, std::string& error) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        error = "cannot create a pseudo-terminal: " + Errno();
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const char* name = ::ptsname(fd);
    if (name == nullptr) {
        error = "cannot name the pseudo-terminal: " + Errno();
        ::close(fd);
        return -1;
    }
    // ptsname returns a buffer that a later call may overwrite, so the name is copied.
    slave = name;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    SimCommandLine cl;
    if (const auto error = quendal::sim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), cl)) {
        return Fail(*error, kBadUsage);
    }
    if (cl.help) {
        std::cout << quendal::sim::UsageText();
        return 0;
    }
    if (cl.version) {
        std::cout << "quendal-panel-sim " << quendal::kVersion << '\n';
        return 0;
    }
    std::string error;
    if (!cl.memoryIn.empty()) {
        // Read before the line and link exist, so a bad file ends the run with nothing to undo.
        cl.panel.memory = quendal::sim::ReadMemoryFile(cl.memoryIn, error);
        if (!error.empty()) {
            return Fail(error, kSystemFailure);
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Installed before the link is made, so a signal arriving later finds the handler ready; until
    // then g_link is empty and nothing is unlinked.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }

    int fd = -1;
    std::string linePath;
    if (!cl.device.empty()) {
        fd = OpenDevice(cl.device, error);
        linePath = cl.device;
        cl.panel.pseudoTerminalLine = false;
    } else {
        fd = OpenPseudoTerminal(linePath, error);
        // The link is made only for a pseudo-terminal. Its failure is turned into fd = -1, so the
        // one check below reports either error.
        if (fd >= 0 && !cl.link.empty() && !MakeLink(cl.link, linePath, error)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        return Fail(error, kSystemFailure);
    }
    std::atexit(RemoveLink);
    // The first line names the line, at once: a script waits for it.
    std::cout << linePath << std::endl;

    // Run leaves the descriptor to its caller, even after a scripted unplug has moved it to
    // /dev/null, so it is closed here.
    const quendal::sim::PanelReport report = quendal::sim::SimulatedPanel(cl.panel).Run(fd);
    ::close(fd);
    RemoveLink();

    quendal::tools::FileError failure;
    // A failed write still prints the summary, but status 3 then replaces the session's own 0 or
    // 1.
    if (!cl.memoryOut.empty() && !quendal::tools::WriteFile(cl.memoryOut, report.memory, &failure)) {
        std::cout << quendal::sim::Summary(report) << std::flush;
        return Fail("cannot write " + cl.memoryOut + ": " + failure.reason, kSystemFailure);
    }
    std::cout << quendal::sim::Summary(report) << std::flush;
    return report.complete ? 0 : 1;
}
