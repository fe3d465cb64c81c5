// Console output and the number reader: the same on every system.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/console_platform.h"
#include "console/cp866.h"

namespace quendal::console {
namespace {

constexpr std::size_t kBlockSize = 512;

struct Output {
    bool started = false;
    bool terminal = false;
    bool utf8 = false;
    std::string pending;
};

Output& Out() {
    static Output out;
    return out;
}

void StartOutput() {
    Output& out = Out();
    if (!out.started) {
        out.started = true;
        out.terminal = platform::PrepareOutput();
        out.utf8 = out.terminal && platform::OutputWantsUtf8();
    }
}

void AppendUtf8(std::string& to, char32_t c) {
    if (c < 0x80) {
        to += static_cast<char>(c);
    } else if (c < 0x800) {
        to += static_cast<char>(0xC0 | (c >> 6));
        to += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        to += static_cast<char>(0xE0 | (c >> 12));
        to += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

void OpenStandardStreams() {
    platform::OpenClosedStandardDescriptors();
    StartOutput();
}

void Write(std::string_view cp866) {
    StartOutput();
    Output& out = Out();
    for (char ch : cp866) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            out.pending += "\r\n";
        } else if (byte >= 0x80 && out.utf8) {
            AppendUtf8(out.pending, kCp866Upper[byte - 0x80]);
        } else {
            out.pending += ch;
        }
    }
    if (out.terminal) {
        Flush();
        return;
    }
    while (out.pending.size() >= kBlockSize) {
        platform::WriteOut(out.pending.data(), kBlockSize);
        out.pending.erase(0, kBlockSize);
    }
}

void Flush() {
    Output& out = Out();
    if (!out.pending.empty()) {
        platform::WriteOut(out.pending.data(), out.pending.size());
        out.pending.clear();
    }
}

std::optional<int> ReadNumber() {
    return ParseNumber([] { return std::getchar(); }, [](int c) { std::ungetc(c, stdin); });
}

void Exit(int status) {
    Flush();
    platform::RestoreConsole();
    std::exit(status);
}

}  // namespace quendal::console
