#pragma once

#include <string>

#include "files/file_system.h"

namespace velmoran {

// Moves the file at from to exactly the last component's spelling of to, within one
// directory, never replacing an entry of that spelling, with whichever rename the host
// offers: the atomic no-replace rename; else a hard link, made durable, and the removal of
// the old name;
// else, where the file system has neither (FAT and exFAT through FUSE), a plain rename once
// nothing is seen at to, which is sound while the caller holds the directory. A move found
// half done, both names one file, is finished. The file is then synced under its new name,
// so that its new entry holds it; the directory is left for the caller to sync.
//
enum class MoveOutcome {
    Moved,
    // The move cannot be made: the file is at from, or, where putting a link back failed
    // too, at both names, which a later move of either finishes.
    NotMoved,
    NotDurable,  // moved, but the sync under the new name failed
};
MoveOutcome moveFile(FileSystem& fs, const std::string& from, const std::string& to);

// Whether an entry of exactly the last component's spelling of path exists; Unknown when
// that cannot be told.
Presence exactPresence(FileSystem& fs, const std::string& path);

}  // namespace velmoran
