#include "commit/commit.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/failure.h"
#include "commit/journal.h"
#include "files/move_file.h"
#include "files/resource_set.h"

namespace velmoran {

std::optional<Failure> blockedCommit(FileSystem& fs, const ResourceSetPaths& paths, const AudioVolumeInResdir& existing) {
    const auto blocked = [](const std::string& why) { return Failure(ExitCode::CannotRenameTemporaryVolume).because(why); };
    const std::optional<std::vector<std::string>> names =
        existing.presence == Presence::Unknown ? std::nullopt : fs.findFiles(paths.resdir, kAudioVolumeName);
    if (!names) return blocked("the directory could not be read to see what its RESOURCE.AUD is").concerning(paths.resdir);
    for (const std::string& name : *names) {
        if (equalIgnoringAsciiCase(name, kAudioVolumeName) && name != existing.readVolumeName) {
            return blocked(existing.readVolumeName
                               ? "another spelling of its name, " + name + ", is beside RESOURCE.AUD"
                               : "it already holds a RESOURCE.AUD of its own, while the audio volume was read from " +
                                     paths.audioDirectory)
                .concerning(paths.inResdir(name));
        }
    }
    if (!existing.readVolumeName) {
        if (existing.presence != Presence::Missing) {
            return blocked("it already holds a RESOURCE.AUD of its own").concerning(paths.inResdir(kAudioVolumeName));
        }
        return std::nullopt;
    }
    if (fs.lookUp(paths.backup).presence != Presence::Missing) {
        return Failure(ExitCode::CannotDeleteAudioVolume)
            .because("it is already there, so the old volume cannot be moved aside under its name")
            .concerning(paths.backup);
    }
    return std::nullopt;
}

namespace {

Failure anotherFileAtTheNewVolumesName(const ResourceSetPaths& paths) {
    return Failure(ExitCode::CannotRenameTemporaryVolume)
        .because("another file has taken the new volume's name since the run made it")
        .concerning(paths.temporaryVolume);
}

Failure directoryNotDurable(FileSystem& fs, const ResourceSetPaths& paths) {
    const std::string reason = fs.failureReason();
    return Failure(ExitCode::DiskFull)
        .because("its entries could not be made durable" + (reason.empty() ? std::string() : " (" + reason + ")"))
        .concerning(paths.resdir);
}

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

void Commit::step(std::string_view what) {
    if (meter_ != nullptr) meter_->step(what);
}

void Commit::undoing(std::string_view what) {
    if (meter_ != nullptr) meter_->undoing(what);
}

void Commit::replace(ChunkedCheck newVolume, const std::vector<MapImageWrite>& images) {
    newVolume_ = std::move(newVolume);
    images_ = &images;
    stop_.check();

    // Whether the volume that was read lies at the target is decided by identity: two
    // spellings of one directory are one directory, and a file never read is never moved.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs_, paths_.resdir, volumes_.audio.id);
    if (std::optional<Failure> blocked = blockedCommit(fs_, paths_, existing)) throw std::move(*blocked);
    readVolumeInResdir_ = existing.readVolumeName.has_value();
    progress_.audioName = existing.readVolumeName.value_or(std::string(kAudioVolumeName));

    std::jthread releasing = releaseCacheMeanwhile(volumes_.audio.file, readVolumeInResdir_);
    step("Saving the new volume to disk");
    if (!volumes_.temporary.file.sync()) throw Failure(ExitCode::DiskFull).because(volumes_.temporary.file.failureReason());
    if (meter_ != nullptr) meter_->onDisk(newVolume_.volume.size);
    volumes_.audio.file.close();
    volumes_.resource.file.close();
    // The new volume stays open until it is moved: held, it keeps its identity on every host,
    // FUSE FAT among them, which numbers a file anew once the kernel forgets it.
    step(kReadingBackStep);
    confirmNewVolume();

    step("Writing the maps");
    writeJournalAndImages();

    step("Putting the new volume in place");
    // The old volume is closed before it is moved: some hosts move no file that is open.
    if (releasing.joinable()) releasing.join();
    putNewVolumeInPlace();
    step(progress_.backupMade ? "Removing the old volume" : "Removing the journal");
    removeOldVolumeAndJournal();
}

bool Commit::newVolumeAtItsName() {
    return fs_.identityAt(paths_.temporaryVolume) == std::optional<FileId>(volumes_.temporary.id);
}

void Commit::confirmNewVolume() {
    const std::string& path = paths_.temporaryVolume;
    // Read once more where the first read failed or differed: a read may fail once, or be
    // served stale, where the writes reached the disk.
    std::string reason;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const File file = fs_.openReadOnly(path);
        const std::optional<FileId> id = file.identity();
        if (!id) throw Failure(ExitCode::CannotRenameTemporaryVolume).because(fs_.failureReason());
        if (!(*id == volumes_.temporary.id)) throw anotherFileAtTheNewVolumesName(paths_);
        const ReadBack readBack = readBackChunks(file, newVolume_);
        if (readBack == ReadBack::Matches) return;
        if (readBack == ReadBack::Unreadable) reason = file.failureReason();
    }
    throw Failure(ExitCode::WriteNotReadBack, kTemporaryVolumeName).because(reason);
}

void Commit::writeJournalAndImages() {
    writeJournal(fs_, paths_, {progress_.audioName, readVolumeInResdir_, newVolume_.volume, *images_}, progress_.journal);
    stop_.check();
    progress_.imageFiles = imageFilesOf(*images_);
    const ImagesOutcome relocated = putImages(fs_, paths_.resdir, progress_.imageFiles, ImageSide::Relocated,
                                              MissingFile::Fails, progress_.imagesTouched);
    if (relocated.kind != ImagesOutcome::Kind::Done) throw imagesFailure(relocated);
    stop_.check();
}

void Commit::putNewVolumeInPlace() {
    const std::string audioPath = paths_.inResdir(progress_.audioName);
    if (readVolumeInResdir_) {
        progress_.backupMade = true;
        checkMove(fs_, moveFile(fs_, audioPath, paths_.backup), ExitCode::CannotDeleteAudioVolume);
    }
    // The file the run filled is the file it puts in place, whatever else lies in resdir.
    if (!newVolumeAtItsName()) throw anotherFileAtTheNewVolumesName(paths_);
    volumes_.temporary.file.close();
    progress_.newVolumeInPlace = true;
    checkMove(fs_, moveFile(fs_, paths_.temporaryVolume, audioPath), ExitCode::CannotRenameTemporaryVolume);
    if (!fs_.syncDirectory(paths_.resdir)) throw directoryNotDurable(fs_, paths_);
}

void Commit::removeOldVolumeAndJournal() {
    // Held while its name goes, the old volume's room is freed only once the journal is gone:
    // freeing a large file can take a file system a good part of a second (one mounted with
    // discard waits for the disk), which would otherwise lie between the new volume's commit
    // and the journal's removal.
    File oldVolumeHeld;
    if (progress_.backupMade && fs_.removesNameWhileOpen()) oldVolumeHeld = fs_.openReadOnly(paths_.backup);
    if (progress_.backupMade && !fs_.remove(paths_.backup)) {
        throw Failure(ExitCode::CannotDeleteAudioVolume).because(fs_.failureReason()).concerning(paths_.backup);
    }
    // From here on nothing is undone: the old volume is gone. The journal goes only once the
    // backup's removal is durable. One still there would act on the set again, so a run that
    // cannot remove it fails, and the next run completes the job. Once it is removed, a
    // failed sync leaves at most a journal that a power loss brings back, which names this
    // new volume and so only finishes it again; a failure then would have the set converted twice.
    progress_.oldVolumeRemoved = true;
    if ((progress_.backupMade && !fs_.syncDirectory(paths_.resdir)) || !fs_.remove(paths_.journal)) {
        throw Failure(ExitCode::CannotRecover, Wording::ConvertedJournalLeft).because(fs_.failureReason());
    }
    fs_.syncDirectory(paths_.resdir);
}

bool Commit::abandon() {
    const CommitProgress& progress = progress_;
    // Told while the new volume is held open, whose identity lasts then on every host; the
    // commit lets it go only to move it.
    const bool filledAtItsName = volumes_.temporary.file.isOpen() && newVolumeAtItsName();
    closeVolumes(volumes_);
    if (progress.oldVolumeRemoved) return false;
    // Undone in the reverse order of the commit, each file under the exact name it had.
    // Where a step cannot be undone, the rest stays as it is, together with the journal, so
    // that the next run completes the job.
    const std::string audioPath = paths_.inResdir(progress.audioName);
    bool undone = true;
    // No step needs the one before it durable: a power loss that finds the new volume still in
    // place beside maps already put back is finished forward by the next run, from the journal,
    // which goes only once the whole undo is durable.
    if (progress.newVolumeInPlace) {
        undoing("moving the new volume back");
        undone = moveBack(fs_, audioPath, paths_.temporaryVolume);
    }
    if (undone && std::find(progress.imagesTouched.begin(), progress.imagesTouched.end(), true) != progress.imagesTouched.end()) {
        undoing("putting the maps back");
        // Only what was written goes back, into the files it went into: a name that now leads
        // elsewhere had nothing written into what it leads to.
        std::vector<ImageFile> written;
        for (std::size_t i = 0; i < progress.imagesTouched.size(); ++i) {
            if (progress.imagesTouched[i]) written.push_back(progress.imageFiles[i]);
        }
        std::vector<bool> touched;
        undone = putImages(fs_, paths_.resdir, written, ImageSide::Original, MissingFile::PassesOver, touched).kind ==
                 ImagesOutcome::Kind::Done;
    }
    if (undone && progress.backupMade) {
        undoing("moving the old volume back");
        undone = moveBack(fs_, paths_.backup, audioPath);
    }
    if (!undone) return false;
    // Only the file this run created is removed: the one it filled, or the one it moved back,
    // whose identity a rename may have changed (a FAT file's index is its entry's place).
    if (progress.newVolumeInPlace || filledAtItsName) {
        undoing("removing " + std::string(kTemporaryVolumeName));
        fs_.remove(paths_.temporaryVolume);
    }
    if (progress.journal.draftMade && exactPresence(fs_, paths_.journalDraft) == Presence::Found) {
        fs_.remove(paths_.journalDraft);
    }
    // The journal goes last, once what it would undo is durably undone.
    if (progress.journal.mayBeInPlace) {
        if (!fs_.syncDirectory(paths_.resdir)) return false;
        if (!fs_.remove(paths_.journal) && exactPresence(fs_, paths_.journal) != Presence::Missing) return false;
    }
    fs_.syncDirectory(paths_.resdir);
    return true;
}

}  // namespace velmoran
