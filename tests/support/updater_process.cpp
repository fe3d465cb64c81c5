#include "support/updater_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#ifndef QUENDAL_UPDATER_PATH
#define QUENDAL_UPDATER_PATH "quendal-update"
#endif

namespace quendal::test {

std::string UpdaterPath() {
    if (const char* path = std::getenv("QUENDAL_UPDATER"); path != nullptr && *path != '\0') {
        return path;
    }
    return QUENDAL_UPDATER_PATH;
}

UpdaterProcess::UpdaterProcess(const UpdaterOptions& options) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const std::string program = UpdaterPath();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    const std::string comVariable = "QUENDAL_COM" + std::to_string(options.comNumber);
    // An updater that finds its COM ports by another way (the Windows build
    // under Wine, through the registry) reaches the line through a fixed
    // link, which is pointed at this test's line.
    if (const char* link = std::getenv("QUENDAL_COM_LINK"); link != nullptr && *link != '\0' &&
        !options.comPath.empty()) {
        const std::string next = std::string(link) + ".next";
        ::unlink(next.c_str());
        if (::symlink(options.comPath.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), link) != 0) {
            throw std::runtime_error("cannot point the COM link at the line");
        }
    }

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        setsid();  // no controlling terminal...
        if (!options.terminalPath.empty()) {
            // ...unless one is given: the first terminal a session leader
            // opens becomes its controlling terminal.
            const int tty = ::open(options.terminalPath.c_str(), O_RDWR);
            if (tty < 0) {
                _exit(126);
            }
            ::close(tty);
        }
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (!options.comPath.empty()) {
            setenv(comVariable.c_str(), options.comPath.c_str(), 1);
        }
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    const char* data = options.input.data();
    std::size_t left = options.input.size();
    while (left > 0) {
        const ssize_t n = ::write(in[1], data, left);
        if (n <= 0) {
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(in[1]);
}

UpdaterProcess::~UpdaterProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

UpdaterProcess::Chunk UpdaterProcess::ReadChunk(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Chunk::TimedOut;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;  // EINTR, or the deadline: checked above
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Chunk::Ended;  // every writer has closed: the process ended
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return Chunk::Read;
    }
}

bool UpdaterProcess::WaitForOutput(const std::string& tail, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (output_.size() < tail.size() || output_.compare(output_.size() - tail.size(), tail.size(), tail) != 0) {
        if (ReadChunk(deadline) != Chunk::Read) {
            return false;
        }
    }
    return true;
}

bool UpdaterProcess::Running() {
    // Looks without reaping, so that Wait still gets the exit status.
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

UpdaterResult UpdaterProcess::Wait(int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    Chunk chunk = Chunk::Read;
    while (chunk == Chunk::Read) {
        chunk = ReadChunk(deadline);
    }
    if (chunk == Chunk::TimedOut) {
        kill(pid_, SIGKILL);
    }
    UpdaterResult result;
    result.output = std::move(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string Console(const std::string& utf8) {
    static const char32_t kUpper[128] = {
        0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
        0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
        0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
        0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
        0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xC0) {
            length = lead >= 0xE0 ? 3 : 2;
            c = lead & (length == 3 ? 0x0F : 0x1F);
            for (std::size_t k = 1; k < length; ++k) {
                c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            }
        }
        i += length;
        if (c == '\n') {
            out += "\r\n";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            std::size_t k = 0;
            while (k < 128 && kUpper[k] != c) {
                ++k;
            }
            if (k == 128) {
                throw std::runtime_error("not a CP866 letter");
            }
            out += static_cast<char>(0x80 + k);
        }
    }
    return out;
}

}  // namespace quendal::test
