#pragma once

#include "common/run_state.h"

namespace velmoran {

enum class Recovery {
    NothingToDo,
    RolledBack,    // the files are as they were before the killed run
    RolledForward  // the killed run's new volume and maps are in place: its work is done
};

// Finishes what a run killed before its clean-up left in resdir, as its journal says.
Recovery recoverInterruptedRun(RunState& state);

}  // namespace velmoran
