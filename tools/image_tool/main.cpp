// quendal-image: see --help.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tool_input.h"
#include "console/console.h"
#include "image_tool/image_tool.h"

int main(int argc, char** argv) {
    // File names as the system holds them: on Windows from the wide command
    // line, so that a name in Cyrillic opens whatever the code page.
    const std::vector<std::string> args = quendal::tools::Utf8Arguments(quendal::console::Arguments(argc, argv));
    std::ostringstream out, err;
    const int status = quendal::image_tool::RunImageTool(args, out, err);
#ifdef _WIN32
    // The Windows console shows the text as it shows the updater's: in
    // CP866, through the console's own output, which sets the console to
    // that code page while the program runs; the errors follow in it.
    quendal::console::Write(quendal::image_tool::Cp866FromUtf8(out.str()));
    quendal::console::Flush();
    std::cerr << quendal::image_tool::Cp866FromUtf8(err.str());
#else
    std::cout << out.str();
    std::cerr << err.str();
#endif
    return status;
}
