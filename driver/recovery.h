#pragma once

#include <string>

#include "common/file_system.h"

namespace velmoran {

enum class Recovery {
    NothingToDo,
    RolledBack,    // the files are as they were before the killed run
    RolledForward  // the killed run's new volume and maps are in place: its work is done
};

// Finishes what a run killed before its clean-up left in resdir, as its journal says. What
// cannot be finished ends the run with its own code, the journal kept for the next run.
Recovery recoverInterruptedRun(FileSystem& fs, const std::string& resdir);

}  // namespace velmoran
