#include <windows.h>

#include <shellapi.h>

#include <algorithm>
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
    // A console that wraps the moment a line fills its width would show a blank line after one
    // of exactly that width: it is told to wrap only with the next character, as terminals do.
    for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(stream);
        DWORD mode = 0;
        if (::GetConsoleMode(handle, &mode) != 0) ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    return arguments;
}

const StopFlag& installStopHandlers() {
    stopState.runEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return stopState.signal;
}

void endByStopSignal(int signalNumber) {
    std::fflush(stdout);
    // The code a stopped run ends with on POSIX too. The console's own status for an interrupt
    // reads as a negative %ERRORLEVEL%, which a script's "if errorlevel 1" takes for success.
    ::ExitProcess(static_cast<UINT>(128 + signalNumber));
}

void runEnded() {
    if (stopState.runEnded != nullptr) ::SetEvent(stopState.runEnded);
}

std::string shownPath(std::string_view path) { return std::string(path); }

std::string shownPathInFull(std::string_view path) {
    std::wstring wide = wideFromUtf8(path.empty() ? std::string_view(".\\") : path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::string(path);
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return std::string(path);
    full.resize(length);
    return utf8FromWide(full);
}

namespace {

bool ownConsoleHook() {
    const char* hook = std::getenv("VELMORAN_OWN_CONSOLE");
    return hook != nullptr && std::string_view(hook) == "1";
}

// The folder the program was started from, with its trailing backslash.
std::string programFolder() {
    wchar_t path[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    if (length == 0 || length == sizeof path / sizeof path[0]) return {};
    std::string folder = utf8FromWide(std::wstring_view(path, length));
    return folder.substr(0, folder.rfind('\\') + 1);
}

}  // namespace

bool standardErrorIsConsole() {
    DWORD mode = 0;
    return ownConsoleHook() || ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t consoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

// Built by appending: g++ 12 takes a literal put before the folder for an overlapping copy.
std::string inspectorCommand() {
    std::string command(1, '"');
    command += programFolder();
    command += "velmoran-inspect.exe\"";
    return command;
}

std::string usageGuide() { return programFolder() + "READ-ME-FIRST.txt"; }

void holdOwnConsole(const std::string& outcome) {
    // Only a person at the program's own window is held: its console is where it reads and
    // tells (neither input nor standard error redirected, as a front-end or a scheduled task
    // has them), and no other process shares it.
    DWORD mode = 0;
    const bool readsAndTellsThere = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
                                    ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
    DWORD processes[2];
    const bool own = readsAndTellsThere && (ownConsoleHook() || ::GetConsoleProcessList(processes, 2) == 1);
    if (!own) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\nPress Enter to close this window.\n", outcome.c_str());
    std::fflush(stderr);
    std::getchar();
}

}  // namespace velmoran
