#include "driver/commit.h"

#include <system_error>
#include <thread>

#include "common/failure.h"
#include "driver/journal.h"
#include "files/move_file.h"
#include "files/resource_set.h"

namespace velmoran {

std::optional<ExitCode> blockedCommit(FileSystem& fs, const std::string& resdir, const AudioVolumeInResdir& existing) {
    if (existing.presence == Presence::Unknown) return ExitCode::CannotRenameTemporaryVolume;
    const std::optional<std::vector<std::string>> names = fs.findFiles(resdir, kAudioVolumeName);
    if (!names) return ExitCode::CannotRenameTemporaryVolume;
    for (const std::string& name : *names) {
        if (equalIgnoringAsciiCase(name, kAudioVolumeName) && name != existing.readVolumeName) {
            return ExitCode::CannotRenameTemporaryVolume;
        }
    }
    if (!existing.readVolumeName) {
        if (existing.presence != Presence::Missing) return ExitCode::CannotRenameTemporaryVolume;
        return std::nullopt;
    }
    if (fs.lookUp(makePath(resdir, kBackupName)).presence != Presence::Missing) return ExitCode::CannotDeleteAudioVolume;
    return std::nullopt;
}

namespace {

// The failure a run ends with when putting map images into their files stopped: a file that
// the name no longer leads to ends it with that file's own code.
Failure imagesFailure(const ImagesOutcome& outcome) {
    switch (outcome.kind) {
        case ImagesOutcome::Kind::Done:
        case ImagesOutcome::Kind::Unwritten: break;
        case ImagesOutcome::Kind::Elsewhere:
            if (equalIgnoringAsciiCase(outcome.fileName, kResourceVolumeName)) {
                return Failure(ExitCode::CannotOpenResourceVolume);
            }
            return Failure(ExitCode::InvalidMapFile, outcome.fileName);
        case ImagesOutcome::Kind::ReadBackWrong: return Failure(ExitCode::WriteNotReadBack, outcome.fileName);
    }
    return Failure(ExitCode::DiskFull);
}


// The old volume's cached content would otherwise be let go when its backup is removed,
// after the commit point; where it is to be removed, that is done meanwhile, on a thread
// that then closes it, while the disk takes the new volume, the journal and the maps.
std::jthread releaseCacheMeanwhile(File& audio, bool releaseReadVolume) {
    if (!releaseReadVolume) return {};
    try {
        return std::jthread([volume = std::move(audio)]() mutable {
            volume.releaseCache();
            volume.close();
        });
    } catch (const std::system_error&) {
        // Only the removal of the backup takes longer.
        return {};
    }
}

}  // namespace

namespace {

// A move of the commit that was not made ends the run with its own code; one made but not
// made durable, as a full disk.
void checkMove(FileSystem& fs, MoveOutcome outcome, ExitCode notMoved) {
    if (outcome == MoveOutcome::NotMoved) throw Failure(notMoved).because(fs.failureReason());
    if (outcome == MoveOutcome::NotDurable) throw Failure(ExitCode::DiskFull).because(fs.failureReason());
}

// Undoes a move that may have been made, cut short or not made at all.
bool moveBack(FileSystem& fs, const std::string& from, const std::string& to) {
    if (exactPresence(fs, from) == Presence::Missing && exactPresence(fs, to) == Presence::Found) return true;
    return moveFile(fs, from, to) == MoveOutcome::Moved;
}

}  // namespace

void replaceAudioVolume(FileSystem& fs, const std::string& resdir, Volumes& volumes, const VolumeCheck& temporaryCheck,
                        const StopSignal& stop, CommitProgress& progress, const std::vector<MapImageWrite>& writes,
                        ProgressMeter* meter) {
    const auto step = [meter](std::string_view what) {
        if (meter != nullptr) meter->step(what);
    };
    stop.check();

    // Whether the volume that was read lies at the target is decided by identity: two
    // spellings of one directory are one directory, and a file never read is never moved.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs, resdir, volumes.audio.id);
    if (const std::optional<ExitCode> blocked = blockedCommit(fs, resdir, existing)) throw Failure(*blocked);
    const bool readVolumeInResdir = existing.readVolumeName.has_value();
    progress.audioName = existing.readVolumeName.value_or(std::string(kAudioVolumeName));

    std::jthread releasing = releaseCacheMeanwhile(volumes.audio.file, readVolumeInResdir);
    step("Waiting for the disk to store the new volume");
    if (!volumes.temporary.file.sync()) throw Failure(ExitCode::DiskFull).because(volumes.temporary.file.failureReason());
    const FileId temporaryId = volumes.temporary.id;
    closeVolumes(volumes);

    step("Writing the maps");
    writeJournal(fs, resdir,
                 encodeJournal({progress.audioName, readVolumeInResdir, temporaryCheck, writes}),
                 progress.journal);
    stop.check();
    progress.imageFiles = imageFilesOf(writes);
    const ImagesOutcome relocated =
        putImages(fs, resdir, progress.imageFiles, ImageSide::Relocated, false, progress.imagesTouched);
    if (relocated.kind != ImagesOutcome::Kind::Done) throw imagesFailure(relocated);
    stop.check();

    const std::string audioPath = makePath(resdir, progress.audioName);
    const std::string backupPath = makePath(resdir, kBackupName);
    step("Putting the new volume in place");
    // The old volume is closed before it is moved: some hosts move no file that is open.
    if (releasing.joinable()) releasing.join();
    if (readVolumeInResdir) {
        progress.backupMade = true;
        checkMove(fs, moveFile(fs, audioPath, backupPath), ExitCode::CannotDeleteAudioVolume);
    }
    // The file the run filled is the file it puts in place, whatever else lies in resdir.
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    if (fs.identityAt(temporaryPath) != std::optional<FileId>(temporaryId)) {
        throw Failure(ExitCode::CannotRenameTemporaryVolume);
    }
    progress.newVolumeInPlace = true;
    checkMove(fs, moveFile(fs, temporaryPath, audioPath), ExitCode::CannotRenameTemporaryVolume);
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);

