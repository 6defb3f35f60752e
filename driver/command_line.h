#pragma once

#include <string>
#include <vector>

#include "files/resource_set.h"

namespace velmoran {

struct CommandLine {
    ResourceSetDirectories directories;
    bool eightBitOutput = false;
};

// Reads the arguments after the program name; a faulty argument ends the run with the
// usage text before any file is touched.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace velmoran
