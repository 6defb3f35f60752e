#include "driver/recovery.h"

#include <vector>

#include "driver/file_names.h"
#include "maps/map_write_back.h"

namespace velmoran {

namespace {

std::vector<std::uint8_t> readWholeFile(FileSystem& fs, const std::string& path) {
    const int handle = fs.openReadOnly(path);
    if (handle == kNoHandle) throw Failure(ExitCode::CannotDeleteAudioVolume);
    const std::int64_t size = fs.size(handle);
    std::vector<std::uint8_t> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
    const long got = size < 0 ? -1 : fs.read(handle, bytes.data(), bytes.size());
    fs.close(handle);
    if (got < 0) throw Failure(ExitCode::CannotDeleteAudioVolume);
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

void removeOrFail(FileSystem& fs, const std::string& path) {
    if (!fs.remove(path)) throw Failure(ExitCode::CannotDeleteAudioVolume);
}

// Whether an entry is at path; a failure when that cannot be told.
bool isPresent(FileSystem& fs, const std::string& path) {
    const Presence presence = fs.lookUp(path).presence;
    if (presence == Presence::Unknown) throw Failure(ExitCode::CannotDeleteAudioVolume);
    return presence == Presence::Found;
}

// The identity of the file at path, or nothing when there is none; a failure when that
// cannot be told.
std::optional<FileId> identityIfPresent(FileSystem& fs, const std::string& path) {
    if (!isPresent(fs, path)) return std::nullopt;
    const std::optional<FileId> id = fs.identityAt(path);
    if (!id) throw Failure(ExitCode::CannotDeleteAudioVolume);
    return id;
}

}  // namespace

Recovery recoverInterruptedRun(RunState& state) {
    FileSystem& fs = state.fs;
    const std::string& resdir = state.resdir;
    const std::string journalPath = makePath(resdir, kJournalName);
    if (!isPresent(fs, journalPath)) return Recovery::NothingToDo;

    const std::vector<std::uint8_t> bytes = readWholeFile(fs, journalPath);
    const std::optional<JournalContents> journal = decodeJournal(bytes.data(), bytes.size());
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
        if (!restoreOriginalImages(fs, resdir, journal->writes)) throw Failure(ExitCode::DiskFull);
        if (isPresent(fs, backupPath) && !fs.renameNoReplace(backupPath, makePath(resdir, journal->audioName))) {
            throw Failure(ExitCode::CannotRenameTemporaryVolume);
        }
        if (identityIfPresent(fs, temporaryPath) == journal->newVolume) removeOrFail(fs, temporaryPath);
    }
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);
    removeOrFail(fs, journalPath);
    fs.syncDirectory(resdir);
    return outcome;
}

}  // namespace velmoran
