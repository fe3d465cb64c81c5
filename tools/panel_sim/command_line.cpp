#include "panel_sim/command_line.h"

#include "common/tool_input.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

namespace quendal::sim {
namespace {

using tools::ParseDigits;
using tools::ParseNumber;

std::optional<std::vector<std::uint8_t>> ParseAnswers(std::string_view text) {
    std::vector<std::uint8_t> answers;
    for (;;) {
        const std::size_t comma = text.find(',');
        const auto value = ParseNumber(text.substr(0, comma), 255);
        if (!value) {
            return std::nullopt;
        }
        answers.push_back(static_cast<std::uint8_t>(*value));
        if (comma == std::string_view::npos) {
            return answers;
        }
        text.remove_prefix(comma + 1);
    }
}

bool ParseDate(std::string_view text, PanelOptions& o) {
    const std::size_t a = text.find('-');
    const std::size_t b = a == std::string_view::npos ? a : text.find('-', a + 1);
    if (b == std::string_view::npos) {
        return false;
    }
    const auto first = ParseDigits(text.substr(0, a), 10, 3, 255);
    const auto second = ParseDigits(text.substr(a + 1, b - a - 1), 10, 3, 255);
    const auto third = ParseDigits(text.substr(b + 1), 10, 3, 255);
    if (!first || !second || !third) {
        return false;
    }
    o.dateFirst = static_cast<std::uint8_t>(*first);
    o.dateSecond = static_cast<std::uint8_t>(*second);
    o.dateThird = static_cast<std::uint8_t>(*third);
    return true;
}

bool ParseVersion(std::string_view text, PanelOptions& o) {
    const auto version = tools::ParseVersion(text);
    if (!version) {
        return false;
    }
    o.versionMajor = version->first;
    o.versionMinor = version->second;
    return true;
}

std::optional<double> ParseRate(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view kValueOptions[] = {
    "--link",   "--device",  "--memory-in", "--memory-out",   "--power-on-delay", "--serial", "--date",
    "--software-version", "--answers", "--corrupt",  "--seed", "--silent-after", "--unplug-after", "--pace",
};

}  // namespace

std::optional<std::string> ParseCommandLine(const std::vector<std::string>& args, SimCommandLine& into) {
    PanelOptions& o = into.panel;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--help" || name == "-h" || name == "--version" || name == "--no-loader") {
            if (inlineValue) {
                return name + " takes no value";
            }
            (name == "--no-loader" ? o.noLoader : name == "--version" ? into.version : into.help) = true;
            continue;
        }
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) == std::end(kValueOptions)) {
            if (name.rfind("-", 0) == 0) {
                return "unknown option " + name + " (try --help)";
            }
            return "unexpected argument '" + name + "' (try --help)";
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return "missing value for " + name;
        }
        const auto bad = [&](const char* what) { return "invalid value for " + name + ": '" + value + "' (" + what + ")"; };

        if (name == "--link") {
            if (value.empty()) return bad("a path");
            into.link = value;
        } else if (name == "--device") {
            if (value.empty()) return bad("a path");
            into.device = value;
        } else if (name == "--memory-in") {
            if (value.empty()) return bad("a path");
            into.memoryIn = value;
        } else if (name == "--memory-out") {
            if (value.empty()) return bad("a path");
            into.memoryOut = value;
        } else if (name == "--power-on-delay") {
            const auto v = ParseNumber(value, 3600000);
            if (!v) return bad("milliseconds, 0 to 3600000");
            o.powerOnDelayMs = static_cast<unsigned>(*v);
        } else if (name == "--serial") {
            const auto v = ParseNumber(value, 65535);
            if (!v) return bad("0 to 65535");
            o.serial = static_cast<std::uint16_t>(*v);
        } else if (name == "--date") {
            if (!ParseDate(value, o)) return bad("D-M-Y, each 0 to 255");
        } else if (name == "--software-version") {
            if (!ParseVersion(value, o)) return bad("X.YY, X hexadecimal 0 to FF, YY decimal 0 to 255");
        } else if (name == "--answers") {
            const auto v = ParseAnswers(value);
            if (!v) return bad("comma-separated bytes, decimal or 0x hexadecimal, each 0 to 255");
            o.answers = *v;
        } else if (name == "--corrupt") {
            const auto v = ParseRate(value);
            if (!v) return bad("a share of frames from 0 to 1");
            o.corruptRate = *v;
        } else if (name == "--seed") {
            const auto v = ParseNumber(value, std::numeric_limits<std::uint32_t>::max());
            if (!v) return bad("0 to 4294967295");
            o.seed = static_cast<std::uint32_t>(*v);
        } else if (name == "--silent-after" || name == "--unplug-after") {
            const auto v = ParseNumber(value, std::numeric_limits<unsigned>::max());
            if (!v) return bad("a number of frames");
            (name == "--silent-after" ? o.silentAfter : o.unplugAfter) = static_cast<unsigned>(*v);
        } else if (name == "--pace") {
            const auto v = ParseNumber(value, 4000000);
            if (!v || *v == 0) return bad("a baud rate, 1 to 4000000");
            o.paceBaud = static_cast<unsigned>(*v);
        }
    }
    if (!into.link.empty() && !into.device.empty()) {
        return std::string("--link and --device cannot be used together");
    }
    return std::nullopt;
}

