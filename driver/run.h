#pragma once

#include <csignal>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/run_state.h"
#include "maps/map_write_back.h"

namespace velmoran {

struct RunOutcome {
    int exitCode = 0;
    int signalNumber = 0;  // non-zero: the run was stopped by this signal and cleaned up
};

// One whole run of the converter over arguments (those after the program name): its one
// message goes to out, and files are reached only through fs.
RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const volatile std::sig_atomic_t* stopSignal = nullptr);

// How far the final replacement of the audio volume has come; what abandonRun must undo.
struct CommitProgress {
    bool journalWritten = false;
    bool backupMade = false;  // the audio volume that was read is under the backup name
    bool newVolumeInPlace = false;
    std::string audioName;  // the spelling of RESOURCE.AUD in resdir that the new volume takes
};

// Whether an entry at path may be removed to make room for a file the run creates there:
// true when nothing is there; false for a symbolic link, another name of a file in keep, or
// what cannot be looked at. (The removal itself may still fail, for a directory.)
bool leftoverMayGo(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep);

// The spelling of RESOURCE.AUD in resdir when that file is the audio volume that was read
// (decided by identity); nothing when it is not, or not there. Unknown when resdir cannot be read.
struct AudioVolumeInResdir {
    Presence presence = Presence::Missing;  // of any RESOURCE.AUD in resdir
    std::optional<std::string> readVolumeName;
};
AudioVolumeInResdir findAudioVolumeInResdir(FileSystem& fs, const std::string& resdir, const FileId& audioId);

// Opens the three volumes. The temporary volume is created afresh, and only where the run
// holds resdir, so that no other run's files are touched.
void openVolumes(RunState& state, bool resdirHeld);
void closeVolumes(RunState& state);
// Puts every file back as it was before the run and removes what the run created.
void abandonRun(RunState& state, const CommitProgress& progress, const std::vector<MapImageWrite>& writes);

}  // namespace velmoran
