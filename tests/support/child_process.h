// A program run as a child process: its standard input fed from a string
// and closed, its standard output (and, when asked, its standard error)
// read through pipes, in a session of its own, with a controlling terminal
// only when one is given. The updater, the simulated panel and the
// benchmark's updater runs are all started this way.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quendal::test {

struct ChildOptions {
    std::vector<std::string> argv;   // the program first
    std::string input;               // written to standard input, then closed
    // Set in the child, in this order; no value unsets the variable, an
    // empty one sets it empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string terminalPath;        // controlling terminal; empty: none
    bool outputToTerminal = false;   // standard output is that terminal, not a pipe
    bool outputClosed = false;       // standard output is closed
    std::vector<int> ignoredSignals;  // set to be ignored, as a parent can
    bool readErrors = false;         // standard error through a pipe too
    std::string workingDirectory;    // empty: the parent's
};

struct ChildResult {
    int status = -1;     // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string output;  // standard output, byte for byte
    std::string errors;  // standard error, when it was read
    rusage usage{};      // the child's resource usage, from wait4
    std::chrono::steady_clock::time_point endedAt{};  // when it was reaped
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Reads output until it ends with `tail`; false when `timeoutSeconds`
    // pass first or the output ends. What was read is kept for Wait.
    bool WaitForOutput(const std::string& tail, int timeoutSeconds = 60);
    // The first line of standard output, without its end; empty when none
    // comes within `timeoutSeconds`. The line stays in the output.
    std::string FirstLine(int timeoutSeconds = 30);
    // True while the process has not ended.
    bool Running();
    // Sends a signal to the process, and to what it started.
    void Signal(int sig);
    // Closes the reading end of standard output: the program's next write
    // meets a pipe that nobody reads.
    void CloseOutput();

    // Waits for the end (killing the process after `timeoutSeconds`) and
    // collects everything it wrote.
    ChildResult Wait(int timeoutSeconds = 60);

private:
    enum class Chunk { Read, Ended, TimedOut };
    // Reads the next piece of standard output (and error) into the result.
    Chunk ReadChunk(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    ChildResult result_;
};

}  // namespace quendal::test
