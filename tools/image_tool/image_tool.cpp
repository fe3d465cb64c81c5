/*
 * Reads or builds a page image for the updater and reports in text from a table of messages.
 * RunImageTool takes the first argument as a command and passes the rest to Info or Make. Info has
 * the file read under the updater's bound, loads it into one Examined record, and prints its lines
 * and verdict from that record. Make gathers its options into a MakeOptions, checks them together,
 * builds the whole image in memory and only then writes it. Results go to `out`; usage errors, and
 * in Make file errors too, go to `err`. The return value is the tool's result code: kLoadable,
 * kRefused or kBadUsage.
 */
#include "image_tool/image_tool.h"

#include "common/tool_input.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>

#include "console/command_line.h"
#include "console/console.h"
#include "console/cp866.h"
#include "image/update_image.h"
#include "image_tool/texts.h"
#include "quendal/version.h"

namespace quendal::image_tool {
namespace {

using tools::Bytes;

// Bounds --pages alone, and so the random data held in memory; an image made from --data is as
// long as that file plus its padding.
constexpr unsigned kMaxPagesToMake = 4096;

// The program's name as the system starts it.
const char* ProgramName() {
    return console::SystemCommandForm() == console::CommandForm::Windows ? "quendal-image.exe" : "quendal-image";
}

// `text` with each "{}" taking the next of `values`.
std::string Fill(std::string_view text, std::initializer_list<std::string> values) {
    std::string filled;
    // Values are matched to placeholders by position: "{} of {}" with "3" and "8" gives "3 of 8".
    // Placeholders left over when the values run out are copied as they stand, and surplus values
    // are dropped.
    auto value = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{}") == 0 && value != values.end()) {
            // An inserted value is not scanned again, so a path that itself contains "{}" cannot
            // take the next value. The extra step below skips the closing brace.
            filled += *value++;
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}

// Prints the message and hands back the code, so a caller can refuse its arguments with a single
// return.
int Usage(std::ostream& err, const std::string& message) {
    err << Fill(texts::kUsageError, {ProgramName(), message, ProgramName()});
    return kBadUsage;
}

// The system's reason for an errno value, in Russian.
std::string Reason(int error) {
    using std::errc;
    // Rows are compared in order and the first match wins, so two conditions that share a number
    // on some system do no harm here, where a switch would not compile.
    static const std::pair<errc, const char*> kReasons[] = {
        {errc::no_such_file_or_directory, texts::kNoSuchFile},
        {errc::permission_denied, texts::kNoAccess},
        {errc::operation_not_permitted, texts::kNotPermitted},
        {errc::is_a_directory, texts::kIsDirectory},
        {errc::not_a_directory, texts::kNotDirectory},
        {errc::file_exists, texts::kExists},
        {errc::no_space_on_device, texts::kNoSpace},
        {errc::read_only_file_system, texts::kReadOnly},
        {errc::io_error, texts::kInputOutput},
        {errc::filename_too_long, texts::kNameTooLong},
        {errc::too_many_symbolic_link_levels, texts::kTooManyLinks},
        {errc::too_many_files_open, texts::kTooManyFiles},
        {errc::too_many_files_open_in_system, texts::kTooManyFiles},
        {errc::file_too_large, texts::kTooLarge},
        {errc::device_or_resource_busy, texts::kBusy},
        {errc::text_file_busy, texts::kBusy},
        {errc::invalid_argument, texts::kInvalidArgument},
        {errc::not_enough_memory, texts::kNoMemory},
        {errc::no_such_device, texts::kNoDevice},
        {errc::no_such_device_or_address, texts::kNoDevice},
        {errc::resource_unavailable_try_again, texts::kTryAgain},
        {errc::interrupted, texts::kInterrupted},
    };
    for (const auto& [code, reason] : kReasons) {
        if (static_cast<int>(code) == error) {
            return reason;
        }
    }
    // An error without a row is still told, by its number.
    return Fill(texts::kOtherReason, {std::to_string(error)});
}

using tools::ParseNumber;

// The major part is hexadecimal and the minor decimal with at least two digits: 10 and 5 give
// "a.05". Callers pass values of one byte, at most "ff.255", which fits the buffer. ShownVersion
// compares against this exact form, so a change here also changes what make accepts.
std::string VersionText(unsigned major, unsigned minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02u", major, minor);
    return text;
}

std::string Number(std::uintmax_t n) { return std::to_string(n); }

// The last page is included: first 16 and count 4 give "16-19". Zero has to be handled first,
// since first + 0 - 1 would name the page before the range, or wrap around when first is 0.
std::string PageRange(unsigned first, std::size_t count) {
    if (count == 0) {
        return texts::kNoPages;
    }
    return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// Why the file could not be taken as a file, when it could not.
std::optional<std::string> FileVerdict(const console::NamedFile& file) {
    // Built before the status is looked at, but used only for a failed open or read; the other
    // verdicts carry no system reason.
    const std::string why = file.error != 0 ? " (" + Reason(file.error) + ")" : "";
    switch (file.status) {
        case console::FileStatus::Ok:
            return std::nullopt;
        case console::FileStatus::CannotOpen:
            return texts::kCannotOpen + why;
        case console::FileStatus::NotRegular:
            return std::string(texts::kNotRegular);
        case console::FileStatus::ReadError:
            return texts::kReadError + why;
        case console::FileStatus::Changed:
            return std::string(texts::kChanged);
    }
    return std::string(texts::kRefused);
}

// `image` is consulted only for Ok and `size` only for a short header, where the wording without a
// number stands in when no size is known.
std::string Verdict(ImageStatus status, const UpdateImage& image, const std::optional<std::uintmax_t>& size) {
    switch (status) {
        case ImageStatus::Ok:
            return Fill(texts::kLoadable, {Number(image.PageCount())});
        case ImageStatus::ShortHeader:
            return Fill(texts::kShortHeader, {size ? Fill(texts::kHeaderBytes, {Number(*size)}) : texts::kFewerBytes,
                                              Number(kImageHeaderSize)});
        case ImageStatus::UnknownKind:
            return texts::kUnknownKindVerdict;
        case ImageStatus::ShortLastPage:
            return Fill(texts::kShortLastPageVerdict, {Number(kPageSize)});
    }
    return texts::kRefused;
}

// "Label:" padded to the column, counted in characters, then the value.
void Line(std::ostream& out, const char* label, const std::string& value) {
    std::string padded = std::string(label) + ":";
    std::size_t characters = 0;
    for (const char c : padded) {
        // In UTF-8 the bytes 10xxxxxx continue a character, so only the others are counted. A
        // Cyrillic letter takes two bytes but one column; padding by byte length would leave
        // Russian labels out of line. A label that already reaches the column gets no padding.
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    for (; characters < texts::kLabelColumn; ++characters) {
        padded += ' ';
    }
    out << padded << value << '\n';
}

// What the updater's reader made of a file, and the file's size where the
// file could be read.
struct Examined {
    // Keeps this default when the file was refused, as nothing was loaded then; refusedFile has to
    // be tested before the status means anything.
    ImageStatus status = ImageStatus::ShortHeader;
    UpdateImage image;
    std::optional<std::string> refusedFile;  // the file could not be taken as a file
    std::optional<std::uintmax_t> size;
};

// Read as the updater reads it: only a regular file, and only as much as
// an image can hold; its size at the opening tells the rest.
Examined Examine(const std::string& path) {
    Examined e;
    const console::NamedFile file = console::ReadNamedFile(tools::PathOf(path), kImageReadLimit);
    // The size and the bytes are used only once the file has been accepted. On a refusal `size`
    // stays empty, and ShowFile then prints the path alone.
    e.refusedFile = FileVerdict(file);
    if (e.refusedFile) {
        return e;
    }
    e.size = file.size;
    e.status = e.image.Load(file.bytes);
    return e;
}

// The reader holds a whole header.
bool HeaderRead(const Examined& e) {
    // A file refused before loading also carries a status, so refusedFile is checked first.
    // Unknown kind and short last page count as read: both are found after the header, which can
    // then still be shown.
    const ImageStatus status = e.status;
    return !e.refusedFile && (status == ImageStatus::Ok || status == ImageStatus::UnknownKind || status == ImageStatus::ShortLastPage);
}

void ShowFile(std::ostream& out, const std::string& path, const std::optional<std::uintmax_t>& size) {
    const std::string shown = VisibleUtf8(path);
    Line(out, texts::kFile, size ? shown + ", " + Number(*size) + texts::kBytes : shown);
}

void ShowHeader(std::ostream& out, const ImageHeader& header) {
    const std::optional<ImageKind> kind = header.Kind();
    if (!kind) {
        // Two hexadecimal digits and the terminating zero.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", header.KindByte());
        Line(out, texts::kKind, Fill(texts::kUnknownKind, {hex}));
        return;
    }
    Line(out, texts::kKind, *kind == ImageKind::Firmware ? texts::kFirmware : texts::kEventCodes);
    // The version is shown for firmware only, although make asks for one and writes it whatever
    // the kind.
    if (*kind == ImageKind::Firmware) {
        Line(out, texts::kTargetVersion, VersionText(header.VersionMajor(), header.VersionMinor()));
    }
}

// What the data part of a file holds: "N", or N and a short last page.
std::string PagesInFile(std::uintmax_t bytes) {
    // Whole pages come from the division and the leftover bytes from the remainder: two pages and
    // 10 bytes give "2" followed by the note about a short page of 10 bytes.
    std::string text = Number(bytes / kPageSize);
    if (bytes % kPageSize != 0) {
        text += Fill(texts::kShortLastPage, {Number(bytes % kPageSize)});
    }
    return text;
}

// A loadable image: the pages that the reader will send. Of a file that
// goes on beyond the bound the reader knows only that it does; the size
// tells how far, unless the file has shrunk since.
void ShowLoadablePages(std::ostream& out, const Examined& e) {
    const UpdateImage& image = e.image;
    const std::uintmax_t sent = image.PageCount();
    // Where the last page taken by the reader ends in the file, counted from its start with the
    // header included.
    const std::uintmax_t end = kImageHeaderSize + sent * kPageSize;
    // The size must lie past `end` before the subtraction below, which is unsigned and would
    // otherwise wrap to a huge count. When it does not, the report says only that there is more.
    const bool measured = image.BeyondBound() && e.size && *e.size > end;
    const std::uintmax_t beyond = measured ? *e.size - end : 0;
    if (!image.BeyondBound()) {
        Line(out, texts::kPagesInFile, Number(sent));
    } else if (measured) {
        // `beyond` is added back so that this line gives the whole file, a short last page
        // included, while the next line gives only the pages the reader took.
        Line(out, texts::kPagesInFile, PagesInFile(sent * kPageSize + beyond));
    } else {
        Line(out, texts::kPagesInFile, Fill(texts::kMoreThan, {Number(sent)}));
    }
    Line(out, texts::kPanelPages, PageRange(image.FirstPageNumber(), image.PageCount()));
    if (!image.BeyondBound()) {
        return;
    }
    std::string note = Fill(texts::kBeyondLead, {Number(kPageBound - 1)});
    // The excess is split into whole pages and a remainder, and the remainder is mentioned only
    // when there is one. With an excess of three pages and 5 bytes both parts appear.
    if (measured) {
        note += Fill(texts::kBeyondPages, {Number(beyond / kPageSize)});
        if (beyond % kPageSize != 0) {
            note += Fill(texts::kBeyondBytes, {Number(beyond % kPageSize)});
        }
    } else {
        note += texts::kMoreData;
    }
    note += Fill(texts::kBeyondTail, {image.Kind() == ImageKind::Firmware ? texts::kFirmwareHolds : texts::kEventCodesHold,
                                      Number(PageCapacityOf(image.Kind()))});
    Line(out, texts::kNote, note);
}

// A refused image whose header was read: the reader keeps no pages then,
// so the file's size tells what it holds.
void ShowRefusedPages(std::ostream& out, const Examined& e) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (!e.size || *e.size < kImageHeaderSize) {
        return;  // shrunk since it was read
    }
    const std::uintmax_t data = *e.size - kImageHeaderSize;
    Line(out, texts::kPagesInFile, PagesInFile(data));
    if (const std::optional<ImageKind> kind = e.image.Header().Kind()) {
        // Only whole pages count towards the range, and never more than the kind can hold. The
        // limit is applied before the cast, so the value fits size_t even where that is narrower
        // than the file size. With an unknown kind there is no first page or capacity to go by,
        // and the line is left out.
        const std::uintmax_t filled = std::min<std::uintmax_t>(data / kPageSize, PageCapacityOf(*kind));
        Line(out, texts::kPanelPages, PageRange(FirstPageOf(*kind), static_cast<std::size_t>(filled)));
    }
}

// File and verdict lines are printed for every file, even one that could not be opened; the lines
// between them need a header. A refusal is a result, not a usage error, so it goes to `out` and
// shows in the return code.
int Info(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) {
        return Usage(err, args.empty() ? texts::kInfoNeedsFile : texts::kInfoTakesOneFile);
    }
    const std::string& path = args[0];
    const Examined e = Examine(path);
    ShowFile(out, path, e.size);
    if (HeaderRead(e)) {
        ShowHeader(out, e.image.Header());
        if (e.status == ImageStatus::Ok) {
            ShowLoadablePages(out, e);
        } else {
            ShowRefusedPages(out, e);
        }
    }
    Line(out, texts::kVerdict, e.refusedFile ? *e.refusedFile : Verdict(e.status, e.image, e.size));
    return !e.refusedFile && e.status == ImageStatus::Ok ? kLoadable : kRefused;
}

struct MakeOptions {
    // Optional fields tell "not given" from a given zero: --pages 0 is a valid request for a
    // header without pages. The two strings use empty for "not given", which is why TakeMakeOption
    // turns down empty file names.
    std::optional<ImageKind> kind;
    std::optional<std::uint8_t> kindByte;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> version;
    std::optional<unsigned> pages;
    std::uint32_t seed = 1;
    bool seedGiven = false;
    std::string data;
    std::string output;
    std::size_t truncate = 0;
};

// The version as given, when it is written as it will be shown: "3.5"
// would be shown 3.05, "03.05" 3.05 too.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ShownVersion(const std::string& text) {
    // Parsing alone is too lenient: "3.5" and "3.05" both give minor 5. Formatting the parsed pair
    // and comparing it with the text accepts just the second.
    const auto version = tools::ParseVersion(text);
    if (!version) {
        return std::nullopt;
    }
    std::string shown = VersionText(version->first, version->second);
    std::string given = text;
    for (std::string* t : {&shown, &given}) {
        // Lowers A to F on both sides, so "A.10" is accepted just as "a.10" is.
        std::transform(t->begin(), t->end(), t->begin(), [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
    }
    return shown == given ? version : std::nullopt;
}

// Takes one option of make and its value into `m`; a message when the
// value is not valid.
std::optional<std::string> TakeMakeOption(const std::string& name, const std::string& value, MakeOptions& m) {
    // The value comes from the user and passes through VisibleUtf8; the name is one of the known
    // options and is printed as it is.
    const auto bad = [&](const std::string& what) { return Fill(texts::kInvalidValue, {name, VisibleUtf8(value), what}); };
    const auto range = [](unsigned long long to) { return Fill(texts::kFromTo, {"0", std::to_string(to)}); };
    if (name == "--kind") {
        if (value == "firmware") {
            m.kind = ImageKind::Firmware;
        } else if (value == "events") {
            m.kind = ImageKind::EventCodes;
        } else {
            return bad(texts::kKinds);
        }
    } else if (name == "--version") {
        m.version = ShownVersion(value);
        if (!m.version) {
            return bad(texts::kVersionForm);
        }
    } else if (name == "--pages") {
        const auto v = ParseNumber(value, kMaxPagesToMake);
        if (!v) return bad(range(kMaxPagesToMake));
        m.pages = static_cast<unsigned>(*v);
    } else if (name == "--seed") {
        const auto v = ParseNumber(value, 0xFFFFFFFFu);
        if (!v) return bad(range(0xFFFFFFFFu));
        m.seed = static_cast<std::uint32_t>(*v);
        // Kept apart from the seed, because a given seed of 1 looks the same as the default, and
        // MissingFromMake has to know which it was.
        m.seedGiven = true;
    } else if (name == "--data") {
        if (value.empty()) return bad(texts::kAFile);
        m.data = value;
    } else if (name == "-o" || name == "--output") {
        if (value.empty()) return bad(texts::kAFile);
        m.output = value;
    } else if (name == "--kind-byte") {
        const auto v = ParseNumber(value, 255);
        if (!v) return bad(range(255));
        m.kindByte = static_cast<std::uint8_t>(*v);
    } else if (name == "--truncate-bytes") {
        const auto v = ParseNumber(value, 0xFFFFFFFFu);
        if (!v) return bad(texts::kAByteCount);
        m.truncate = static_cast<std::size_t>(*v);
    }
    return std::nullopt;
}

// What make needs of its options taken together; a message for the first
// thing missing or at odds.
std::optional<std::string> MissingFromMake(const MakeOptions& m) {
    // Either option will do. When both are given, Make writes the byte from --kind-byte and
    // reports that byte.
    if (!m.kind && !m.kindByte) {
        return std::string(texts::kNeedsKind);
    }
    if (!m.version) {
        return std::string(texts::kNeedsVersion);
    }
    // The two sides are equal when both sources are given or neither is, so one comparison demands
    // exactly one. With --pages alone it is true against false, and passes.
    if (m.pages.has_value() == !m.data.empty()) {
        return std::string(texts::kNeedsPagesOrData);
    }
    // Reached with exactly one source chosen, so a missing page count here means that the data
    // comes from a file, where a seed would have no effect.
    if (m.seedGiven && !m.pages) {
        return std::string(texts::kSeedWithPages);
    }
    if (m.output.empty()) {
        return std::string(texts::kNeedsOutput);
    }
    return std::nullopt;
}

// Returns a message when the arguments are not valid: each is an option
// with its value.
std::optional<std::string> ParseMake(const std::vector<std::string>& args, MakeOptions& m) {
    // A name has to be both here and in TakeMakeOption: one missing here is refused as unknown,
    // and one without a branch there would be taken with its value and ignored.
    static constexpr std::string_view kKnown[] = {"--kind", "--version", "--pages",     "--seed",          "--data",
                                                  "-o",     "--output",  "--kind-byte", "--truncate-bytes"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name.empty() || name[0] != '-') {
            return Fill(texts::kUnexpectedArgument, {VisibleUtf8(name)});
        }
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
            return Fill(texts::kUnknownOption, {VisibleUtf8(name)});
        }
        if (i + 1 >= args.size()) {
            return Fill(texts::kMissingValue, {name});
        }
        // The following argument is taken as the value whatever it looks like, so "--data -o"
        // names a file "-o". The increment steps past it. An option given twice keeps the later
        // value.
        if (auto error = TakeMakeOption(name, args[++i], m)) {
            return error;
        }
    }
    return MissingFromMake(m);
}

int Make(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    MakeOptions m;
    if (const auto error = ParseMake(args, m)) {
        return Usage(err, *error);
    }
    // Header bytes not set below stay zero.
    Bytes image(kImageHeaderSize, 0);
    image[0] = m.version->first;
    image[1] = m.version->second;
    // --kind-byte comes first, which lets make write a kind that the reader does not know.
    // Dereferencing `kind` otherwise is sound because MissingFromMake required one of the two.
    image[10] = m.kindByte ? *m.kindByte : static_cast<std::uint8_t>(*m.kind);
    if (m.pages) {
        // The standard fixes the output of mt19937, so the same seed and page count give the same
        // bytes on every platform; a distribution object would not promise that. The low eight
        // bits of each number are used.
        std::mt19937 random(m.seed);
        for (std::size_t n = 0; n < std::size_t{*m.pages} * kPageSize; ++n) {
            image.push_back(static_cast<std::uint8_t>(random()));
        }
    } else {
        tools::FileError error;
        const std::optional<Bytes> data = tools::ReadFile(m.data, &error);
        if (!data) {
            err << Fill(texts::kError, {ProgramName(), Fill(error.opened ? texts::kCannotReadFile : texts::kCannotOpenFile,
                                                             {VisibleUtf8(m.data), Reason(error.error)})});
            return kRefused;
        }
        image.insert(image.end(), data->begin(), data->end());
        // Fills up the last page with 0xFF: one byte past a page boundary gets kPageSize - 1 of
        // them. The test for zero matters, as data that ends on a boundary would otherwise gain a
        // whole page of filler.
        const std::size_t partial = data->size() % kPageSize;
        if (partial != 0) {
            image.insert(image.end(), kPageSize - partial, 0xFF);
        }
    }
    // Counted after the padding, so the division is exact, and before the cut, so the closing
    // message gives the pages built while its byte count gives what was written.
    const std::size_t pages = (image.size() - kImageHeaderSize) / kPageSize;
    // The check must precede the resize, where the unsigned subtraction would wrap. The cut runs
    // from the end and may reach into the header; cutting exactly the whole size leaves an empty
    // file.
    if (m.truncate > image.size()) {
        return Usage(err, Fill(texts::kTruncateTooMuch, {Number(m.truncate), Number(image.size())}));
    }
    image.resize(image.size() - m.truncate);

    tools::FileError error;
    // Opening the output empties it, so it comes last: bad options, unreadable data or too large a
    // cut leave an existing file as it was. The data has been read in full by now, so it may even
    // be the same file.
    if (!tools::WriteFile(m.output, image, &error)) {
        err << Fill(texts::kError,
                    {ProgramName(), Fill(texts::kCannotWriteFile, {VisibleUtf8(m.output), Reason(error.error)})});
        return kRefused;
    }
    std::string kind;
    if (m.kindByte) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", *m.kindByte);
        kind = Fill(texts::kKindByte, {hex});
    } else {
        kind = *m.kind == ImageKind::Firmware ? texts::kFirmware : texts::kEventCodes;
    }
    out << Fill(texts::kWrote, {VisibleUtf8(m.output), kind, VersionText(m.version->first, m.version->second),
                                Number(pages)});
    if (m.truncate > 0) {
        out << Fill(texts::kCutOff, {Number(m.truncate)});
    }
    out << Fill(texts::kWroteBytes, {Number(image.size())});
    return kLoadable;
}

}  // namespace

// `args` starts at the command, without the program's name.
int RunImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        return Usage(err, texts::kNoCommand);
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        out << Fill(texts::kUsage, {ProgramName(), ProgramName(), ProgramName()});
        return kLoadable;
    }
    // Means the tool's own version only in the command's place; after make the same word is the
    // option for the image's version.
    if (command == "--version") {
        out << "quendal-image " << kVersion << '\n';  // the program's name, as the updater's line has it
        return kLoadable;
    }
    if (command == "info") {
        return Info(rest, out, err);
    }
    if (command == "make") {
        return Make(rest, out, err);
    }
    return Usage(err, Fill(texts::kUnknownCommand, {VisibleUtf8(command)}));
}

}  // namespace quendal::image_tool
