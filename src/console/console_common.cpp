// Console output and the number reader: the same on every system.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/console_platform.h"
#include "console/cp866.h"
#include "console/ending.h"
#include "console/ending_text.h"
#include "console/log.h"

namespace quendal::console {
namespace {

constexpr std::size_t kBlockSize = 512;

struct Output {
    bool started = false;
    bool terminal = false;
    std::string pending;
};

// Built on first use and shared by all the output functions here, so text can be written before
// OpenStandardStreams has run.
Output& Out() {
    static Output out;
    return out;
}

void StartOutput() {
    Output& out = Out();
    if (!out.started) {
        out.started = true;
        out.terminal = platform::PrepareOutput();
    }
}

// CP866 text as standard output gets it.
std::string OutputBytes(std::string_view cp866) {
    StartOutput();
    return platform::OutputText(ConsoleBytes(cp866));
}

void WritePending() {
    Output& out = Out();
    if (!out.pending.empty()) {
        platform::WriteOut(out.pending.data(), out.pending.size());
        out.pending.clear();
    }
}

}  // namespace

void OpenStandardStreams() {
    platform::OpenClosedStandardDescriptors();
    StartOutput();
}

void Write(std::string_view cp866) {
    Output& out = Out();
    out.pending += OutputBytes(cp866);
    if (out.terminal) {
        WritePending();
        return;
    }
    while (out.pending.size() >= kBlockSize) {
        platform::WriteOut(out.pending.data(), kBlockSize);
        out.pending.erase(0, kBlockSize);
    }
}

// Made ready now, each piece as Write would write it, so that the handler
// only writes bytes.
void SayAtEndingSignal(const EndingText& cp866) { InterruptedLine().Prepare(cp866, OutputBytes); }

// Before every wait: the log's records too.
void Flush() {
    WritePending();
    WriteOutLog();
}

std::optional<int> ReadNumber() {
    // One character of push-back is enough, since ParseNumber returns at most the one that ended
    // the number. EOF is negative, which it takes as the end.
    return ParseNumber([] { return std::getchar(); }, [](int c) { std::ungetc(c, stdin); });
}

void Exit(int status) {
    // Pending text goes out while the console still has the program's settings; std::exit does not
    // write it out.
    Flush();
    platform::RestoreConsole();
    std::exit(status);
}

}  // namespace quendal::console
