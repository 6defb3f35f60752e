#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/progress.h"
#include "common/stop_signal.h"
#include "commit/journal.h"
#include "commit/map_images.h"
#include "commit/resource_set_paths.h"
#include "commit/volumes.h"
#include "files/file_system.h"
#include "files/resource_set.h"
#include "files/volume_check.h"
#include "maps/map_write_back.h"

namespace velmoran {

// What would stop the new volume's move into place, or its undo, as the commit judges it
// before any file changes: another spelling of RESOURCE.AUD in resdir (on a host that tells
// names by case), or anything of that name when the volume read lies elsewhere, ends the
// run with 4; a backup already there, with 3; each failure names the file in the way and why.
// Nothing when the way is clear.
std::optional<Failure> blockedCommit(FileSystem& fs, const ResourceSetPaths& paths, const AudioVolumeInResdir& existing);

// The step of the commit that reads the new volume back, as a person watching is told it.
inline constexpr std::string_view kReadingBackStep = "Reading the new volume back";

// How far the final replacement of the audio volume has come; what an undo must undo.
// Each step is marked before it is taken, so that one cut short is undone too.
struct CommitProgress {
    JournalProgress journal;
    std::vector<ImageFile> imageFiles;  // the files the relocated images go into
    std::vector<bool> imagesTouched;    // each file opened to write them
    bool backupMade = false;  // the audio volume that was read is under the backup name
    bool newVolumeInPlace = false;
    bool oldVolumeRemoved = false;  // nothing can be undone any more
    std::string audioName;  // the spelling of RESOURCE.AUD in resdir that the new volume takes
};

// The replacement of the audio volume by the new one and its undo, for one run: it holds the
// run's volumes, the new volume's check, the relocated images and how far it has come.
class Commit {
public:
    // The meter, if any, is told each step of the replacement and of the undo.
    Commit(FileSystem& fs, const ResourceSetPaths& paths, Volumes& volumes, StopSignal stop, ProgressMeter* meter = nullptr)
        : fs_(fs), paths_(paths), volumes_(volumes), stop_(stop), meter_(meter) {}

    // Syncs the new volume, whose every byte is written and whose check is given, writes the
    // journal and the relocated images, and puts the new volume in the place of RESOURCE.AUD.
    // The move of the new volume is the commit point: before it a killed run is rolled back by
    // the next one, after it rolled forward. What would block a move (another spelling of the
    // name, a backup already there) is refused before any file changes. Closes the volumes.
    // Returns only once the journal is durably gone, so that nothing left behind can later act
    // on the new set.
    // Before the journal is written, the new volume is read back through a fresh open: a medium
    // that lost its writes ends the run with 15, every other file as it was.
    void replace(ChunkedCheck newVolume, const std::vector<MapImageWrite>& images);

    // Closes the volumes, puts every file back as it was before the run and removes what the
    // run created; false where some of it is left for the next run to undo.
    bool abandon();

private:
    void confirmNewVolume();
    // Whether the temporary volume's name leads to the file this run filled, which it holds open.
    bool newVolumeAtItsName();
    void writeJournalAndImages();
    void putNewVolumeInPlace();
    void removeOldVolumeAndJournal();
    void step(std::string_view what);
    void undoing(std::string_view what);

    FileSystem& fs_;
    const ResourceSetPaths& paths_;
    Volumes& volumes_;
    StopSignal stop_;
    ProgressMeter* meter_;
    // Given to replace(): the writers' check of the new volume and the images staged.
    ChunkedCheck newVolume_;
    const std::vector<MapImageWrite>* images_ = nullptr;
    bool readVolumeInResdir_ = false;  // the volume read lies in resdir, and goes to the backup
    CommitProgress progress_;
};

}  // namespace velmoran
