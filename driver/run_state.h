#pragma once

#include "audio/conversion_plan.h"
#include "audio/planned_conversion.h"
#include "common/stop_signal.h"
#include "commit/resource_set_paths.h"
#include "commit/volumes.h"
#include "files/file_system.h"
#include "files/resource_set.h"
#include "maps/entry_list.h"
#include "maps/map_state.h"

namespace velmoran {

// One run, owned by the driver: the parts each subsystem works on, each function given
// only its part.
struct RunState {
    explicit RunState(FileSystem& fileSystem, StopSignal stopSignal) : fs(fileSystem), stop(stopSignal) {
        conversion.stop = stopSignal;
    }

    // The driver's.
    FileSystem& fs;
    ResourceSetPaths paths{ResourceSetDirectories{}};
    StopSignal stop;
    Volumes volumes;
    // The map passes': the maps read and staged, and the list of their entries.
    MapState maps;
    EntryList entries;
    // The conversion's: the layout the map passes make, and how it is converted.
    ConversionPlan plan;
    ConversionSettings conversion;
};

}  // namespace velmoran