    if (progress.backupMade && !fs.remove(backupPath)) throw Failure(ExitCode::CannotDeleteAudioVolume);
    // From here on nothing is undone: the old volume is gone. The journal goes only once the
    // backup's removal is durable. One still there would act on the set again, so a run that
    // cannot remove it fails, and the next run completes the job. Once it is removed, a
    // failed sync leaves at most a journal that a power loss brings back, which names this
    // new volume and so only finishes it again; a failure then would have the set converted twice.
    progress.oldVolumeRemoved = true;
    if ((progress.backupMade && !fs.syncDirectory(resdir)) || !fs.remove(makePath(resdir, kJournalName))) {
        throw Failure(ExitCode::CannotRecover, Wording::ConvertedJournalLeft);
    }
    fs.syncDirectory(resdir);
}

bool abandonRun(FileSystem& fs, const std::string& resdir, Volumes& volumes, const CommitProgress& progress) {
    // The identity is kept: the volumes may have been closed by the commit already.
    const FileId temporaryId = volumes.temporary.id;
    closeVolumes(volumes);
    if (progress.oldVolumeRemoved) return false;
    // Undone in the reverse order of the commit, each file under the exact name it had.
    // Where a step cannot be undone, the rest stays as it is, together with the journal, so
    // that the next run completes the job.
    const std::string audioPath = makePath(resdir, progress.audioName);
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    bool undone = true;
    // No step needs the one before it durable: a power loss that finds the new volume still in
    // place beside maps already put back is finished forward by the next run, from the journal,
    // which goes only once the whole undo is durable.
    if (progress.newVolumeInPlace) undone = moveBack(fs, audioPath, temporaryPath);
    if (undone) {
        // Only what was written goes back, into the files it went into: a name that now leads
        // elsewhere had nothing written into what it leads to.
        std::vector<ImageFile> written;
        for (std::size_t i = 0; i < progress.imagesTouched.size(); ++i) {
            if (progress.imagesTouched[i]) written.push_back(progress.imageFiles[i]);
        }
        std::vector<bool> touched;
        undone = putImages(fs, resdir, written, ImageSide::Original, true, touched).kind == ImagesOutcome::Kind::Done;
    }
    if (undone && progress.backupMade) undone = moveBack(fs, makePath(resdir, kBackupName), audioPath);
    if (!undone) return false;
    // Only the file this run created is removed: the one it filled, or the one it moved back,
    // whose identity a rename may have changed (a FAT file's index is its entry's place).
    if (progress.newVolumeInPlace || fs.identityAt(temporaryPath) == std::optional<FileId>(temporaryId)) {
        fs.remove(temporaryPath);
    }
    const std::string draftPath = makePath(resdir, kJournalDraftName);
    if (progress.journal.draftMade && exactPresence(fs, draftPath) == Presence::Found) fs.remove(draftPath);
    // The journal goes last, once what it would undo is durably undone.
    if (progress.journal.mayBeInPlace) {
        if (!fs.syncDirectory(resdir)) return false;
        const std::string journalPath = makePath(resdir, kJournalName);
        if (!fs.remove(journalPath) && exactPresence(fs, journalPath) != Presence::Missing) return false;
    }
    fs.syncDirectory(resdir);
    return true;
}

}  // namespace velmoran
