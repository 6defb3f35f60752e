#include "driver/run.h"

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

}  // namespace

void openVolumes(RunState& state) {
    FileSystem& fs = state.fs;
    Volumes& volumes = state.volumes;
    const std::string& audioDirectory = state.auddir.empty() ? state.resdir : state.auddir;
    volumes.audioId = takeVolume(state, volumes.audio, fs.openReadOnly(makePath(audioDirectory, kAudioVolumeName)),
                                 ExitCode::CannotOpenAudioVolume);
    volumes.resourceId = takeVolume(state, volumes.resource,
                                    fs.openReadWrite(makePath(state.resdir, kResourceVolumeName)),
                                    ExitCode::CannotOpenResourceVolume);
    // Opening empties the file: it must not be another name of a volume being read.
    const std::string temporaryPath = makePath(state.resdir, kTemporaryVolumeName);
    const std::optional<FileId> existing = fs.identityAt(temporaryPath);
    const bool readVolume = existing && (*existing == volumes.audioId || *existing == volumes.resourceId);
    volumes.temporaryId = takeVolume(state, volumes.temporary, readVolume ? kNoHandle : fs.openTruncated(temporaryPath),
                                     ExitCode::CannotOpenTemporaryVolume);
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
    const int handle = fs.openTruncated(makePath(state.resdir, kJournalName));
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
    const std::optional<std::string> existing = fs.existingName(makePath(resdir, kAudioVolumeName));
    const bool readVolumeInResdir =
        existing && fs.identityAt(makePath(resdir, *existing)) == std::optional<FileId>(state.volumes.audioId);
    progress.audioName = readVolumeInResdir ? *existing : std::string(kAudioVolumeName);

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
    if (!fs.renameNoReplace(makePath(resdir, kTemporaryVolumeRenameName), makePath(resdir, progress.audioName))) {
        throw Failure(ExitCode::CannotRenameTemporaryVolume);
    }
    progress.newVolumeInPlace = true;
    if (!fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);

    if (progress.backupMade && !fs.remove(makePath(resdir, kBackupName))) {
        throw Failure(ExitCode::CannotDeleteAudioVolume);
    }
    // A journal left behind here names this run's new volume: the next run sees that the
    // work is done and removes it.
    fs.remove(makePath(resdir, kJournalName));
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
        undone = fs.renameNoReplace(makePath(resdir, progress.audioName), makePath(resdir, kTemporaryVolumeName));
    }
    if (undone && progress.journalWritten) undone = restoreOriginalImages(fs, resdir, writes);
    if (undone && progress.backupMade) {
        undone = fs.renameNoReplace(makePath(resdir, kBackupName), makePath(resdir, progress.audioName));
    }
    if (!undone) return;
    fs.remove(makePath(resdir, kTemporaryVolumeRenameName));
    if (progress.journalWritten) fs.remove(makePath(resdir, kJournalName));
    fs.syncDirectory(resdir);
}

RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const volatile std::sig_atomic_t* stopSignal) {
    RunState state(fs);
    state.stopSignal = stopSignal;
    try {
        parseCommandLine(state, arguments);
        if (recoverInterruptedRun(state) == Recovery::RolledForward) return {};
        state.silenceFiller.fill(kSilence);
        openVolumes(state);
    } catch (const Failure& failure) {
        out << failure.what() << std::flush;
        return {static_cast<int>(failure.code()), 0};
    }

    CommitProgress progress;
    MapWriteBack writeBack;
    try {
        state.outputPosition = 0;
        state.numberRegistry.clear();
        relocateNumberedMaps(state, writeBack);
        relocateEmbeddedMaps(state, writeBack);
        replaceAudioVolume(state, progress, writeBack.writes());
        return {};
    } catch (const Failure& failure) {
        out << failure.what() << std::flush;
        abandonRun(state, progress, writeBack.writes());
        return {static_cast<int>(failure.code()), 0};
    } catch (const Interrupted& interrupted) {
        abandonRun(state, progress, writeBack.writes());
        return {128 + interrupted.signalNumber(), interrupted.signalNumber()};
    }
}

}  // namespace velmoran
