#include "driver/command_line.h"

#include "common/failure.h"

namespace velmoran {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    bool resdirGiven = false;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument.front() == '-') {
            // Only the option's second character counts.
            if (argument.size() < 2 || argument[1] != '8') throw Failure(ExitCode::CommandLine);
            commandLine.eightBitOutput = true;
        } else if (!resdirGiven) {
            commandLine.directories.resdir = storeDirectoryArgument(argument);
            resdirGiven = true;
        } else {
            commandLine.directories.auddir = storeDirectoryArgument(argument);
        }
    }
    return commandLine;
}

}  // namespace velmoran
