#include "driver/recovery.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "driver/commit.h"
#include "driver/journal.h"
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
JournalContents trustedJournal(FileSystem& fs, const std::string& resdir) {
    const std::optional<std::uint64_t> bound = journalSizeBound(fs, resdir);
    if (!bound) refuse();
    const std::optional<std::vector<std::uint8_t>> bytes = readJournal(fs, resdir, *bound);
    if (!bytes) refuse();
    std::optional<JournalContents> journal = decodeJournal(bytes->data(), bytes->size());
    if (!journal) refuse();
    for (const MapImageWrite& write : journal->writes) {
        const std::string path = makePath(resdir, write.fileName);
        if (!isPresent(fs, path)) continue;
        const std::optional<std::uint64_t> size = fs.openReadOnly(path).size();
        if (!size || std::uint64_t{write.offset} + write.original.size() > *size) refuse();
    }
    return std::move(*journal);
}

// Whether every map holds the image the killed run wrote into it (the later of two
// images over the same bytes winning); a file no longer there is passed over.
bool relocatedImagesInPlace(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const MapImageWrite& write = writes[i];
        std::vector<std::uint8_t> expected = write.relocated;
        const std::uint64_t start = write.offset;
        const std::uint64_t end = start + expected.size();
        for (std::size_t later = i + 1; later < writes.size(); ++later) {
            const MapImageWrite& over = writes[later];
            if (over.fileName != write.fileName) continue;
            const std::uint64_t from = std::max<std::uint64_t>(start, over.offset);
            const std::uint64_t to = std::min<std::uint64_t>(end, over.offset + over.relocated.size());
            for (std::uint64_t at = from; at < to; ++at) expected[at - start] = over.relocated[at - over.offset];
        }
        const std::string path = makePath(resdir, write.fileName);
        if (!isPresent(fs, path)) continue;
        const File file = fs.openReadOnly(path);
        std::vector<std::uint8_t> actual(expected.size());
        if (!file.seek(write.offset, SeekOrigin::Start) || file.read(actual.data(), actual.size()) != actual.size()) {
            refuse();
        }
        if (actual != expected) return false;
    }
    return true;
}

// What a killed run left, and so which way the recovery goes, found by reading alone.
struct RecoveryPlan {
    Recovery way = Recovery::NothingToDo;
    bool emptyJournal = false;
    JournalContents journal;
    bool audioCut = false;
    bool backupCut = false;
    bool backupPresent = false;
    bool audioPresent = false;
    bool newVolumeInPlace = false;
    bool newVolumeAside = false;
};

RecoveryPlan planRecovery(FileSystem& fs, const std::string& resdir) {
    RecoveryPlan plan;
    const std::string journalPath = makePath(resdir, kJournalName);
    const Presence journalPresence = fs.lookUp(journalPath).presence;
    if (journalPresence == Presence::Unknown) plan.way = Recovery::CannotTell;
    if (journalPresence != Presence::Found) return plan;

    // A FAT file system's rename leaves the new entry empty until the file is synced: an
    // empty journal is one whose move into place a power loss cut, before any map changed.
    if (isEmpty(fs, journalPath)) {
        plan.emptyJournal = true;
        return plan;
    }
    plan.journal = trustedJournal(fs, resdir);
    const JournalContents& journal = plan.journal;
    const std::string audioPath = makePath(resdir, journal.audioName);
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    const std::string backupPath = makePath(resdir, kBackupName);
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

Recovery forecastRecovery(FileSystem& fs, const std::string& resdir) { return planRecovery(fs, resdir).way; }

Recovery recoverInterruptedRun(FileSystem& fs, const std::string& resdir) {
    const RecoveryPlan plan = planRecovery(fs, resdir);
    const std::string journalPath = makePath(resdir, kJournalName);
    if (plan.emptyJournal) {
        removeOrRefuse(fs, journalPath);
        return Recovery::NothingToDo;
    }
    if (plan.way == Recovery::NothingToDo || plan.way == Recovery::CannotTell) return plan.way;
    const JournalContents& journal = plan.journal;
    const std::string audioPath = makePath(resdir, journal.audioName);
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    const std::string backupPath = makePath(resdir, kBackupName);

    if (plan.way == Recovery::RolledForward) {
        // The new volume took its place (or is the only volume left): finish the run. Every
        // map was relocated before the commit; one found otherwise is relocated again.
        if (!relocatedImagesInPlace(fs, resdir, journal.writes) &&
            !writeRelocatedImages(fs, resdir, journal.writes, true)) {
            refuse();
        }
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (!plan.newVolumeInPlace && moveFile(fs, temporaryPath, audioPath) != MoveOutcome::Moved) refuse();
        if (plan.newVolumeInPlace && plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
    } else if (plan.audioPresent) {
        // The old volume stands in its place.
        if (!restoreOriginalImages(fs, resdir, journal.writes)) refuse();
        if (plan.backupPresent || plan.backupCut) removeOrRefuse(fs, backupPath);
        if (plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
    } else {
        // Killed between moving the old volume aside and putting the new one in its place,
        // or, with the audio volume read from elsewhere, before the new one took its place.
        if (!restoreOriginalImages(fs, resdir, journal.writes)) refuse();
        if (plan.audioCut) removeOrRefuse(fs, audioPath);
        if (plan.backupPresent && moveFile(fs, backupPath, audioPath) != MoveOutcome::Moved) refuse();
        if (plan.newVolumeAside) removeOrRefuse(fs, temporaryPath);
    }
    if (!fs.syncDirectory(resdir)) refuse();
    removeOrRefuse(fs, journalPath);
    fs.syncDirectory(resdir);
    return plan.way;
}

}  // namespace velmoran
