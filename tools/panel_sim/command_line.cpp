/*
 * Turns the arguments into settings, loads the panel's starting memory and words the report at the
 * end. ParseCommandLine splits each argument into a name and perhaps a value, looks the name up in
 * the table of switches and then in the table of options with values, and lets the entry found
 * write into the caller's SimCommandLine. The entries reach their fields through the small parsers
 * and the Set helpers, which report a bad value by their result; ParseCommandLine makes the
 * message. Nothing is kept between calls, so the caller's structure is the only state shared.
 */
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

// Cuts the text at its commas, one item a turn, and a single bad item voids the whole list.
// "6,1,0x15" is read as "6", then "1", then "0x15", and gives 6, 1, 21.
std::optional<std::vector<std::uint8_t>> ParseAnswers(std::string_view text) {
    std::vector<std::uint8_t> answers;
    for (;;) {
        const std::size_t comma = text.find(',');
        // When no comma is left, `comma` is npos and substr takes the whole rest, so the last item
        // needs no case of its own.
        const auto value = ParseNumber(text.substr(0, comma), 255);
        if (!value) {
            return std::nullopt;
        }
        answers.push_back(static_cast<std::uint8_t>(*value));
        if (comma == std::string_view::npos) {
            return answers;
        }
        // A comma at the very end leaves an empty text, and the loop still goes round once more to
        // parse that empty item.
        text.remove_prefix(comma + 1);
    }
}

// For "15-3-17" the dashes are at 2 and 4, so the parts are "15", "3" and "17". The third part is
// all that follows the second dash: a further dash goes to ParseDigits along with it.
bool ParseDate(std::string_view text, PanelOptions& o) {
    const std::size_t a = text.find('-');
    // Without a first dash `b` becomes npos as well, so the one test below covers a missing first
    // or second dash.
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
    // Stored only once all three parts have parsed, so that a date with one bad part changes none
    // of the fields.
    o.dateFirst = static_cast<std::uint8_t>(*first);
    o.dateSecond = static_cast<std::uint8_t>(*second);
    o.dateThird = static_cast<std::uint8_t>(*third);
    return true;
}

bool ParseVersion(std::string_view text, PanelOptions& o) {
    // The qualifier is needed: the bare name would find this function instead of the one in tools.
    const auto version = tools::ParseVersion(text);
    if (!version) {
        return false;
    }
    o.versionMajor = version->first;
    o.versionMinor = version->second;
    return true;
}

// from_chars takes no leading space or plus sign and ignores the locale. It stops at the first
// character that does not fit, hence the comparison of `end`: "0.5x" and "0,5" are both refused.
std::optional<double> ParseRate(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range test is written as a negation so that NaN, which from_chars can read and which
    // fails every comparison, is refused too.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

// Each Set takes a valid value into its field and leaves the field as it
// was otherwise.

// A path: anything but empty.
bool SetPath(std::string_view value, std::string& path) {
    // An empty path has to be refused, since an empty string in SimCommandLine stands for an
    // option not given.
    if (value.empty()) {
        return false;
    }
    path = value;
    return true;
}

// A whole number from `min` to `max`.
template <class Field>
bool SetNumber(std::string_view value, unsigned long long max, Field& field, unsigned long long min = 0) {
    const auto v = ParseNumber(value, max);
    if (!v || *v < min) {
        return false;
    }
    field = static_cast<Field>(*v);
    return true;
}

// What a parser made of the value, when it is valid.
template <class Value, class Field>
bool SetParsed(const std::optional<Value>& parsed, Field& field) {
    if (parsed) {
        field = *parsed;
    }
    return parsed.has_value();
}

// A number of frames.
bool SetFrames(std::string_view value, std::optional<unsigned>& field) {
    unsigned frames = 0;
    if (!SetNumber(value, std::numeric_limits<unsigned>::max(), frames)) {
        return false;
    }
    field = frames;
    return true;
}

// An option without a value, and the field it sets.
struct Switch {
    std::string_view name;
    // Gives the field by reference, for ParseCommandLine to set. It is a plain function pointer,
    // so the lambdas in the table cannot capture anything.
    bool& (*field)(SimCommandLine& into);
};

constexpr Switch kSwitches[] = {
    {"--help", [](SimCommandLine& c) -> bool& { return c.help; }},
    {"-h", [](SimCommandLine& c) -> bool& { return c.help; }},
    {"--version", [](SimCommandLine& c) -> bool& { return c.version; }},
    {"--no-loader", [](SimCommandLine& c) -> bool& { return c.panel.noLoader; }},
};

// An option with a value: what a valid value is, for the message, and how
// it is taken (false when it is not valid).
struct ValueOption {
    std::string_view name;
    // Shown in brackets at the end of the "invalid value" message.
    const char* what;
    bool (*set)(std::string_view value, SimCommandLine& into);
};

// The limits stand twice in an entry, in words for the message and as numbers in the lambda.
// Nothing ties the two together, so change both, and the usage text where it names them.
constexpr ValueOption kValueOptions[] = {
    {"--link", "a path", [](std::string_view v, SimCommandLine& c) { return SetPath(v, c.link); }},
    {"--device", "a path", [](std::string_view v, SimCommandLine& c) { return SetPath(v, c.device); }},
    {"--memory-in", "a path", [](std::string_view v, SimCommandLine& c) { return SetPath(v, c.memoryIn); }},
    {"--memory-out", "a path", [](std::string_view v, SimCommandLine& c) { return SetPath(v, c.memoryOut); }},
    {"--power-on-delay", "milliseconds, 0 to 3600000",
     [](std::string_view v, SimCommandLine& c) { return SetNumber(v, 3600000, c.panel.powerOnDelayMs); }},
    {"--serial", "0 to 65535",
     [](std::string_view v, SimCommandLine& c) { return SetNumber(v, 65535, c.panel.serial); }},
    {"--date", "D-M-Y, each 0 to 255", [](std::string_view v, SimCommandLine& c) { return ParseDate(v, c.panel); }},
    {"--software-version", "X.YY, X hexadecimal 0 to FF, YY decimal 0 to 255",
     [](std::string_view v, SimCommandLine& c) { return ParseVersion(v, c.panel); }},
    {"--answers", "comma-separated bytes, decimal or 0x hexadecimal, each 0 to 255",
     [](std::string_view v, SimCommandLine& c) { return SetParsed(ParseAnswers(v), c.panel.answers); }},
    {"--corrupt", "a share of frames from 0 to 1",
     [](std::string_view v, SimCommandLine& c) { return SetParsed(ParseRate(v), c.panel.corruptRate); }},
    {"--seed", "0 to 4294967295",
     [](std::string_view v, SimCommandLine& c) {
         return SetNumber(v, std::numeric_limits<std::uint32_t>::max(), c.panel.seed);
     }},
    {"--silent-after", "a number of frames",
     [](std::string_view v, SimCommandLine& c) { return SetFrames(v, c.panel.silentAfter); }},
    {"--unplug-after", "a number of frames",
     [](std::string_view v, SimCommandLine& c) { return SetFrames(v, c.panel.unplugAfter); }},
    {"--pace", "a baud rate, 1 to 4000000",
     [](std::string_view v, SimCommandLine& c) { return SetNumber(v, 4000000, c.panel.paceBaud, 1); }},
};

// Taking the array by reference lets one function serve both tables and keeps their lengths known.
// Names must match in full, so a shortened "--dev" is not found. The pointer returned is into the
// table itself; nullptr means no such name.
template <class Option, std::size_t N>
const Option* Find(const Option (&options)[N], std::string_view name) {
    const auto found =
        std::find_if(std::begin(options), std::end(options), [&](const Option& o) { return o.name == name; });
    return found == std::end(options) ? nullptr : found;
}

// "--name=value" as the name and the value; any other argument is a name.
std::pair<std::string, std::optional<std::string>> SplitInlineValue(const std::string& argument) {
    // The first "=" divides, so "--link=a=b" names the path "a=b". "--link=" has a value, an empty
    // one, which is not the same as having none. A single dash is not split: "-h=1" is looked up
    // whole and is unknown.
    if (const std::size_t eq = argument.find('='); argument.rfind("--", 0) == 0 && eq != std::string::npos) {
        return {argument.substr(0, eq), argument.substr(eq + 1)};
    }
    return {argument, std::nullopt};
}

}  // namespace

