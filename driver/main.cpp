#include <iostream>

#include "common/host_file_system.h"
#include "common/host_process.h"
#include "driver/run.h"

int main(int argc, char** argv) {
    const volatile std::sig_atomic_t& stopSignal = velmoran::installStopHandlers();
    velmoran::HostFileSystem fileSystem;
    const std::vector<std::string> arguments = velmoran::programArguments(argc, argv);
    const velmoran::RunOutcome outcome = velmoran::runConverter(fileSystem, arguments, std::cout, &stopSignal);
    velmoran::runEnded();
    if (outcome.signalNumber != 0) velmoran::endByStopSignal(outcome.signalNumber);
    return outcome.exitCode;
}
