// quendal-image: see --help.
#include <iostream>
#include <string>
#include <vector>

#include "common/tool_input.h"
#include "console/console.h"
#include "image_tool/image_tool.h"

int main(int argc, char** argv) {
    // File names as the system holds them: on Windows from the wide command
    // line, so that a name in Cyrillic opens whatever the code page.
    const std::vector<std::string> args = quendal::tools::Utf8Arguments(quendal::console::Arguments(argc, argv));
    return quendal::image_tool::RunImageTool(args, std::cout, std::cerr);
}
