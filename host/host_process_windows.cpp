#include <windows.h>

#include <shellapi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/host_process.h"
#include "host/windows_file_system.h"

namespace velmoran {

namespace {

// The signal flag, and what a console being closed waits on: the end of the run.
struct StopState {
    StopFlag signal{0};
    HANDLE runEnded = nullptr;
};
StopState stopState;

// How long a console being closed waits for the clean-up; the host ends the process
// itself a few seconds after the console is closed.
constexpr DWORD kCloseWaitMilliseconds = 10000;

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopState.signal.store(SIGINT, std::memory_order_relaxed);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: the run is given the time to put every file back.
        stopState.signal.store(SIGTERM, std::memory_order_relaxed);
        if (stopState.runEnded != nullptr) ::WaitForSingleObject(stopState.runEnded, kCloseWaitMilliseconds);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

std::vector<std::string> programArguments(int, char**) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) arguments.push_back(utf8FromWide(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    // The one message may name a file in any script.
    ::SetConsoleOutputCP(CP_UTF8);
    return arguments;
}

const StopFlag& installStopHandlers() {
    stopState.runEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return stopState.signal;
}

void endByStopSignal(int) {
    std::fflush(stdout);
    // The status a console's interrupt ends a process with.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void runEnded() {
    if (stopState.runEnded != nullptr) ::SetEvent(stopState.runEnded);
}

std::string shownPath(std::string_view path) { return std::string(path); }

void holdOwnConsole(const std::string& outcome) {
    DWORD processes[2];
    const char* hook = std::getenv("VELMORAN_OWN_CONSOLE");
    const bool own = (hook != nullptr && std::string_view(hook) == "1") || ::GetConsoleProcessList(processes, 2) == 1;
    if (!own) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\nPress Enter to close this window.\n", outcome.c_str());
    std::fflush(stderr);
    std::getchar();
}

}  // namespace velmoran
