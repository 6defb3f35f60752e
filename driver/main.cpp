/*
 * Runs the converter once over the host's files and carries its outcome to the console and to the
 * way the process ends.
 */
#include <iostream>
#include <string>

#include "driver/run.h"
#include "host/host_file_system.h"
#include "host/host_process.h"

int main(int argc, char** argv) {
    const velmoran::StopFlag& stopSignal = velmoran::installStopHandlers();
    velmoran::HostFileSystem fileSystem;
    const std::vector<std::string> arguments = velmoran::programArguments(argc, argv);
    const velmoran::RunOutcome outcome = velmoran::runConverter(fileSystem, arguments, std::cout, &stopSignal);
    velmoran::runEnded();
    velmoran::holdOwnConsole(outcome.exitCode == 0 ? "Converted."
                                                   : "Not converted: exit code " + std::to_string(outcome.exitCode) +
                                                         ". READ-ME-FIRST.txt says what it means and what to do.");
    // A run stopped by signal 2 comes back as exit code 130 and signalNumber 2, its clean-up
    // already done inside runConverter.
    if (outcome.signalNumber != 0) velmoran::endByStopSignal(outcome.signalNumber);
    return outcome.exitCode;
}
