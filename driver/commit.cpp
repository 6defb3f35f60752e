#include "driver/commit.h"

#include <system_error>
#include <thread>

#include "common/failure.h"
#include "common/resource_set.h"
#include "driver/journal.h"

namespace velmoran {

namespace {

bool writeImage(const File& file, std::uint32_t offset, const std::vector<std::uint8_t>& image) {
    return file.seek(offset, SeekOrigin::Start) && file.write(image.data(), image.size());
}

// Applies one image of each write to its file, keeping a file open across consecutive
// writes to it. False at the first write, open or sync that fails; where skipMissing, a
// file that no longer exists is passed over, as there is nothing of it to put back.
template <typename Iterator, typename Image>
bool applyImages(FileSystem& fs, const std::string& resdir, Iterator first, Iterator last, Image image,
                 bool skipMissing) {
    File file;
    const std::string* openName = nullptr;
    bool ok = true;
    for (Iterator it = first; it != last && ok; ++it) {
        if (openName == nullptr || *openName != it->fileName) {
            if (file.isOpen()) {
                ok = file.sync();
                file.close();
                if (!ok) break;
            }
            const std::string path = makePath(resdir, it->fileName);
            file = fs.openReadWrite(path);
            openName = &it->fileName;
            if (!file.isOpen()) {
                if (skipMissing && fs.lookUp(path).presence == Presence::Missing) continue;
                return false;
            }
        }
        if (!file.isOpen()) continue;
        ok = writeImage(file, it->offset, image(*it));
    }
    if (file.isOpen()) ok = file.sync() && ok;
    return ok;
}

}  // namespace

void writeRelocatedImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes) {
    if (!applyImages(fs, resdir, writes.begin(), writes.end(),
                     [](const MapImageWrite& write) -> const std::vector<std::uint8_t>& { return write.relocated; },
                     false)) {
        throw Failure(ExitCode::DiskFull);
    }
}

bool restoreOriginalImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes) {
    return applyImages(fs, resdir, writes.rbegin(), writes.rend(),
                       [](const MapImageWrite& write) -> const std::vector<std::uint8_t>& { return write.original; },
                       true);
}

namespace {

// Makes the new volume durable. The old volume's cached content would otherwise be let go
// when its backup is removed, after the commit point; where it is to be removed, that is
// done meanwhile, while the disk takes the new volume.
bool syncTemporaryVolume(const Volumes& volumes, bool releaseReadVolume) {
    std::jthread releasing;
    if (releaseReadVolume) {
        try {
            releasing = std::jthread([&audio = volumes.audio.file] { audio.releaseCache(); });
        } catch (const std::system_error&) {
            // Only the removal of the backup takes longer.
        }
    }
    return volumes.temporary.file.sync();
}

}  // namespace

void replaceAudioVolume(FileSystem& fs, const std::string& resdir, Volumes& volumes, WriteBehind& temporaryWriter,
                        const StopSignal& stop, CommitProgress& progress, const std::vector<MapImageWrite>& writes) {
    stop.check();
    temporaryWriter.finish();

    // Whether the volume that was read lies at the target is decided by identity: two
    // spellings of one directory are one directory, and a file never read is never moved.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs, resdir, volumes.audio.id);
    if (existing.presence == Presence::Unknown) throw Failure(ExitCode::CannotRenameTemporaryVolume);
    const bool readVolumeInResdir = existing.readVolumeName.has_value();
    progress.audioName = existing.readVolumeName.value_or(std::string(kAudioVolumeName));

    if (!syncTemporaryVolume(volumes, readVolumeInResdir)) throw Failure(ExitCode::DiskFull);
    const FileId temporaryId = volumes.temporary.id;
    closeVolumes(volumes, temporaryWriter);

    // Set first: a journal cut short by a failure is removed with the rest.
    progress.journalWritten = true;
    writeJournal(fs, resdir, encodeJournal(progress.audioName, temporaryId, writes));
    stop.check();
    writeRelocatedImages(fs, resdir, writes);
    stop.check();

    if (readVolumeInResdir) {
        if (!fs.renameNoReplace(makePath(resdir, progress.audioName), makePath(resdir, kBackupName))) {
            throw Failure(ExitCode::CannotDeleteAudioVolume);
        }
        progress.backupMade = true;
    }
    // The file the run filled is the file it puts in place, whatever else lies in resdir.
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    if (fs.identityAt(temporaryPath) != std::optional<FileId>(temporaryId) ||
        !fs.renameNoReplace(temporaryPath, makePath(resdir, progress.audioName))) {
        throw Failure(ExitCode::CannotRenameTemporaryVolume);
    }
    progress.newVolumeInPlace = true;
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);

    if (progress.backupMade && !fs.remove(makePath(resdir, kBackupName))) {
        throw Failure(ExitCode::CannotDeleteAudioVolume);
    }
    // From here on nothing is undone: the old volume is gone. A journal left behind names
    // this run's new volume, so the next run sees that the work is done and removes it and
    // any backup a power loss brought back; it goes only once the backup's removal is durable.
    if (!progress.backupMade || fs.syncDirectory(resdir)) fs.remove(makePath(resdir, kJournalName));
    fs.syncDirectory(resdir);
}

void abandonRun(FileSystem& fs, const std::string& resdir, Volumes& volumes, WriteBehind& temporaryWriter,
                const CommitProgress& progress, const std::vector<MapImageWrite>& writes) {
    // The identity is kept: the volumes may have been closed by the commit already.
    const FileId temporaryId = volumes.temporary.id;
    closeVolumes(volumes, temporaryWriter);
    // Undone in the reverse order of the commit. Where a step cannot be undone, the rest
    // stays as it is, together with the journal, so that the next run completes the job.
    bool undone = true;
    if (progress.newVolumeInPlace) {
        // The new volume leaves its place durably before any map goes back, so that a power
        // loss never finds it in place with the old maps.
        undone = fs.renameNoReplace(makePath(resdir, progress.audioName), makePath(resdir, kTemporaryVolumeName)) &&
                 fs.syncDirectory(resdir);
    }
    if (undone && progress.journalWritten) undone = restoreOriginalImages(fs, resdir, writes);
    if (undone && progress.backupMade) {
        undone = fs.renameNoReplace(makePath(resdir, kBackupName), makePath(resdir, progress.audioName));
    }
    if (!undone) return;
    // Only the file this run created is removed.
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    if (fs.identityAt(temporaryPath) == std::optional<FileId>(temporaryId)) fs.remove(temporaryPath);
    // The journal goes last, once what it would undo is durably undone.
    if (progress.journalWritten && fs.syncDirectory(resdir)) fs.remove(makePath(resdir, kJournalName));
    fs.syncDirectory(resdir);
}

}  // namespace velmoran