// Options take effect as they are met: a repeated one replaces the earlier value, and after an
// error `into` keeps what came before it.
std::optional<std::string> ParseCommandLine(const std::vector<std::string>& args, SimCommandLine& into) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto [name, inlineValue] = SplitInlineValue(args[i]);
        if (const Switch* option = Find(kSwitches, name)) {
            if (inlineValue) {
                return name + " takes no value";
            }
            option->field(into) = true;
            continue;
        }
        const ValueOption* option = Find(kValueOptions, name);
        if (option == nullptr) {
            return name.rfind("-", 0) == 0 ? "unknown option " + name + " (try --help)"
                                           : "unexpected argument '" + name + "' (try --help)";
        }
        // This must come before the `++i` below, which would otherwise step past the end of the
        // arguments.
        if (!inlineValue && i + 1 == args.size()) {
            return "missing value for " + name;
        }
        // The next argument is taken as the value whatever it looks like: in "--link --device" the
        // path is "--device".
        const std::string value = inlineValue ? *inlineValue : args[++i];
        if (!option->set(value, into)) {
            return "invalid value for " + name + ": '" + value + "' (" + option->what + ")";
        }
    }
    // Checked after the loop, so that the order of the two options does not matter.
    if (!into.link.empty() && !into.device.empty()) {
        return std::string("--link and --device cannot be used together");
    }
    return std::nullopt;
}

// This text is written by hand, not made from the tables: a new option, a changed limit or a
// changed default (in brackets) has to be entered here too.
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
           "                         delay, counted from the start; the session ends\n"
           "                         after the closing frame, or 1 s after page 247)\n"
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

// A good result has exactly kMemorySize bytes, so an empty vector can only mean failure. An empty
// file is no failure: it gives a memory wholly erased. `error` is left alone on success.
std::vector<std::uint8_t> ReadMemoryFile(const std::string& path, std::string& error) {
    tools::FileError failure;
    std::optional<tools::Bytes> memory = tools::ReadFile(path, &failure);
    if (!memory) {
        error = (failure.opened ? "cannot read " : "cannot open ") + path + ": " + failure.reason;
        return {};
    }
    // Without this check the resize below would quietly cut the end off a file that is too long.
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
            // Only a line closed from the other end needs the closing frame looked at. Silence is
            // reported by LoaderSession only after an answered closing frame, so that case can say
            // so outright.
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
    // These are the lowest and the highest page written, not a promise about those between: pages
    // 3 and 7 alone show as "3-7". The count before them includes rewrites, so it can exceed the
    // span.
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
    // A session that took no measurable time gets a rate of 0 rather than a division by zero. 5136
    // bytes in 4 s give 1284 bytes/s.
    const double rate = report.elapsedSeconds > 0 ? static_cast<double>(report.bytesReceived) / report.elapsedSeconds : 0.0;
    std::snprintf(line, sizeof line, "Elapsed: %.2f s, %zu bytes received, %.0f bytes/s effective\n",
                  report.elapsedSeconds, report.bytesReceived, rate);
    s << line;
    return s.str();
}

}  // namespace quendal::sim
