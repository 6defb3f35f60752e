#pragma once

#include <string>
#include <string_view>

#include "files/resource_set.h"

namespace velmoran {

// Where a run reaches each file of the resource set but its maps: every path made once, from
// the set's directories, for the run, its commit, the recovery and the inspector alike.
struct ResourceSetPaths {
    explicit ResourceSetPaths(const ResourceSetDirectories& directories)
        : resdir(directories.resdir),
          audioDirectory(directories.audioDirectory()),
          audioVolume(makePath(audioDirectory, kAudioVolumeName)),
          resourceVolume(inResdir(kResourceVolumeName)),
          temporaryVolume(inResdir(kTemporaryVolumeName)),
          backup(inResdir(kBackupName)),
          journal(inResdir(kJournalName)),
          journalDraft(inResdir(kJournalDraftName)) {}

    // A file of resdir by its name: a map file, or the spelling of RESOURCE.AUD there.
    std::string inResdir(std::string_view name) const { return makePath(resdir, name); }

    std::string resdir;
    std::string audioDirectory;  // auddir where one is given, resdir otherwise
    std::string audioVolume;
    std::string resourceVolume;
    std::string temporaryVolume;
    std::string backup;
    std::string journal;
    std::string journalDraft;
};

}  // namespace velmoran
