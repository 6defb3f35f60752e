#include <csignal>
#include <iostream>

#include "common/posix_file_system.h"
#include "driver/run.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void recordStopSignal(int signalNumber) { stopSignal = signalNumber; }

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStopSignal;
    sigemptyset(&action.sa_mask);
    // Reads and writes go on; the run notices the signal between pieces of work.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    // A write past the user's file-size limit then falls short and ends the run as a full
    // disk, with every file put back, instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    installStopHandlers();
    velmoran::PosixFileSystem fileSystem;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const velmoran::RunOutcome outcome = velmoran::runConverter(fileSystem, arguments, std::cout, &stopSignal);
    if (outcome.signalNumber != 0) {
        std::signal(outcome.signalNumber, SIG_DFL);
        std::raise(outcome.signalNumber);
    }
    return outcome.exitCode;
}
