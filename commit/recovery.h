#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "commit/resource_set_paths.h"
#include "files/file_system.h"
#include "maps/map_write_back.h"

namespace velmoran {

enum class Recovery {
    NothingToDo,
    RolledBack,     // the files are as they were before the killed run
    RolledForward,  // the killed run's new volume and maps are in place: its work is done
    // Whether a journal is there cannot be told: the run creates nothing, and so fails
    // on the first file it cannot open.
    CannotTell,
};

// Finishes what a run killed before its clean-up left in resdir, as its journal says,
// deciding by the names present and the content the journal records, never by a file's
// identity, so that a copied or remounted set recovers as the original would. A journal
// that cannot be trusted or a set it does not describe ends the run with its own code,
// every file left as it was for the user.
Recovery recoverInterruptedRun(FileSystem& fs, const ResourceSetPaths& paths, const StopSignal& stop = StopSignal());

// Which way recoverInterruptedRun would go, and what it would leave where it goes back, found
// by reading alone; it refuses the same journals, with the same failure. (A file the recovery
// then cannot change still fails it.)
struct RecoveryForecast {
    Recovery way = Recovery::NothingToDo;
    // Going back: the bytes the recovery puts into the maps, each as an image staged over the
    // file of that identity, so that a map read through them reads as the recovery leaves it.
    std::vector<MapImageWrite> imagesPutBack;
    // Going back: the file that will then be RESOURCE.AUD, where it is the backup.
    std::optional<std::string> audioVolumeFrom;
};
RecoveryForecast forecastRecovery(FileSystem& fs, const ResourceSetPaths& paths);

}  // namespace velmoran
