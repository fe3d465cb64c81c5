// quendal-image: see --help.
#include <iostream>
#include <string>
#include <vector>

#include "image_tool/image_tool.h"

int main(int argc, char** argv) {
    return quendal::image_tool::RunImageTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
