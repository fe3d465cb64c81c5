#include "support/updater_process.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#ifndef QUENDAL_UPDATER_PATH
// Fallback for a build that defines no path; QUENDAL_UPDATER still takes precedence at run time.
#define QUENDAL_UPDATER_PATH "quendal-update"
#endif

namespace quendal::test {

UpdaterOptions OnCom1(const std::string& linePath, const std::string& image, const std::string& input) {
    UpdaterOptions o;
    o.args = {image};
    o.input = input;
    o.comPath = linePath;
    return o;
}

std::string UpdaterPath() {
    if (const char* path = std::getenv("QUENDAL_UPDATER"); path != nullptr && *path != '\0') {
        return path;
    }
    return QUENDAL_UPDATER_PATH;
}

bool WindowsUpdater() {
    const char* exe = std::getenv("QUENDAL_UPDATER_EXE");
    return exe != nullptr && *exe != '\0';
}

namespace {

ChildOptions ChildOptionsFor(const UpdaterOptions& options) {
    ChildOptions child;
    child.argv = options.launcher;
    child.argv.push_back(UpdaterPath());
    child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
    child.input = options.input;
    child.terminalPath = options.terminalPath;
    child.outputToTerminal = options.outputToTerminal;
    child.outputClosed = options.outputClosed;
    // The Windows build writes CP866 whatever the locale; Wine's own use of
    // the locale is left as the tests' machine has it.
    if (!WindowsUpdater()) {
        child.environment.emplace_back("LC_ALL", kTextsLocale);
    }
    child.environment.insert(child.environment.end(), options.environment.begin(), options.environment.end());
    child.ignoredSignals = options.ignoredSignals;
    child.readErrors = options.readErrors;
    child.workingDirectory = options.workingDirectory;
    if (!options.comPath.empty()) {
        child.environment.emplace_back("QUENDAL_COM" + std::to_string(options.comNumber), options.comPath);
    }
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
    return child;
}

}  // namespace

UpdaterProcess::UpdaterProcess(const UpdaterOptions& options) : ChildProcess(ChildOptionsFor(options)) {}

// Decodes UTF-8, then takes a letter's place in the table as its byte above 0x80. For "Д", bytes
// D0 94, the bits join to 0x0414, which is entry 4, giving 0x84. The input must be well-formed
// UTF-8 with at most three bytes to a character, as the sequences are not checked.
std::string Console(const std::string& utf8) {
    // Zero marks a byte without a letter here. It cannot match by accident, because values below
    // 0x80 never reach the search.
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
                // The expected texts are constants converted before main, so an unknown character
                // in one of them stops the test program before any test runs.
                throw std::runtime_error("not a CP866 letter");
            }
            out += static_cast<char>(0x80 + k);
        }
    }
    return out;
}

}  // namespace quendal::test
