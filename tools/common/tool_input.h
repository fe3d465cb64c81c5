// What the tools read: numbers and versions from their command lines, and
// whole files. Standard C++ only, for the Windows build of the image tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendal::tools {

using Bytes = std::vector<std::uint8_t>;

// A whole string as an unsigned number up to `max`: decimal, or
// hexadecimal after 0x. No sign, no spaces.
std::optional<unsigned long long> ParseNumber(std::string_view text, unsigned long long max);

// Only the digits of the given base, 1 to maxDigits of them, up to `max`.
std::optional<unsigned> ParseDigits(std::string_view text, int base, std::size_t maxDigits, unsigned max);

// X.YY as the panel shows a version: X in hexadecimal digits (1 or 2), YY
// in decimal (1 to 3 digits), each 0 to 255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseVersion(std::string_view text);

// The tools hold paths as UTF-8 text, as their arguments come (on Windows
// from the wide command line); this is the path to open by.
std::filesystem::path PathOf(const std::string& utf8);

// Arguments as the system holds them, as UTF-8 text.
std::vector<std::string> Utf8Arguments(const std::vector<std::filesystem::path>& arguments);

// The system's reason for the call that just failed (errno), e.g. "No
// such file or directory"; an input/output error when it gave none.
std::string SystemReason();

// Why a file could not be read or written.
struct FileError {
    bool opened = false;  // reading: it opened, but could not be read to its end
    std::string reason;   // the system's reason, e.g. "No such file or directory"
    int error = 0;        // the same as an errno value, for a tool that words it itself
};

// The file's bytes; empty when it cannot be opened or read to its end,
// and then `error` says which and why.
std::optional<Bytes> ReadFile(const std::string& path, FileError* error = nullptr);

// Writes the file anew; false when it cannot be written, and then `error`
// says why.
bool WriteFile(const std::string& path, const Bytes& bytes, FileError* error = nullptr);

}  // namespace quendal::tools
