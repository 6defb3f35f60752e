#include "commit/recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "commit/journal.h"
#include "commit/map_images.h"
#include "files/move_file.h"
#include "files/resource_set.h"
#include "files/volume_check.h"

namespace velmoran {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw Failure(ExitCode::CannotRecover).because(why); }

bool isPresent(FileSystem& fs, const std::string& path) {
    const Presence presence = fs.lookUp(path).presence;
    if (presence == Presence::Unknown) refuse("a name of the set could not be looked up");
    return presence == Presence::Found;
}

std::uint64_t sizeOf(FileSystem& fs, const std::string& path) {
    const std::optional<std::uint64_t> size = fs.openReadOnly(path).size();
    if (!size) refuse(lastComponent(path) + " could not be looked at");
    return *size;
}

VolumeCheck checkOf(FileSystem& fs, const std::string& path, DigestKind kind, const StopSignal& stop) {
    const std::optional<VolumeCheck> check = checkVolumeAt(fs, path, kind, stop);
    if (!check) refuse(lastComponent(path) + " could not be read");
    return *check;
}

void removeOrRefuse(FileSystem& fs, const std::string& path) {
    if (!fs.remove(path)) refuse(lastComponent(path) + " could not be removed: " + fs.failureReason());
}

bool isEmpty(FileSystem& fs, const std::string& path) { return sizeOf(fs, path) == 0; }

// The journal, when it is this user's, whole, and describes files of this set: every
// image lies within its file as the file now stands (a file no longer there is passed over).
JournalContents trustedJournal(FileSystem& fs, const ResourceSetPaths& paths) {
    const std::optional<std::uint64_t> bound = journalSizeBound(fs, paths);
    if (!bound) refuse("the set's files could not be looked at");
    const std::optional<JournalFile> file = readJournal(fs, paths, *bound);
    if (!file) refuse("it is a link, larger than any journal of this set, or cannot be read");
    std::optional<JournalContents> journal = decodeJournal(file->bytes.data(), file->bytes.size());
    if (!journal) refuse("it is damaged, or names files a run does not write");
    if (!journalOwnerTrusted(fs, paths, *journal, file->facts)) {
        refuse("it is another user's, beside files that are not theirs");
    }
    for (const MapImageWrite& write : journal->writes) {
        const std::string path = paths.inResdir(write.fileName);
        if (!isPresent(fs, path)) continue;
        const std::optional<std::uint64_t> size = fs.openReadOnly(path).size();
        if (!size || std::uint64_t{write.offset} + write.original.size() > *size) {
            refuse("it places an image past the end of " + write.fileName);
        }
    }
    return std::move(*journal);
}

// The files the journal's images go into, as they now stand: each known from here on by the
// identity it has now, and holding, byte by byte, what the killed run found or put there (the
// original images, the relocated ones, or a write of one over the other cut short). A file
// holding anything else is not this journal's to change, and the recovery refuses before it
// changes anything. A file no longer there is passed over.
struct ImageFilesFound {
    std::vector<MapImageWrite> present;  // the journal's images of the files still there
    std::vector<ImageFile> files;
};

void findImageFiles(FileSystem& fs, const ResourceSetPaths& paths, const JournalContents& journal, ImageFilesFound& found) {
    for (const MapImageWrite& write : journal.writes) {
        const std::string path = paths.inResdir(write.fileName);
        if (!isPresent(fs, path)) continue;
        const std::optional<FileId> id = fs.identityAt(path);
        if (!id) refuse(write.fileName + " could not be looked at");
        found.present.push_back(write);
        found.present.back().file = *id;
    }
    found.files = imageFilesOf(found.present);
    for (const ImageFile& file : found.files) {
        const ReachedFile reached = reachFile(fs, paths.inResdir(file.name), file, Access::Read);
        if (reached.reach != Reach::Opened) {
            refuse(file.name + " now leads to another file than the one the killed run wrote, or cannot be read");
        }
        for (const ImageSpan& span : file.spans) {
            std::vector<std::uint8_t> actual(span.relocated.size());
            if (reached.file.readAt(span.offset, actual.data(), actual.size()) != actual.size() ||
                !holdsImageBytes(file.images, span.offset, actual.data(), actual.size())) {
                refuse(file.name +
                       " holds, where the journal's images lie, bytes that are neither the ones it had nor the relocated ones");
            }
        }
    }
}

