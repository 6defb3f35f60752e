#include "commit/recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "commit/commit.h"
#include "commit/journal.h"
#include "commit/map_images.h"
#include "files/move_file.h"
#include "files/resource_set.h"
#include "files/volume_check.h"

namespace velmoran {

namespace {

[[noreturn]] void refuse() { throw Failure(ExitCode::CannotRecover); }

bool isPresent(FileSystem& fs, const std::string& path) {
    const Presence presence = fs.lookUp(path).presence;
    if (presence == Presence::Unknown) refuse();
    return presence == Presence::Found;
}

VolumeCheck checkOf(FileSystem& fs, const std::string& path) {
    const std::optional<VolumeCheck> check = checkVolumeAt(fs, path);
    if (!check) refuse();
    return *check;
}

void removeOrRefuse(FileSystem& fs, const std::string& path) {
    if (!fs.remove(path)) refuse();
}

bool isEmpty(FileSystem& fs, const std::string& path) {
    const std::optional<std::uint64_t> size = fs.openReadOnly(path).size();
    if (!size) refuse();
    return *size == 0;
}

// The journal, when it is this user's, whole, and describes files of this set: every
// image lies within its file as the file now stands (a file no longer there is passed over).
JournalContents trustedJournal(FileSystem& fs, const ResourceSetPaths& paths) {
    const std::optional<std::uint64_t> bound = journalSizeBound(fs, paths);
    if (!bound) refuse();
    const std::optional<std::vector<std::uint8_t>> bytes = readJournal(fs, paths, *bound);
    if (!bytes) refuse();
    std::optional<JournalContents> journal = decodeJournal(bytes->data(), bytes->size());
    if (!journal) refuse();
    for (const MapImageWrite& write : journal->writes) {
        const std::string path = paths.inResdir(write.fileName);
        if (!isPresent(fs, path)) continue;
        const std::optional<std::uint64_t> size = fs.openReadOnly(path).size();
        if (!size || std::uint64_t{write.offset} + write.original.size() > *size) refuse();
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
    std::vector<bool> relocatedInPlace;
    std::vector<bool> originalInPlace;
};

void findImageFiles(FileSystem& fs, const ResourceSetPaths& paths, const JournalContents& journal, ImageFilesFound& found) {
    for (const MapImageWrite& write : journal.writes) {
        const std::string path = paths.inResdir(write.fileName);
        if (!isPresent(fs, path)) continue;
        const std::optional<FileId> id = fs.identityAt(path);
        if (!id) refuse();
        found.present.push_back(write);
        found.present.back().file = *id;
    }
    found.files = imageFilesOf(found.present);
    for (const ImageFile& file : found.files) {
        const ReachedFile reached = reachFile(fs, paths.inResdir(file.name), file.id, false);
        if (reached.reach != Reach::Opened) refuse();
        bool relocated = true;
        bool original = true;
        for (const ImageSpan& span : file.spans) {
            std::vector<std::uint8_t> actual(span.relocated.size());
            if (reached.file.readAt(span.offset, actual.data(), actual.size()) != actual.size() ||
                !holdsImageBytes(file.images, span.offset, actual.data(), actual.size())) {
                refuse();
            }
            relocated = relocated && actual == span.relocated;
            original = original && actual == span.original;
        }
        found.relocatedInPlace.push_back(relocated);
        found.originalInPlace.push_back(original);
    }
}

// Puts one side of the images into every file that does not hold it yet.
void putImagesWhereNeeded(FileSystem& fs, const ResourceSetPaths& paths, const ImageFilesFound& found, ImageSide side) {
    const std::vector<bool>& inPlace = side == ImageSide::Relocated ? found.relocatedInPlace : found.originalInPlace;
    std::vector<ImageFile> needed;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        if (!inPlace[i]) needed.push_back(found.files[i]);
    }
    std::vector<bool> touched;
    const ImagesOutcome outcome = putImages(fs, paths.resdir, needed, side, true, touched);
    if (outcome.kind == ImagesOutcome::Kind::ReadBackWrong) throw Failure(ExitCode::WriteNotReadBack, outcome.fileName);
    if (outcome.kind != ImagesOutcome::Kind::Done) refuse();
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
    bool newVolumeInPlace = false;
    bool newVolumeAside = false;
};

RecoveryPlan planRecovery(FileSystem& fs, const ResourceSetPaths& paths) {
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
    const auto isNewVolume = [&](const std::string& path) {
        return isPresent(fs, path) && checkOf(fs, path) == journal.newVolume;
    };
    // So too an empty audio volume or backup is a move of a volume cut there, and counts as
    // absent; the volume it held is beyond reach, and what is left is decided without it.
    const auto isVolume = [&](const std::string& path) {
        return isPresent(fs, path) && (journal.newVolume.size == 0 || !isEmpty(fs, path));
    };
    plan.audioCut = isPresent(fs, audioPath) && !isVolume(audioPath);
    plan.backupCut = journal.readVolumeInResdir && isPresent(fs, backupPath) && !isVolume(backupPath);
    // The backup counts only where the run made one.
    plan.backupPresent = journal.readVolumeInResdir && isVolume(backupPath);
    plan.audioPresent = isVolume(audioPath);
    const bool audioPresent = plan.audioPresent;
    // The audio volume's content is read once: it decides the way, and the backup is held to it.
    const VolumeCheck audioCheck = audioPresent ? checkOf(fs, audioPath) : VolumeCheck{};
    plan.newVolumeInPlace = audioPresent && audioCheck == journal.newVolume;
    plan.newVolumeAside = isNewVolume(temporaryPath);

    if (plan.newVolumeInPlace ||
        (!audioPresent && !plan.backupPresent && journal.readVolumeInResdir && plan.newVolumeAside)) {
        plan.way = Recovery::RolledForward;
    } else if (audioPresent) {
        // A backup beside the old volume is the same volume under a second name, the
        // backup's move cut between its steps; anything else is not this run's to settle.
        if (plan.backupPresent && checkOf(fs, backupPath) != audioCheck) refuse();
        plan.way = Recovery::RolledBack;
    } else if (plan.backupPresent || !journal.readVolumeInResdir) {
        plan.way = Recovery::RolledBack;
    } else {
        // Neither the old volume nor a whole new one is there.
        refuse();
    }
    return plan;
}

}  // namespace

RecoveryForecast forecastRecovery(FileSystem& fs, const ResourceSetPaths& paths) {
    const RecoveryPlan plan = planRecovery(fs, paths);
    RecoveryForecast forecast{plan.way, {}, std::nullopt};
    if (plan.way != Recovery::RolledBack) return forecast;
    // The merged spans, which overlap no other: what each file holds once the recovery is done.
    for (const ImageFile& file : plan.images.files) {
        for (const ImageSpan& span : file.spans) {
            forecast.imagesPutBack.push_back(
                {file.name, file.id, static_cast<std::uint32_t>(span.offset), span.original, span.original});
        }
    }
    if (!plan.audioPresent && plan.backupPresent) forecast.audioVolumeFrom = paths.backup;
    return forecast;
}

Recovery recoverInterruptedRun(FileSystem& fs, const ResourceSetPaths& paths) {
    const RecoveryPlan plan = planRecovery(fs, paths);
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

    if (plan.way == Recovery::RolledForward) {
        // The new volume took its place (or is the only volume left): finish the run. Every
        // map was relocated before the commit; one found otherwise is relocated again.
        putImagesWhereNeeded(fs, paths, plan.images, ImageSide::Relocated);
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (!plan.newVolumeInPlace && moveFile(fs, temporaryPath, audioPath) != MoveOutcome::Moved) refuse();
        if (plan.newVolumeInPlace && plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
    } else if (plan.audioPresent) {
        // The old volume stands in its place.
        putImagesWhereNeeded(fs, paths, plan.images, ImageSide::Original);
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
        if (plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
    } else {
        // Killed between moving the old volume aside and putting the new one in its place,
        // or, with the audio volume read from elsewhere, before the new one took its place.
        putImagesWhereNeeded(fs, paths, plan.images, ImageSide::Original);
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (plan.backupPresent && moveFile(fs, backupPath, audioPath) != MoveOutcome::Moved) refuse();
        if (plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
    }
    if (!fs.syncDirectory(paths.resdir)) refuse();
    removeOrRefuse(fs, journalPath);
    fs.syncDirectory(paths.resdir);
    return plan.way;
}

}  // namespace velmoran
