#include "driver/command_line.h"

#include <climits>

namespace velmoran {

namespace {
// Longest file name the converter joins to a directory string ("RESOURCE.AUD").
constexpr std::size_t kLongestFileName = 12;
}  // namespace

std::string storeDirectoryArgument(std::string_view argument) {
    std::string stored(argument);
    if (stored.empty() || (stored.back() != '\\' && stored.back() != '/' && stored.back() != ':')) stored += '\\';
    if (stored.size() + kLongestFileName >= PATH_MAX) throw Failure(ExitCode::CommandLine);
    return stored;
}

void parseCommandLine(RunState& state, const std::vector<std::string>& arguments) {
    bool resdirGiven = false;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument.front() == '-') {
            // Only the option's second character counts.
            if (argument.size() < 2 || argument[1] != '8') throw Failure(ExitCode::CommandLine);
            state.eightBitOutput = true;
        } else if (!resdirGiven) {
            state.resdir = storeDirectoryArgument(argument);
            resdirGiven = true;
        } else {
            state.auddir = storeDirectoryArgument(argument);
        }
    }
}

}  // namespace velmoran
