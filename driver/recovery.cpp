#include "driver/recovery.h"

#include <optional>
#include <vector>

#include "common/failure.h"
#include "common/resource_set.h"
#include "driver/commit.h"
#include "driver/journal.h"

namespace velmoran {

namespace {

void removeOrFail(FileSystem& fs, const std::string& path) {
    if (!fs.remove(path)) throw Failure(ExitCode::CannotRecover);
}

// Whether an entry is at path; a failure when that cannot be told.
bool isPresent(FileSystem& fs, const std::string& path) {
    const Presence presence = fs.lookUp(path).presence;
    if (presence == Presence::Unknown) throw Failure(ExitCode::CannotRecover);
    return presence == Presence::Found;
}

// The identity of the file at path, or nothing when there is none; a failure when that
// cannot be told.
std::optional<FileId> identityIfPresent(FileSystem& fs, const std::string& path) {
    if (!isPresent(fs, path)) return std::nullopt;
    const std::optional<FileId> id = fs.identityAt(path);
    if (!id) throw Failure(ExitCode::CannotRecover);
    return id;
}

}  // namespace

Recovery recoverInterruptedRun(FileSystem& fs, const std::string& resdir) {
    const std::string journalPath = makePath(resdir, kJournalName);
    if (!isPresent(fs, journalPath)) return Recovery::NothingToDo;

    const std::optional<std::vector<std::uint8_t>> bytes = readJournal(fs, resdir);
    if (!bytes) throw Failure(ExitCode::CannotRecover);
    const std::optional<JournalContents> journal = decodeJournal(bytes->data(), bytes->size());
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    const std::string backupPath = makePath(resdir, kBackupName);

    Recovery outcome = Recovery::RolledBack;
    if (!journal) {
        // Killed while the journal was written: no map had been changed yet.
        if (isPresent(fs, temporaryPath)) removeOrFail(fs, temporaryPath);
    } else if (identityIfPresent(fs, makePath(resdir, journal->audioName)) == journal->newVolume) {
        // Killed after the new volume took its place: only the clean-up was left.
        if (isPresent(fs, backupPath)) removeOrFail(fs, backupPath);
        outcome = Recovery::RolledForward;
    } else {
        // The new volume is not in place, whatever became of it (not yet renamed, removed,
        // replaced): every map goes back, and so does the audio volume moved aside. The
        // journal stays until all of it is done, so a run that cannot finish the job here
        // leaves it for the next.
        if (!restoreOriginalImages(fs, resdir, journal->writes)) throw Failure(ExitCode::CannotRecover);
        if (isPresent(fs, backupPath) && !fs.renameNoReplace(backupPath, makePath(resdir, journal->audioName))) {
            throw Failure(ExitCode::CannotRecover);
        }
        if (identityIfPresent(fs, temporaryPath) == journal->newVolume) removeOrFail(fs, temporaryPath);
    }
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::CannotRecover);
    removeOrFail(fs, journalPath);
    fs.syncDirectory(resdir);
    return outcome;
}

}  // namespace velmoran
