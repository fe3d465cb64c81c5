// Runs the built updater as a child process, the way a technician starts
// it: its standard input and output are pipes, its COM port is a
// pseudo-terminal, and it has no controlling terminal unless one is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quendal::test {

struct UpdaterOptions {
    std::vector<std::string> args;   // after the program's name
    std::string input;               // written to standard input, then closed
    std::string comPath;             // the device behind COM1..COM9
    int comNumber = 1;
    std::string terminalPath;        // controlling terminal; empty: none
    bool outputToTerminal = false;   // standard output is that terminal, not a pipe
    bool outputClosed = false;       // standard output is closed
    // Environment variables set for the program, after the kit's codeset
    // (kTextsLocale); no value unsets one, an empty one sets it empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::vector<int> ignoredSignals;  // set to be ignored, as a parent can
    // Runs the program through this command (a shell, say), which gets the
    // program's path and arguments after its own.
    std::vector<std::string> launcher;
    bool readErrors = false;         // standard error read too (UpdaterResult::errors)
    std::string workingDirectory;    // empty: the test's
};

using UpdaterResult = ChildResult;

// The locale the kit names for the updater, LC_ALL, so that its texts come
// out as the table holds them, in CP866, wherever they go and whatever the
// tests' own locale. No such locale needs to be installed: the updater
// reads the codeset from the name. A test that wants another codeset sets
// LC_ALL itself (or unsets it, to let LC_CTYPE or LANG decide).
inline constexpr const char* kTextsLocale = "ru_RU.CP866";

// An image path that does not exist: after identification the program
// stops at the image, which keeps runs that need no transfer short.
inline constexpr const char* kNoImage = "/nonexistent/update.dat";

// COM1 chosen (`input` is the answer to the port question), `line` behind
// it, `image` the one argument.
UpdaterOptions OnCom1(const std::string& linePath, const std::string& image = kNoImage,
                      const std::string& input = "1\n");

// The updater as a child process.
class UpdaterProcess : public ChildProcess {
public:
    explicit UpdaterProcess(const UpdaterOptions& options);
};

// The updater to run: QUENDAL_UPDATER from the environment, else the one
// built beside the tests.
std::string UpdaterPath();

// The updater under test is the Windows build, run under Wine
// (QUENDAL_UPDATER_EXE is set, as scripts/test-windows.sh sets it).
bool WindowsUpdater();

// CP866 bytes of a UTF-8 text, with CR LF line ends: what the updater
// writes for it.
std::string Console(const std::string& utf8);

}  // namespace quendal::test