// Puts one side of the images into every file, and reads them back: what a file seemed to hold
// when the recovery was planned (a medium may serve a stale read) never stands for a write.
void putImagesBack(FileSystem& fs, const ResourceSetPaths& paths, const ImageFilesFound& found, ImageSide side) {
    std::vector<bool> touched;
    const ImagesOutcome outcome = putImages(fs, paths.resdir, found.files, side, MissingFile::PassesOver, touched);
    if (outcome.kind == ImagesOutcome::Kind::ReadBackWrong) throw Failure(ExitCode::WriteNotReadBack, outcome.fileName);
    if (outcome.kind != ImagesOutcome::Kind::Done) refuse(outcome.fileName + " could not be written: " + fs.failureReason());
}

// What a killed run left, and so which way the recovery goes, found by reading alone.
struct RecoveryPlan {
    Recovery way = Recovery::NothingToDo;
    bool emptyJournal = false;
    JournalContents journal;
    ImageFilesFound images;
    bool audioCut = false;
    bool backupCut = false;
    bool backupPresent = false;
    bool audioPresent = false;
    bool temporaryPresent = false;
    bool newVolumeInPlace = false;
};

RecoveryPlan planRecovery(FileSystem& fs, const ResourceSetPaths& paths, const StopSignal& stop) {
    RecoveryPlan plan;
    const std::string& journalPath = paths.journal;
    const Presence journalPresence = fs.lookUp(journalPath).presence;
    if (journalPresence == Presence::Unknown) plan.way = Recovery::CannotTell;
    if (journalPresence != Presence::Found) return plan;

    // A FAT file system's rename leaves the new entry empty until the file is synced: an
    // empty journal is one whose move into place a power loss cut, before any map changed.
    if (isEmpty(fs, journalPath)) {
        plan.emptyJournal = true;
        return plan;
    }
    plan.journal = trustedJournal(fs, paths);
    const JournalContents& journal = plan.journal;
    findImageFiles(fs, paths, journal, plan.images);
    const std::string audioPath = paths.inResdir(journal.audioName);
    const std::string& temporaryPath = paths.temporaryVolume;
    const std::string& backupPath = paths.backup;
    const VolumeCheck& newVolume = journal.newVolume;
    // A size other than the new volume's rules a file out without reading it.
    const auto isNewVolume = [&](const std::string& path) {
        return isPresent(fs, path) && sizeOf(fs, path) == newVolume.size &&
               checkOf(fs, path, newVolume.kind, stop) == newVolume;
    };
    // So too an empty audio volume or backup is a move of a volume cut there, and counts as
    // absent; the volume it held is beyond reach, and what is left is decided without it.
    const auto isVolume = [&](const std::string& path) {
        return isPresent(fs, path) && (newVolume.size == 0 || !isEmpty(fs, path));
    };
    plan.audioCut = isPresent(fs, audioPath) && !isVolume(audioPath);
    plan.backupCut = journal.readVolumeInResdir && isPresent(fs, backupPath) && !isVolume(backupPath);
    // The backup counts only where the run made one.
    plan.backupPresent = journal.readVolumeInResdir && isVolume(backupPath);
    plan.audioPresent = isVolume(audioPath);
    plan.temporaryPresent = isPresent(fs, temporaryPath);
    plan.newVolumeInPlace = plan.audioPresent && isNewVolume(audioPath);

    if (plan.newVolumeInPlace) {
        plan.way = Recovery::RolledForward;
    } else if (plan.audioPresent) {
        // A backup beside the old volume is the same volume under a second name, the
        // backup's move cut between its steps; anything else is not this run's to settle.
        if (plan.backupPresent && (sizeOf(fs, backupPath) != sizeOf(fs, audioPath) ||
                                   checkOf(fs, backupPath, DigestKind::Chunked, stop) !=
                                       checkOf(fs, audioPath, DigestKind::Chunked, stop))) {
            refuse("VELMORAN.BAK is another volume than the RESOURCE.AUD beside it");
        }
        plan.way = Recovery::RolledBack;
    } else if (plan.backupPresent || !journal.readVolumeInResdir) {
        plan.way = Recovery::RolledBack;
    } else if (isNewVolume(temporaryPath)) {
        // The old volume is gone: only the new one is left, to take its place.
        plan.way = Recovery::RolledForward;
    } else {
        // Neither the old volume nor a whole new one is there.
        refuse("neither the old volume nor a whole new one is there");
    }
    return plan;
}

}  // namespace

