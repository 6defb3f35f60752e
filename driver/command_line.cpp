/*
 * Sorts the program's arguments into options, which begin with '-', and directories, handed on in
 * the order given; an empty argument counts as a directory, and an unknown option throws at once.
 */
#include "driver/command_line.h"

#include "common/failure.h"

namespace velmoran {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    DirectoryArguments directories;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument.front() == '-') {
            if (!isEightBitOption(argument)) throw Failure(ExitCode::CommandLine);
            commandLine.eightBitOutput = true;
        } else {
            directories.take(argument);
        }
    }
    commandLine.directories = directories.directories();
    return commandLine;
}

}  // namespace velmoran
