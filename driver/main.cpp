#include <iostream>
#include <optional>
#include <string>

#include "driver/run.h"
#include "host/host_file_system.h"
#include "host/host_process.h"
#include "host/processors.h"

int main(int argc, char** argv) {
    const velmoran::StopFlag& stopSignal = velmoran::installStopHandlers();
    velmoran::HostFileSystem fileSystem;
    const std::vector<std::string> arguments = velmoran::programArguments(argc, argv);
    // Only a person at a console is told more than the one message: a script's standard error
    // stays empty.
    std::optional<velmoran::RunConsole> console;
    if (velmoran::standardErrorIsConsole()) {
        console.emplace(std::cerr,
                        velmoran::ConsoleWords{&velmoran::shownPathInFull, velmoran::inspectorCommand(),
                                               velmoran::usageGuide(), &velmoran::consoleWidth},
                        &stopSignal);
    }
    const velmoran::RunOutcome outcome =
        velmoran::runConverter(fileSystem, arguments, std::cout,
                               {&stopSignal, console ? &*console : nullptr, velmoran::usableProcessors()});
    velmoran::runEnded();
    std::string told = "Converted.";
    if (outcome.exitCode != 0) {
        told = "Not converted: exit code " + std::to_string(outcome.exitCode) +
               ". READ-ME-FIRST.txt says what it means and what to do.";
        // Started with no folder, by a double click: the converter looked beside itself.
        if (arguments.empty() && outcome.signalNumber == 0) told += "\nTo convert a game, drop the game's folder on velmoran.exe.";
    }
    velmoran::holdOwnConsole(told);
    if (outcome.signalNumber != 0) velmoran::endByStopSignal(outcome.signalNumber);
    return outcome.exitCode;
}
