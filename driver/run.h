#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "driver/run_console.h"
#include "files/file_system.h"

namespace velmoran {

struct RunOutcome {
    int exitCode = 0;
    int signalNumber = 0;  // non-zero: the run was stopped by this signal and cleaned up
};

// One whole run of the converter over arguments (those after the program name): its one
// message goes to out, and files are reached only through fs. A person watching at a console
// is told the rest there.
RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const StopFlag* stopSignal = nullptr, RunConsole* console = nullptr);

}  // namespace velmoran
