// Console output and the number reader: the same on every system.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>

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
        out.terminal = platform::OutputIsTerminal();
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

void Start() { StartOutput(); }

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

void Print(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) {
        Write(std::string_view(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1)));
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

bool KeyWaitingWithin(int ms) {
    // Looked at in short steps, so that a key ends the wait soon after it
    // is pressed, on every console.
    constexpr auto kStep = std::chrono::milliseconds(20);
    if (!platform::KeyboardPresent()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!KeyWaiting()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    }
    return true;
}

void Exit(int status) {
    Flush();
    platform::RestoreKeyboard();
    std::exit(status);
}

}  // namespace quendal::console
