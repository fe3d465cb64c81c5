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

#include "console/console.h"
#include "console/cp866.h"
#include "image/update_image.h"
#include "image_tool/info_texts.h"
#include "quendal/version.h"

namespace quendal::image_tool {
namespace {

using tools::Bytes;

constexpr unsigned kMaxPagesToMake = 4096;

const char kUsage[] =
    "Usage: quendal-image info FILE\n"
    "       quendal-image make --kind firmware|events --version X.YY\n"
    "                          (--pages N [--seed S] | --data FILE) -o OUT\n"
    "                          [--kind-byte B] [--truncate-bytes K]\n"
    "       quendal-image --help | --version\n"
    "\n"
    "info  shows the kind, target version and pages of an update image, the panel\n"
    "      pages they fill, and whether the updater would load it or refuse it.\n"
    "      Exit status 0 when it would load it, 1 when it would refuse it.\n"
    "\n"
    "make  writes an image: the 16-byte header (byte 0 = X read as hexadecimal,\n"
    "      byte 1 = YY, byte 10 = the kind) and then either N pages of random bytes\n"
    "      from seed S (1 by default) or the bytes of FILE, padded with 0xFF to\n"
    "      whole pages. N may exceed what the kind can hold (248 firmware pages,\n"
    "      56 event-code pages).\n"
    "      For images the updater must refuse:\n"
    "        --kind-byte B       write B (0-255) as the kind byte instead\n"
    "        --truncate-bytes K  cut K bytes off the end of the file\n"
    "\n"
    "      Exit status 0 when written, 1 when the image cannot be written or FILE\n"
    "      cannot be read (the message says why).\n"
    "\n"
    "Exit status 2 on bad usage.\n";

int Usage(std::ostream& err, const std::string& message) {
    err << "quendal-image: " << message << "\n(try quendal-image --help)\n";
    return kBadUsage;
}

using tools::ParseNumber;

std::string VersionText(unsigned major, unsigned minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02u", major, minor);
    return text;
}

// `text` with each "{}" taking the next of `values`.
std::string Fill(std::string_view text, std::initializer_list<std::string> values) {
    std::string filled;
    auto value = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{}") == 0 && value != values.end()) {
            filled += *value++;
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}

std::string Number(std::uintmax_t n) { return std::to_string(n); }

std::string PageRange(unsigned first, std::size_t count) {
    if (count == 0) {
        return texts::kNoPages;
    }
    return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

// Why the file could not be taken as a file, when it could not.
std::optional<std::string> FileVerdict(const console::NamedFile& file) {
    const std::string why = file.error != 0 ? " (" + std::string(std::strerror(file.error)) + ")" : "";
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
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", header.KindByte());
        Line(out, texts::kKind, Fill(texts::kUnknownKind, {hex}));
        return;
    }
    Line(out, texts::kKind, *kind == ImageKind::Firmware ? texts::kFirmware : texts::kEventCodes);
    if (*kind == ImageKind::Firmware) {
        Line(out, texts::kTargetVersion, VersionText(header.VersionMajor(), header.VersionMinor()));
    }
}

// What the data part of a file holds: "N", or N and a short last page.
std::string PagesInFile(std::uintmax_t bytes) {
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
    const std::uintmax_t end = kImageHeaderSize + sent * kPageSize;
    const bool measured = image.BeyondBound() && e.size && *e.size > end;
    const std::uintmax_t beyond = measured ? *e.size - end : 0;
    if (!image.BeyondBound()) {
        Line(out, texts::kPagesInFile, Number(sent));
    } else if (measured) {
        Line(out, texts::kPagesInFile, PagesInFile(sent * kPageSize + beyond));
    } else {
        Line(out, texts::kPagesInFile, Fill(texts::kMoreThan, {Number(sent)}));
    }
    Line(out, texts::kPanelPages, PageRange(image.FirstPageNumber(), image.PageCount()));
    if (!image.BeyondBound()) {
        return;
    }
    std::string note = Fill(texts::kBeyondLead, {Number(kPageBound - 1)});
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
    if (!e.size || *e.size < kImageHeaderSize) {
        return;  // shrunk since it was read
    }
    const std::uintmax_t data = *e.size - kImageHeaderSize;
    Line(out, texts::kPagesInFile, PagesInFile(data));
    if (const std::optional<ImageKind> kind = e.image.Header().Kind()) {
        const std::uintmax_t filled = std::min<std::uintmax_t>(data / kPageSize, PageCapacityOf(*kind));
        Line(out, texts::kPanelPages, PageRange(FirstPageOf(*kind), static_cast<std::size_t>(filled)));
    }
}

int Info(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) {
        return Usage(err, args.empty() ? "info needs a FILE" : "info takes one FILE");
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

// Takes one option of make and its value into `m`; a message when the
// value is not valid.
std::optional<std::string> TakeMakeOption(const std::string& name, const std::string& value, MakeOptions& m) {
    const auto bad = [&](const std::string& what) {
        return "invalid value for " + name + ": '" + value + "' (" + what + ")";
    };
    if (name == "--kind") {
        if (value == "firmware") {
            m.kind = ImageKind::Firmware;
        } else if (value == "events") {
            m.kind = ImageKind::EventCodes;
        } else {
            return bad("firmware or events");
        }
    } else if (name == "--version") {
        m.version = tools::ParseVersion(value);
        if (!m.version) {
            return bad("X.YY, X hexadecimal 0 to FF, YY decimal 0 to 255");
        }
    } else if (name == "--pages") {
        const auto v = ParseNumber(value, kMaxPagesToMake);
        if (!v) return bad("0 to " + std::to_string(kMaxPagesToMake));
        m.pages = static_cast<unsigned>(*v);
    } else if (name == "--seed") {
        const auto v = ParseNumber(value, 0xFFFFFFFFu);
        if (!v) return bad("0 to 4294967295");
        m.seed = static_cast<std::uint32_t>(*v);
        m.seedGiven = true;
    } else if (name == "--data") {
        if (value.empty()) return bad("a file");
        m.data = value;
    } else if (name == "-o" || name == "--output") {
        if (value.empty()) return bad("a file");
        m.output = value;
    } else if (name == "--kind-byte") {
        const auto v = ParseNumber(value, 255);
        if (!v) return bad("0 to 255");
        m.kindByte = static_cast<std::uint8_t>(*v);
    } else if (name == "--truncate-bytes") {
        const auto v = ParseNumber(value, 0xFFFFFFFFu);
        if (!v) return bad("a number of bytes");
        m.truncate = static_cast<std::size_t>(*v);
    }
    return std::nullopt;
}

// What make needs of its options taken together; a message for the first
// thing missing or at odds.
std::optional<std::string> MissingFromMake(const MakeOptions& m) {
    if (!m.kind && !m.kindByte) {
        return std::string("make needs --kind firmware|events");
    }
    if (!m.version) {
        return std::string("make needs --version X.YY");
    }
    if (m.pages.has_value() == !m.data.empty()) {
        return std::string("make needs either --pages N or --data FILE");
    }
    if (m.seedGiven && !m.pages) {
        return std::string("--seed goes with --pages");
    }
    if (m.output.empty()) {
        return std::string("make needs -o OUT");
    }
    return std::nullopt;
}

// Returns a message when the arguments are not valid: each is an option
// with its value.
std::optional<std::string> ParseMake(const std::vector<std::string>& args, MakeOptions& m) {
    static constexpr std::string_view kKnown[] = {"--kind", "--version", "--pages",     "--seed",          "--data",
                                                  "-o",     "--output",  "--kind-byte", "--truncate-bytes"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name.empty() || name[0] != '-') {
            return "unexpected argument '" + name + "'";
        }
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
            return "unknown option " + name;
        }
        if (i + 1 >= args.size()) {
            return "missing value for " + name;
        }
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
    Bytes image(kImageHeaderSize, 0);
    image[0] = m.version->first;
    image[1] = m.version->second;
    image[10] = m.kindByte ? *m.kindByte : static_cast<std::uint8_t>(*m.kind);
    if (m.pages) {
        std::mt19937 random(m.seed);
        for (std::size_t n = 0; n < std::size_t{*m.pages} * kPageSize; ++n) {
            image.push_back(static_cast<std::uint8_t>(random()));
        }
    } else {
        tools::FileError error;
        const std::optional<Bytes> data = tools::ReadFile(m.data, &error);
        if (!data) {
            err << "quendal-image: cannot " << (error.opened ? "read " : "open ") << VisibleUtf8(m.data) << ": " << error.reason
                << '\n';
            return kRefused;
        }
        image.insert(image.end(), data->begin(), data->end());
        const std::size_t partial = data->size() % kPageSize;
        if (partial != 0) {
            image.insert(image.end(), kPageSize - partial, 0xFF);
        }
    }
    const std::size_t pages = (image.size() - kImageHeaderSize) / kPageSize;
    if (m.truncate > image.size()) {
        err << "quendal-image: --truncate-bytes " << m.truncate << " is more than the image's " << image.size()
            << " bytes\n";
        return kBadUsage;
    }
    image.resize(image.size() - m.truncate);

    tools::FileError error;
    if (!tools::WriteFile(m.output, image, &error)) {
        err << "quendal-image: cannot write " << VisibleUtf8(m.output) << ": " << error.reason << '\n';
        return kRefused;
    }
    out << "Wrote " << VisibleUtf8(m.output) << ": ";
    if (m.kindByte) {
        char text[24];
        std::snprintf(text, sizeof text, "kind byte 0x%02X", *m.kindByte);
        out << text;
    } else {
        out << (*m.kind == ImageKind::Firmware ? "firmware" : "event codes");
    }
    out << ", version " << VersionText(m.version->first, m.version->second) << ", " << pages << " pages";
    if (m.truncate > 0) {
        out << " with " << m.truncate << (m.truncate == 1 ? " byte" : " bytes") << " cut off";
    }
    out << ", " << image.size() << " bytes\n";
    return kLoadable;
}

}  // namespace

int RunImageTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        return Usage(err, "a command is needed: info or make");
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        out << kUsage;
        return kLoadable;
    }
    if (command == "--version") {
        out << "quendal-image " << kVersion << '\n';
        return kLoadable;
    }
    if (command == "info") {
        return Info(rest, out, err);
    }
    if (command == "make") {
        return Make(rest, out, err);
    }
    return Usage(err, "unknown command '" + command + "'");
}

}  // namespace quendal::image_tool
