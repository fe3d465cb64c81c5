// quendal-image: see --help.
#include <sstream>
#include <string>
#include <vector>

#include "common/tool_input.h"
#include "console/console.h"
#include "console/cp866.h"
#include "console/log.h"
#include "image_tool/image_tool.h"

int main(int argc, char** argv) {
    // File names as the system holds them: on Windows from the wide command
    // line, so that a name in Cyrillic opens whatever the code page.
    const std::vector<std::string> args = quendal::tools::Utf8Arguments(quendal::console::Arguments(argc, argv));
    std::ostringstream out, err;
    const int status = quendal::image_tool::RunImageTool(args, out, err);
    // The text is shown as the updater's is, through the console: in CP866
    // (the Windows console set to that code page while the program runs), on
    // a Linux terminal in its codeset; the errors follow in the same way.
    quendal::console::Write(quendal::Cp866FromOwnUtf8(out.str()));
    quendal::console::Flush();
    quendal::console::WriteError(quendal::Cp866FromOwnUtf8(err.str()));
    return status;
}
