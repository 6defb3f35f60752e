/*
 * Ties the programs to a POSIX process and its terminal. A stop signal only leaves its number in
 * one shared flag, which the run polls; when the run has cleaned up, endByStopSignal lets the same
 * signal end the process. The console questions are put to standard error, not standard output.
 */
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/host_process.h"

#include "files/file_system.h"

namespace velmoran {

namespace {

StopFlag stopSignal{0};

extern "C" void recordStopSignal(int signalNumber) { stopSignal.store(signalNumber, std::memory_order_relaxed); }

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
    // With an argc of 0 there is no program name to skip, and the list is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const StopFlag& installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStopSignal;
    sigemptyset(&action.sa_mask);
    // Reads and writes go on; the run notices the signal between pieces of work.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    return stopSignal;
}

void endByStopSignal(int signalNumber) {
    // The default action must be back before the raise, or the handler would merely store the
    // number again. The abort is reached only if the raise returns.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
    std::abort();
}

void runEnded() {}

bool standardErrorIsConsole() { return ::isatty(STDERR_FILENO) == 1; }

std::size_t consoleWidth() {
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string inspectorCommand() { return "velmoran-inspect"; }

std::string usageGuide() { return "man velmoran"; }

std::string shownPath(std::string_view path) { return hostPath(path); }

std::string shownPathInFull(std::string_view path) { return shownPath(path); }

// A terminal outlives the programs it starts.
void holdOwnConsole(const std::string&) {}

}  // namespace velmoran
