#include "driver/run.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "driver/command_line.h"
#include "driver/file_names.h"
#include "driver/recovery.h"
#include "maps/map_passes.h"
#include "maps/map_write_back.h"

namespace velmoran {

namespace {

// Takes the handle just opened as a volume, with its identity; a volume that could not be
// opened, or whose identity cannot be had, ends the run with failure.
FileId takeVolume(RunState& state, int& slot, int handle, ExitCode failure) {
    slot = handle;
    const std::optional<FileId> id = handle == kNoHandle ? std::nullopt : state.fs.identity(handle);
    if (!id) {
        closeVolumes(state);
        throw Failure(failure);
    }
    return *id;
}

// Creates a new file at path in place of a leftover one, which is removed, never emptied,
// so that its other names keep their content; kNoHandle where the leftover may not go.
int createAfresh(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep = {}) {
    if (!leftoverMayGo(fs, path, keep)) return kNoHandle;
    if (fs.lookUp(path).presence == Presence::Found && !fs.remove(path)) return kNoHandle;
    return fs.createExclusive(path);
}

}  // namespace

bool leftoverMayGo(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep) {
    const Lookup leftover = fs.lookUp(path);
    if (leftover.presence != Presence::Found) return leftover.presence == Presence::Missing;
    if (leftover.symbolicLink) return false;
    const std::optional<FileId> id = fs.identityAt(path);
    return id && std::find(keep.begin(), keep.end(), *id) == keep.end();
}

AudioVolumeInResdir findAudioVolumeInResdir(FileSystem& fs, const std::string& resdir, const FileId& audioId) {
    const Lookup existing = fs.lookUp(makePath(resdir, kAudioVolumeName));
    AudioVolumeInResdir found{existing.presence, std::nullopt};
    if (existing.presence == Presence::Found &&
        fs.identityAt(makePath(resdir, existing.name)) == std::optional<FileId>(audioId)) {
        found.readVolumeName = existing.name;
    }
    return found;
}

void openVolumes(RunState& state, bool resdirHeld) {
    FileSystem& fs = state.fs;
    Volumes& volumes = state.volumes;
    const std::string& audioDirectory = state.auddir.empty() ? state.resdir : state.auddir;
    volumes.audioId = takeVolume(state, volumes.audio, fs.openReadOnly(makePath(audioDirectory, kAudioVolumeName)),
                                 ExitCode::CannotOpenAudioVolume);
    volumes.resourceId = takeVolume(state, volumes.resource,
                                    fs.openReadWrite(makePath(state.resdir, kResourceVolumeName)),
                                    ExitCode::CannotOpenResourceVolume);
    const std::string temporaryPath = makePath(state.resdir, kTemporaryVolumeName);
    volumes.temporary =
        resdirHeld ? createAfresh(fs, temporaryPath, {volumes.audioId, volumes.resourceId}) : kNoHandle;
    const std::optional<FileId> temporaryId =
        volumes.temporary == kNoHandle ? std::nullopt : fs.identity(volumes.temporary);
    if (!temporaryId) {
        const bool created = volumes.temporary != kNoHandle;
        closeVolumes(state);
        if (created) fs.remove(temporaryPath);
        throw Failure(ExitCode::CannotOpenTemporaryVolume);
    }
    volumes.temporaryId = *temporaryId;
    state.audioReader.attach(fs, volumes.audio);
    state.temporaryWriter.attach(fs, volumes.temporary);
}

void closeVolumes(RunState& state) {
    state.temporaryWriter.abandon();
    for (int* handle : {&state.volumes.audio, &state.volumes.resource, &state.volumes.temporary}) {
        if (*handle != kNoHandle) state.fs.close(*handle);
        *handle = kNoHandle;
    }
}

namespace {

void writeJournal(RunState& state, const CommitProgress& progress, const std::vector<MapImageWrite>& writes) {
    FileSystem& fs = state.fs;
    const std::vector<std::uint8_t> journal = encodeJournal(progress.audioName, state.volumes.temporaryId, writes);
    const int handle = createAfresh(fs, makePath(state.resdir, kJournalName));
    if (handle == kNoHandle) throw Failure(ExitCode::DiskFull);
    const bool written = fs.write(handle, journal.data(), journal.size()) == static_cast<long>(journal.size()) &&
                         fs.sync(handle);
    fs.close(handle);
    if (!written || !fs.syncDirectory(state.resdir)) throw Failure(ExitCode::DiskFull);
}

// Makes the new volume durable. The old volume's cached content would otherwise be let go
// when its backup is removed, after the commit point; where it is to be removed, that is
// done meanwhile, while the disk takes the new volume.
bool syncTemporaryVolume(RunState& state, bool releaseReadVolume) {
    FileSystem& fs = state.fs;
    std::jthread releasing;
    if (releaseReadVolume) {
        try {
            releasing = std::jthread([&fs, handle = state.volumes.audio] { fs.releaseCache(handle); });
        } catch (const std::system_error&) {
            // Only the removal of the backup takes longer.
        }
    }
    return fs.sync(state.volumes.temporary);
}

// Writes the relocated maps and puts the new volume in the place of RESOURCE.AUD. The
// rename of the temporary volume is the commit point: before it a killed run is rolled
// back by the next one, after it rolled forward.
void replaceAudioVolume(RunState& state, CommitProgress& progress, const std::vector<MapImageWrite>& writes) {
    FileSystem& fs = state.fs;
    const std::string& resdir = state.resdir;
    checkStopSignal(state);
    state.temporaryWriter.finish();

    // Whether the volume that was read lies at the target is decided by identity: two
    // spellings of one directory are one directory, and a file never read is never moved.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs, resdir, state.volumes.audioId);
    if (existing.presence == Presence::Unknown) throw Failure(ExitCode::CannotRenameTemporaryVolume);
    const bool readVolumeInResdir = existing.readVolumeName.has_value();
    progress.audioName = existing.readVolumeName.value_or(std::string(kAudioVolumeName));

    if (!syncTemporaryVolume(state, readVolumeInResdir)) throw Failure(ExitCode::DiskFull);
    closeVolumes(state);

    // Set first: a journal cut short by a failure is removed with the rest.
    progress.journalWritten = true;
    writeJournal(state, progress, writes);
    checkStopSignal(state);
    writeRelocatedImages(fs, resdir, writes);
    checkStopSignal(state);

    if (readVolumeInResdir) {
        if (!fs.renameNoReplace(makePath(resdir, progress.audioName), makePath(resdir, kBackupName))) {
            throw Failure(ExitCode::CannotDeleteAudioVolume);
        }
        progress.backupMade = true;
    }
    // The file the run filled is the file it puts in place, whatever else lies in resdir.
    const std::string temporaryPath = makePath(resdir, kTemporaryVolumeName);
    if (fs.identityAt(temporaryPath) != std::optional<FileId>(state.volumes.temporaryId) ||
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

}  // namespace

void abandonRun(RunState& state, const CommitProgress& progress, const std::vector<MapImageWrite>& writes) {
    FileSystem& fs = state.fs;
    const std::string& resdir = state.resdir;
    closeVolumes(state);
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
    if (fs.identityAt(temporaryPath) == std::optional<FileId>(state.volumes.temporaryId)) fs.remove(temporaryPath);
    // The journal goes last, once what it would undo is durably undone.
    if (progress.journalWritten && fs.syncDirectory(resdir)) fs.remove(makePath(resdir, kJournalName));
    fs.syncDirectory(resdir);
}

namespace {

// The run's hold on resdir, let go when the run ends.
class ResdirHold {
public:
    explicit ResdirHold(FileSystem& fs) : fs_(fs) {}
    ~ResdirHold() {
        if (lock_.state == LockState::Held) fs_.close(lock_.handle);
    }
    ResdirHold(const ResdirHold&) = delete;
    ResdirHold& operator=(const ResdirHold&) = delete;

    // A second run in resdir touches nothing. Where resdir cannot be taken at all, the run
    // goes on to fail on the volumes it cannot open, or on the temporary volume.
    void take(const std::string& resdir) {
        lock_ = fs_.lockDirectory(resdir);
        if (lock_.state == LockState::Busy) throw Failure(ExitCode::CannotOpenTemporaryVolume);
    }
    bool held() const { return lock_.state == LockState::Held; }

private:
    FileSystem& fs_;
    DirectoryLock lock_;
};

RunOutcome reportFailure(std::ostream& out, const Failure& failure) {
    out << failure.what() << std::flush;
    return {static_cast<int>(failure.code()), 0};
}

RunOutcome convert(RunState& state, const std::vector<std::string>& arguments, std::ostream& out) {
    ResdirHold resdirHold(state.fs);
    try {
        parseCommandLine(state, arguments);
        resdirHold.take(state.resdir);
        if (resdirHold.held() && recoverInterruptedRun(state) == Recovery::RolledForward) return {};
        state.silenceFiller.fill(kSilence);
        openVolumes(state, resdirHold.held());
    } catch (const Failure& failure) {
        return reportFailure(out, failure);
    } catch (const std::bad_alloc&) {
        const RunOutcome outcome = reportFailure(out, Failure(ExitCode::NotEnoughMemory));
        abandonRun(state, {}, {});
        return outcome;
    }

    CommitProgress progress;
    MapWriteBack writeBack;
    const auto abandonWith = [&](const Failure& failure) {
        const RunOutcome outcome = reportFailure(out, failure);
        abandonRun(state, progress, writeBack.writes());
        return outcome;
    };
    try {
        state.outputPosition = 0;
        state.numberRegistry.clear();
        relocateNumberedMaps(state, writeBack);
        relocateEmbeddedMaps(state, writeBack);
        replaceAudioVolume(state, progress, writeBack.writes());
        return {};
    } catch (const Failure& failure) {
        return abandonWith(failure);
    } catch (const std::bad_alloc&) {
        return abandonWith(Failure(ExitCode::NotEnoughMemory));
    } catch (const Interrupted& interrupted) {
        abandonRun(state, progress, writeBack.writes());
        return {128 + interrupted.signalNumber(), interrupted.signalNumber()};
    }
}

}  // namespace

RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const volatile std::sig_atomic_t* stopSignal) {
    try {
        RunState state(fs);
        state.stopSignal = stopSignal;
        return convert(state, arguments, out);
    } catch (const std::bad_alloc&) {
        // The run's buffers could not be had: nothing has been touched.
        return reportFailure(out, Failure(ExitCode::NotEnoughMemory));
    }
}

}  // namespace velmoran
