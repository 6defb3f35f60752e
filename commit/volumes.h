#pragma once

#include "commit/resource_set_paths.h"
#include "files/file_system.h"
#include "files/resource_set.h"

namespace velmoran {

// The three volumes a run holds open while the passes run, each with the identity it had
// when opened.
struct Volumes {
    OpenVolume audio;
    OpenVolume resource;
    OpenVolume temporary;
};

// Opens the audio volume and the resource volume, and creates the temporary volume afresh
// only where mayCreate (the run holds resdir and has seen no journal there), so that no
// other run's files are touched. A volume that cannot be opened ends the run with its code,
// every volume closed again.
Volumes openVolumes(FileSystem& fs, const ResourceSetPaths& paths, bool mayCreate);

// Closes every volume; their identities stay.
void closeVolumes(Volumes& volumes);

}  // namespace velmoran
