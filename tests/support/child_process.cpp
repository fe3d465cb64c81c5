/*
 * Forks a child, sets up its session, streams and environment, and replaces it with the program,
 * while the parent keeps the reading ends of the pipes. The constructor writes the whole input
 * before it returns. WaitForOutput, FirstLine and Wait then draw through ReadChunk, which appends
 * to one shared result, so text read by one is there for the next. A descriptor of -1 marks a
 * stream as closed, and a pid of -1 a child already reaped. Wait comes last: it reaps the child
 * and hands the result over.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quendal::test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe may take only part of the text, so the loop goes on from where the last write stopped. An
// error other than EINTR drops the rest; the close that follows gives the child its end of input.
void WriteAllAndClose(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe MakePipe() {
    int ends[2];
    // Close-on-exec keeps these ends out of the program. Otherwise it would hold the writing end
    // of its own input and never see that input end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    return {ends[0], ends[1]};
}

// A session of its own, with no controlling terminal unless one is given:
// the first terminal a session leader opens becomes its controlling
// terminal.
void StartSession(const ChildOptions& options) {
    // Makes the child the leader of a new process group with its own pid as number, which Signal
    // relies on.
    setsid();
    if (options.terminalPath.empty()) {
        return;
    }
    const int tty = ::open(options.terminalPath.c_str(), O_RDWR);
    if (tty < 0) {
        _exit(126);
    }
    if (options.outputToTerminal) {
        dup2(tty, STDOUT_FILENO);
    }
    ::close(tty);
}

// Standard input from `in`; standard output to `out` unless it goes to the
// terminal or is closed; standard error to `err` when it is read.
void ConnectStandardStreams(const ChildOptions& options, int in, int out, int err) {
    dup2(in, STDIN_FILENO);
    // Closing wins over outputToTerminal: StartSession may already have put the terminal here.
    if (options.outputClosed) {
        ::close(STDOUT_FILENO);
    } else if (!options.outputToTerminal) {
        dup2(out, STDOUT_FILENO);
    }
    if (options.readErrors) {
        dup2(err, STDERR_FILENO);
    }
}

void SetEnvironment(const ChildOptions& options) {
    for (const auto& [name, value] : options.environment) {
        if (!value) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value->c_str(), 1);
        }
    }
    // An ignored signal stays ignored across execv, while a handler would be reset.
    for (const int sig : options.ignoredSignals) {
        signal(sig, SIG_IGN);
    }
}

// The child's side of the fork: set up as asked, then the program.
[[noreturn]] void RunProgram(const ChildOptions& options, char* const* args, int in, int out, int err) {
    // The default timer slack, whatever the parent chose for itself.
    prctl(PR_SET_TIMERSLACK, 0UL);
    // The session comes first, since the streams step leaves standard output as it was set there.
    // The folder changes last: a relative terminalPath is resolved from the parent's folder, a
    // relative program path from the new one.
    StartSession(options);
    ConnectStandardStreams(options, in, out, err);
    SetEnvironment(options);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
        _exit(126);
    }
    // No search through PATH: args[0] has to be a path. A failure shows as exit status 127, a
    // failed terminal or folder as 126.
    execv(args[0], args);
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
    const Pipe in = MakePipe();
    const Pipe out = MakePipe();
    const Pipe err = options.readErrors ? MakePipe() : Pipe{};
    // execv wants writable strings, hence the copy; args points into it, so argv must not change
    // afterwards.
    std::vector<std::string> argv = options.argv;
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        RunProgram(options, args.data(), in.read, out.write, err.write);
    }
    ::close(in.read);
    ::close(out.write);
    // With the parent's copy of the writing end closed, a read of zero bytes can tell that the
    // child's side is done.
    out_ = out.read;
    if (options.readErrors) {
        ::close(err.write);
        err_ = err.read;
    }
    WriteAllAndClose(in.write, options.input);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        Signal(SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void ChildProcess::Signal(int sig) {
    if (pid_ > 0) {
        // Its process group: whatever it started too.
        if (kill(-pid_, sig) != 0) {
            // Just after the fork the child may not have called setsid yet, so no such group
            // exists and the process alone gets the signal.
            kill(pid_, sig);
        }
    }
}

void ChildProcess::CloseOutput() {
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

// Read tells the caller to look again, even after an interrupted read that added nothing. Ended
// means standard output has ended, though errors may still be open; text on standard error alone
// does not end the call.
ChildProcess::Chunk ChildProcess::ReadChunk(Clock::time_point deadline) {
    for (;;) {
        if (out_ < 0 && err_ < 0) {
            return Chunk::Ended;
        }
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Chunk::TimedOut;
        }
        // poll skips a negative descriptor, so a closed stream needs no case of its own.
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) {
            continue;  // EINTR, or the deadline: checked above
        }
        for (int k = 0; k < 2; ++k) {
            if (p[k].fd < 0 || p[k].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(p[k].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                return Chunk::Read;
            }
            int& fd = k == 0 ? out_ : err_;
            if (n <= 0) {
                // Every writer has closed: the process ended.
                ::close(fd);
                fd = -1;
                if (k == 0) {
                    return Chunk::Ended;
                }
                continue;
            }
            (k == 0 ? result_.output : result_.errors).append(buffer, static_cast<std::size_t>(n));
            if (k == 0) {
                // Errors that were ready as well are not lost: the next poll reports them again.
                return Chunk::Read;
            }
        }
    }
}

bool ChildProcess::WaitForOutput(const std::string& tail, int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    const std::string& output = result_.output;
    // Tests all output so far, so a tail split over two reads still matches, but one already
    // followed by more text does not.
    while (!output.ends_with(tail)) {
        if (ReadChunk(deadline) != Chunk::Read) {
            return false;
        }
    }
    return true;
}

std::string ChildProcess::FirstLine(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (result_.output.find('\n') == std::string::npos) {
        if (ReadChunk(deadline) != Chunk::Read) {
            return "";
        }
    }
    return result_.output.substr(0, result_.output.find('\n'));
}

bool ChildProcess::Running() {
    // Looks without reaping, so that Wait still gets the exit status.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid left at 0 tells that
    // case.
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

ChildResult ChildProcess::Wait(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    Chunk chunk = Chunk::Read;
    // Both pipes are emptied before waiting for the end, since a child blocked on a full pipe
    // would never end.
    while (chunk != Chunk::TimedOut && (out_ >= 0 || err_ >= 0)) {
        chunk = ReadChunk(deadline);
    }
    // A process whose output is not read here ends by itself, or by the
    // same deadline: its process descriptor turns readable when it ends.
    if (chunk != Chunk::TimedOut && Running()) {
        // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (process < 0) {
            throw std::runtime_error("pidfd_open failed");
        }
        for (;;) {
            pollfd p{process, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A negative timeout would make poll wait forever; 0 looks once.
            const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                chunk = Chunk::TimedOut;
            }
            break;
        }
        ::close(process);
    }
    if (chunk == Chunk::TimedOut) {
        // Without the kill, wait4 below would block for as long as the child runs.
        Signal(SIGKILL);
    }
    int status = 0;
    while (wait4(pid_, &status, 0, &result_.usage) < 0 && errno == EINTR) {
    }
    result_.endedAt = Clock::now();
    // The system may reuse the number once reaped; -1 keeps Signal and the destructor from hitting
    // a stranger.
    pid_ = -1;
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    ChildResult result = std::move(result_);
    result_ = ChildResult{};
    return result;
}

}  // namespace quendal::test