std::string UsageText() {
    return "Usage: quendal-panel-sim [OPTION]...\n"
           "Plays the panel's loader on a serial line: greets after power-on, answers\n"
           "the information request and takes pages into a memory of 248 pages.\n"
           "\n"
           "By default a pseudo-terminal is created and its device path printed on the\n"
           "first line; the panel powers on once the updater has opened it at 9600 baud.\n"
           "\n"
           "  --link PATH            also make PATH a symlink to the pseudo-terminal\n"
           "  --device PATH          use this serial device instead (powers on after the\n"
           "                         delay, counted from the start)\n"
           "  --power-on-delay MS    delay before the greeting (300)\n"
           "  --serial N             serial number (12345)\n"
           "  --date D-M-Y           release date (15-3-17)\n"
           "  --software-version X.YY\n"
           "                         the panel's software version, X hexadecimal (2.07)\n"
           "  --memory-in FILE       initial memory, up to 248*256 bytes; the rest is 0xFF\n"
           "  --memory-out FILE      write the memory here at the end\n"
           "  --answers LIST         answers by frame index, e.g. 6,1,6,0x15\n"
           "  --corrupt RATE         flip one bit in this share (0 to 1) of the frames\n"
           "  --seed N               seed for --corrupt (1)\n"
           "  --silent-after N       answer no frame after the first N\n"
           "  --unplug-after N       close the line when the frame after the first N comes\n"
           "  --no-loader            greet without a loader (byte 6 = 0) and stop\n"
           "  --pace BAUD            take as long per byte as a line at BAUD would\n"
           "  --help                 show this text\n"
           "  --version              show the version of this program\n"
           "\n"
           "Exit status: 0 when the update is complete (every page written, and the\n"
           "closing frame taken or not due), 1 when it is not, 2 on bad usage, 3 when\n"
           "the line, the link or a memory file cannot be opened, made or written (the\n"
           "message says why).\n";
}

std::vector<std::uint8_t> ReadMemoryFile(const std::string& path, std::string& error) {
    tools::FileError failure;
    std::optional<tools::Bytes> memory = tools::ReadFile(path, &failure);
    if (!memory) {
        error = (failure.opened ? "cannot read " : "cannot open ") + path + ": " + failure.reason;
        return {};
    }
    if (memory->size() > kMemorySize) {
        error = path + " holds " + std::to_string(memory->size()) + " bytes; the memory has only " +
                std::to_string(kMemorySize);
        return {};
    }
    memory->resize(kMemorySize, kErasedByte);
    return std::move(*memory);
}

std::string Summary(const PanelReport& report) {
    std::ostringstream s;
    s << "Session ended: ";
    switch (report.end) {
        case SessionEnd::LineClosed:
            switch (report.closingFrame) {
                case ClosingFrame::Came:
                    s << "closing frame received, the updater closed the line";
                    break;
                case ClosingFrame::CameDamaged:
                    s << "closing frame received damaged, the updater closed the line";
                    break;
                case ClosingFrame::NotDue:
                    s << "page " << kLastPage
                      << " written last (no closing frame after it), the updater closed the line";
                    break;
                case ClosingFrame::None:
                    s << "the line closed";
                    break;
            }
            break;
        case SessionEnd::Silence:
            s << "closing frame received";
            break;
        case SessionEnd::Unplugged:
            s << "line unplugged as scripted";
            break;
        case SessionEnd::NoLoader:
            s << "greeted without a loader";
            break;
    }
    s << '\n';
    s << "Update complete: " << (report.complete ? "yes" : "no") << '\n';
    s << "Pages written: " << report.pagesWritten;
    if (report.firstPage && report.lastPage) {
        s << " (pages " << *report.firstPage << '-' << *report.lastPage << ')';
    }
    s << '\n';
    s << "Frames received: " << report.frames.size() << ", repeats: " << report.repeats
      << ", bad checks: " << report.badChecks;
    if (report.badPageNumbers > 0) {
        s << ", page numbers out of range: " << report.badPageNumbers;
    }
    s << '\n';
    char line[128];
    const double rate = report.elapsedSeconds > 0 ? static_cast<double>(report.bytesReceived) / report.elapsedSeconds : 0.0;
    std::snprintf(line, sizeof line, "Elapsed: %.2f s, %zu bytes received, %.0f bytes/s effective\n",
                  report.elapsedSeconds, report.bytesReceived, rate);
    s << line;
    return s.str();
}

}  // namespace quendal::sim
