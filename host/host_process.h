#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/stop_signal.h"

namespace velmoran {

// What a program asks of the process it runs in, on each host in its own way.

// The arguments after the program name, in UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);

// From here on, the requests to stop (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C,
// Ctrl-Break and closing the console) set the flag returned, which the run checks
// between pieces of work, instead of ending the process. A write past the file-size
// limit then falls short instead of killing the process.
const StopFlag& installStopHandlers();

// Ends the process, the run having cleaned up, as the request to stop would have ended it.
[[noreturn]] void endByStopSignal(int signalNumber);

// A path in the converter's form as a user of this host writes it: with its drive and
// backslashes on Windows, with slashes elsewhere.
std::string shownPath(std::string_view path);
// The same for a person at a console, who may not know where the program started: on Windows
// the full path (a program started by a double click runs in its own folder), elsewhere as
// shownPath.
std::string shownPathInFull(std::string_view path);

// Where the program was started from a file manager (on Windows, by a double click or a
// folder dropped on it), its console window is its own and closes when it ends: then, its
// input and standard error both that console, it tells the outcome on standard error in a
// sentence and waits for Enter, so that it can be read. From a console, a script, a pipe or
// with anything redirected it does nothing. The test hook VELMORAN_OWN_CONSOLE=1 makes a
// console count as its own; what is redirected still counts.
void holdOwnConsole(const std::string& outcome);

// Whether standard error is an interactive console a person watches: a terminal on POSIX, a
// console window on Windows (the test hook VELMORAN_OWN_CONSOLE=1 makes it count as one).
bool standardErrorIsConsole();

// The width of the console standard error shows, in characters, asked anew each time (a
// window may be made narrower); 0 where it cannot tell.
std::size_t consoleWidth();

// The inspector as a user of this host types it, and where the programs are explained.
std::string inspectorCommand();
std::string usageGuide();

// Tells the host the run is over, whatever its outcome: on Windows a console being closed
// waits for this before the process goes.
void runEnded();

}  // namespace velmoran
