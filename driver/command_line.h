#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/run_state.h"

namespace velmoran {

// The stored form of a directory argument: it ends in a separator or a drive prefix.
std::string storeDirectoryArgument(std::string_view argument);

// Sets resdir, auddir and eightBitOutput from the arguments after the program name; a
// faulty argument ends the run with the usage text before any file is touched.
void parseCommandLine(RunState& state, const std::vector<std::string>& arguments);

}  // namespace velmoran