RecoveryForecast forecastRecovery(FileSystem& fs, const ResourceSetPaths& paths) {
    const RecoveryPlan plan = planRecovery(fs, paths, StopSignal());
    RecoveryForecast forecast{plan.way, {}, std::nullopt};
    if (plan.way != Recovery::RolledBack) return forecast;
    // The merged spans, which overlap no other: what each file holds once the recovery is done.
    for (const ImageFile& file : plan.images.files) {
        for (const ImageSpan& span : file.spans) {
            forecast.imagesPutBack.push_back(
                {file.name, file.id, static_cast<std::uint32_t>(span.offset),
                 std::vector<std::uint8_t>(span.original.begin(), span.original.end()),
                 std::vector<std::uint8_t>(span.original.begin(), span.original.end())});
        }
    }
    if (!plan.audioPresent && plan.backupPresent) forecast.audioVolumeFrom = paths.backup;
    return forecast;
}

Recovery recoverInterruptedRun(FileSystem& fs, const ResourceSetPaths& paths, const StopSignal& stop) {
    // A stop is heeded while the set is only read; once the recovery changes files it finishes.
    const RecoveryPlan plan = planRecovery(fs, paths, stop);
    const std::string& journalPath = paths.journal;
    if (plan.emptyJournal) {
        removeOrRefuse(fs, journalPath);
        return Recovery::NothingToDo;
    }
    if (plan.way == Recovery::NothingToDo || plan.way == Recovery::CannotTell) return plan.way;
    const JournalContents& journal = plan.journal;
    const std::string audioPath = paths.inResdir(journal.audioName);
    const std::string& temporaryPath = paths.temporaryVolume;
    const std::string& backupPath = paths.backup;
    // What the killed run left under the temporary volume's name beside a volume in place is
    // its own, and goes, as a leftover goes before any run creates the name afresh.
    const auto removeTemporaryVolume = [&] {
        if (plan.temporaryPresent && leftoverMayGo(fs, temporaryPath, {})) removeOrRefuse(fs, temporaryPath);
    };

    if (plan.way == Recovery::RolledForward) {
        // The new volume took its place (or is the only volume left): finish the run. Every
        // map was relocated before the commit.
        putImagesBack(fs, paths, plan.images, ImageSide::Relocated);
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (plan.newVolumeInPlace) {
            removeTemporaryVolume();
        } else if (moveFile(fs, temporaryPath, audioPath) != MoveOutcome::Moved) {
            refuse("the new volume could not be moved to RESOURCE.AUD: " + fs.failureReason());
        }
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
    } else if (plan.audioPresent) {
        // The old volume stands in its place.
        putImagesBack(fs, paths, plan.images, ImageSide::Original);
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
        removeTemporaryVolume();
    } else {
        // Killed between moving the old volume aside and putting the new one in its place,
        // or, with the audio volume read from elsewhere, before the new one took its place.
        putImagesBack(fs, paths, plan.images, ImageSide::Original);
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (plan.backupPresent && moveFile(fs, backupPath, audioPath) != MoveOutcome::Moved) {
            refuse("VELMORAN.BAK could not be moved back to RESOURCE.AUD: " + fs.failureReason());
        }
        removeTemporaryVolume();
    }
    // The killed run's draft of its journal, if it was left (a move cut between its link and its
    // removal), goes with the journal.
    const std::string& draftPath = paths.journalDraft;
    if (exactPresence(fs, draftPath) == Presence::Found && leftoverMayGo(fs, draftPath, {})) fs.remove(draftPath);
    if (!fs.syncDirectory(paths.resdir)) refuse("the directory's entries could not be made durable");
    removeOrRefuse(fs, journalPath);
    fs.syncDirectory(paths.resdir);
    return plan.way;
}

}  // namespace velmoran
