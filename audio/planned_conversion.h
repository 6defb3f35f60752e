#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "audio/conversion.h"
#include "audio/conversion_plan.h"
#include "common/progress.h"
#include "common/stop_signal.h"
#include "files/file_system.h"
#include "files/volume_check.h"

namespace velmoran {

// What every conversion of a run shares.
struct ConversionSettings {
    bool eightBitOutput = false;
    StopSignal stop;
    ProgressMeter* progress = nullptr;  // none: nobody is watching
};

struct PlannedConversion {
    ChunkedCheck check;  // of the new volume, as planned, once nothing was measured
    ResourcesMet met;
    // The WAVE resources that converted to another size than the plan foretold, by their place
    // in the order: the plan is to be made again with them, and the volume converted again.
    std::map<std::size_t, std::uint64_t> measured;
};

// Converts every resource placed by the plan from the audio volume into the new volume, whose room is
// set aside and which holds nothing yet that it must keep: workers (as many as given, at least
// one) each take the next run, read, decode and digest it and write it at its planned offset,
// so that no buffer passes between threads and no writer waits for a turn. Returns once every
// thread it started has ended; a failure of any (the first in the plan's order that was met) is
// thrown then. A stop is heeded by every thread between pieces.
PlannedConversion convertPlan(const ConversionPlan& plan, const PlacedResources& resources, const File& audioVolume,
                              const File& newVolume, std::size_t workers, const ConversionSettings& settings);

}  // namespace velmoran
