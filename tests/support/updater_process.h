// Runs the built updater as a child process, the way a technician starts
// it: its standard input and output are pipes, its COM port is a
// pseudo-terminal, and it has no controlling terminal unless one is given.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quendal::test {

struct UpdaterOptions {
    std::vector<std::string> args;   // after the program's name
    std::string input;               // written to standard input, then closed
    std::string comPath;             // the device behind COM1..COM9
    int comNumber = 1;
    std::string terminalPath;        // controlling terminal; empty: none
};

struct UpdaterResult {
    int status = -1;     // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string output;  // standard output, byte for byte
};

class UpdaterProcess {
public:
    explicit UpdaterProcess(const UpdaterOptions& options);
    ~UpdaterProcess();
    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    // Waits for the end (killing the process after `timeoutSeconds`) and
    // collects everything it wrote.
    UpdaterResult Wait(int timeoutSeconds = 60);

    // Reads output until it ends with `tail`; false when `timeoutSeconds`
    // pass first or the output ends. What was read is kept for Wait.
    bool WaitForOutput(const std::string& tail, int timeoutSeconds = 60);
    // True while the process has not ended.
    bool Running();

private:
    enum class Chunk { Read, Ended, TimedOut };
    // Reads the next piece of output into output_.
    Chunk ReadChunk(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// The updater to run: QUENDAL_UPDATER from the environment, else the one
// built beside the tests.
std::string UpdaterPath();

// CP866 bytes of a UTF-8 text, with CR LF line ends: what the updater
// writes for it.
std::string Console(const std::string& utf8);

}  // namespace quendal::test
