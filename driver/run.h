#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <cstddef>

#include "audio/conversion_plan.h"
#include "common/stop_signal.h"
#include "driver/run_console.h"
#include "files/file_system.h"
#include "maps/entry_list.h"

namespace velmoran {

struct RunOutcome {
    int exitCode = 0;
    int signalNumber = 0;  // non-zero: the run was stopped by this signal and cleaned up
};

// Who converts: where the new volume's room is set aside and the run may use more than one
// processor, workers side by side, as many as the processors up to four (past that, their
// writes of one file wait on the file system's lock of it); otherwise the run itself in order,
// its writer's threads beside it, as many as the processors beside its own up to three.
inline constexpr std::size_t kMostWorkers = 4;
inline constexpr std::size_t kMostWriters = 3;
struct ConversionTeam {
    bool inPlace = false;
    std::size_t workers = 1;
    std::size_t writers = 0;
};
ConversionTeam conversionTeamFor(bool roomAside, std::size_t processors);

// The list's entries placed as a resource placer places each, in the list's order: the map walk
// handed the plan or the conversion in order.
using PlacingInOrder = PlacingEach<ResourcePlacer>;

// What the program hands a run from its host besides the file system: the stop requests, the
// console of a person watching, and how many processors the run may use. A run not told its
// processors converts as on a machine of four, the same on every machine.
struct RunSurroundings {
    const StopFlag* stopSignal = nullptr;
    RunConsole* console = nullptr;
    std::size_t processors = kMostWorkers;
};

// One whole run of the converter over arguments (those after the program name): its one
// message goes to out, and files are reached only through fs. A person watching at a console
// is told the rest there.
RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const RunSurroundings& surroundings = {});

}  // namespace velmoran
