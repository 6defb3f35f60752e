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

}  // namespace

Recovery recoverInterruptedRun(RunState& state) {
    FileSystem& fs = state.fs;
    const std::string& resdir = state.resdir;
    const std::string journalPath = makePath(resdir, kJournalName);
    if (!fs.existingName(journalPath)) return Recovery::NothingToDo;

    const std::vector<std::uint8_t> bytes = readWholeFile(fs, journalPath);
    const std::optional<JournalContents> journal = decodeJournal(bytes.data(), bytes.size());
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeRenameName);
    const std::optional<FileId> temporary = fs.identityAt(temporaryPath);

    Recovery outcome = Recovery::RolledBack;
    if (!journal) {
        // Killed while the journal was written: no map had been changed yet.
        if (temporary) removeOrFail(fs, temporaryPath);
    } else if (temporary == journal->newVolume) {
        // Killed before the new volume took its place.
        if (!restoreOriginalImages(fs, resdir, journal->writes)) throw Failure(ExitCode::DiskFull);
        if (fs.existingName(makePath(resdir, kBackupName)) &&
            !fs.renameNoReplace(makePath(resdir, kBackupName), makePath(resdir, journal->audioName))) {
            throw Failure(ExitCode::CannotRenameTemporaryVolume);
        }
        removeOrFail(fs, temporaryPath);
    } else if (fs.identityAt(makePath(resdir, journal->audioName)) == journal->newVolume) {
        // Killed after the new volume took its place: only the clean-up was left.
        if (fs.existingName(makePath(resdir, kBackupName))) removeOrFail(fs, makePath(resdir, kBackupName));
        outcome = Recovery::RolledForward;
    }
    // Otherwise the journal belongs to a run whose files are gone: nothing of it applies.
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);
    removeOrFail(fs, journalPath);
    fs.syncDirectory(resdir);
    return outcome;
}

}  // namespace velmoran
