/*
 * Matches a lone argument against a fixed table of option names, then lets a directory entry of
 * that name win over the option.
 */
#include "console/command_line.h"

#include <string>
#include <system_error>

namespace quendal::console {
namespace {

struct Option {
    const char* name;
    Request request;
};

constexpr Option kOptions[] = {
    {"--help", Request::Help},
    {"-h", Request::Help},
#ifdef _WIN32
    {"/?", Request::Help},  // what Windows' own programs take
#endif
    {"--version", Request::Version},
    {"--ports", Request::Ports},
    {"--identify", Request::Identify},
};

}  // namespace

CommandForm SystemCommandForm() {
#ifdef _WIN32
    return CommandForm::Windows;
#else
    return CommandForm::Linux;
#endif
}

Request RequestOf(const std::vector<std::filesystem::path>& arguments) {
    if (arguments.size() != 1) {
        return Request::Update;
    }
    const std::filesystem::path& argument = arguments.front();
    for (const Option& option : kOptions) {
        // Both sides are compared as the system's own path strings, so case counts: --Help matches
        // nothing and gives Update.
        if (argument.native() == std::filesystem::path(option.name).native()) {
            // A name that is there, even a dangling link, is a file's.
            std::error_code error;
            const auto there = std::filesystem::symlink_status(argument, error);
            // A lookup that fails sets error instead of throwing, and exists is then false, so the
            // option still holds.
            return std::filesystem::exists(there) ? Request::Update : option.request;
        }
    }
    return Request::Update;
}

}  // namespace quendal::console
