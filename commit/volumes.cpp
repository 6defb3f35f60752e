#include "commit/volumes.h"

#include "common/failure.h"

namespace velmoran {

namespace {

// The file just opened as a volume, with its identity; one that could not be opened, or
// whose identity cannot be had, ends the run with failure.
OpenVolume takeVolume(FileSystem& fs, File file, ExitCode failure) {
    const std::optional<FileId> id = file.identity();
    if (!id) throw Failure(failure).because(fs.failureReason());
    return {std::move(file), *id};
}

}  // namespace

Volumes openVolumes(FileSystem& fs, const ResourceSetPaths& paths, bool mayCreate) {
    Volumes volumes;
    volumes.audio = takeVolume(fs, fs.openReadOnly(paths.audioVolume), ExitCode::CannotOpenAudioVolume);
    volumes.resource = takeVolume(fs, fs.openReadWrite(paths.resourceVolume), ExitCode::CannotOpenResourceVolume);
    const std::string& temporaryPath = paths.temporaryVolume;
    File temporary = mayCreate ? createAfresh(fs, temporaryPath, {volumes.audio.id, volumes.resource.id}) : File();
    const std::optional<FileId> temporaryId = temporary.identity();
    if (!temporaryId) {
        const std::string reason = mayCreate ? fs.failureReason() : "an interrupted run may have left its journal";
        const bool created = temporary.isOpen();
        temporary.close();
        if (created) fs.remove(temporaryPath);
        throw Failure(ExitCode::CannotOpenTemporaryVolume).because(reason);
    }
    volumes.temporary = {std::move(temporary), *temporaryId};
    return volumes;
}

void closeVolumes(Volumes& volumes) {
    for (OpenVolume* volume : {&volumes.audio, &volumes.resource, &volumes.temporary}) volume->file.close();
}

}  // namespace velmoran
