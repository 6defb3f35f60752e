#include "inspect/inspect.h"

#include "audio/conversion.h"
#include "common/bytes.h"
#include "files/resource_set.h"
#include "host/host_process.h"
#include "inspect/audio_volume_reading.h"
#include "inspect/resource_reading.h"
#include "inspect/verdict.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"

namespace velmoran {

namespace {

ResourceReport refused(std::uint32_t offset, std::string problem) {
    ResourceReport report;
    report.offset = offset;
    report.problem = std::move(problem);
    return report;
}

void describeEntries(AudioVolumeReading& audio, const MapBuffer& image, MapReport& map, std::size_t firstEntry,
                     bool audioOpen) {
    const EntryLayout layout = entryLayout(map.number);
    map.entrySize = layout.size;
    // The loaded map holds a whole terminating entry, and looking at resources leaves the map buffer alone.
    for (std::size_t at = firstEntry; image[at] != kTerminatingEntryMark; at += layout.size) {
        const std::uint32_t offset = readLe32(image.data() + at + layout.offsetField);
        if (!audioOpen) {
            map.entries.push_back(refused(offset, "no audio volume"));
            continue;
        }
        try {
            map.entries.push_back(readResource(audio, offset));
        } catch (const Failure&) {
            map.entries.push_back(refused(offset, "read error"));
        }
    }
}

}  // namespace

bool Inspection::convertible() const { return verdict.exitCode == 0 && verdict.unknown.empty(); }

Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir, bool eightBit) {
    const ResourceSetDirectories directories{resdir, auddir};
    MapState maps;
    AudioVolumeReading reading;
    Inspection inspection;
    VerdictSoFar verdict(inspection.verdict, fs);
    inspection.resdir = resdir;
    inspection.audioVolume = directories.audioVolumePath();

    // Another run working in resdir ends this one at once. The lock is taken only for the
    // instant of that check, never while the set is read: a converter started meanwhile would
    // find it held and end with 12.
    const LockState lockState = fs.lockDirectory(resdir).state;
    if (lockState == LockState::Busy) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume),
                     "Another run of the converter is working in this directory: wait for it to end.");
    }
    bool mayCreate = true;
    bool convertsNothing = false;
    RecoveryForecast recovery;
    inspection.journal =
        foreseeRecovery(fs, resdir, lockState == LockState::Held, verdict, recovery, mayCreate, convertsNothing);
    inspection.convertsNothing = convertsNothing;
    // Where the next run goes back first, the set is read as it will leave it: the maps with
    // the images it puts back laid over them, the audio volume from the backup it moves back.
    for (MapImageWrite& putBack : recovery.imagesPutBack) maps.writeBack.stage(std::move(putBack));
    if (recovery.audioVolumeFrom) inspection.audioVolume = *recovery.audioVolumeFrom;

    OpenVolume audio{fs.openReadOnly(inspection.audioVolume), {}};
    const std::optional<FileId> audioId = audio.file.identity();
    const std::optional<std::uint64_t> audioSize = audioId ? audio.file.size() : std::nullopt;
    if (audioId) audio.id = *audioId;
    if (audioSize) {
        inspection.audioVolumeSize = static_cast<std::int64_t>(*audioSize);
        reading.size = *audioSize;
        reading.reader.attach(audio.file);
    }
    const bool audioOpen = audioId && audioSize;
    OpenVolume resource{fs.openReadOnly(directories.inResdir(kResourceVolumeName)), {}};
    if (const std::optional<FileId> id = resource.file.identity()) {
        resource.id = *id;
    } else {
        resource.file.close();
    }
    // A run that finishes a killed run's clean-up ends there; the rest is what the set holds.
    Verdict ignored;
    VerdictSoFar unused(ignored, fs);
    VerdictSoFar& run = convertsNothing ? unused : verdict;
    checkVolumes(fs, directories, audio, resource, audioOpen, mayCreate, run);

    inspection.freeSpace = fs.freeSpace(resdir);
    const std::string temporaryPath = directories.inResdir(kTemporaryVolumeName);
    if (fs.lookUp(temporaryPath).presence == Presence::Found && leftoverMayGo(fs, temporaryPath, {audio.id, resource.id})) {
        inspection.leftoverBytes = fs.openReadOnly(temporaryPath).size().value_or(0);
    }
    const std::optional<std::uint64_t> room =
        inspection.freeSpace ? std::optional(roomWith(*inspection.freeSpace, inspection.leftoverBytes)) : std::nullopt;
    NewVolumeSoFar newVolume(eightBit, room);
    std::vector<std::string> names;
    try {
        names = listNumberedMapFiles(fs, resdir);
    } catch (const Failure& failure) {
        // A directory that is not there is named for what it is, not for the maps it cannot list.
        const std::string missing = missingDirectory(fs, resdir);
        inspection.problem = missing.empty() ? withoutNewline(failure.what()) : missing;
        run.failOn(failure.code(), resdir, kMapFilePattern);
    }
    for (const std::string& name : names) {
        const std::optional<std::uint16_t> number = mapNumberFromName(name);
        if (!number) continue;
        registerMapNumber(maps, *number);
        MapReport map;
        map.file = name;
        map.number = *number;
        map.entrySize = entryLayout(*number).size;
        const std::string path = makePath(resdir, name);
        // The converter opens it for writing first: a map it cannot write is refused before it
        // is read. The report still shows what the map holds.
        if (!mayWrite(fs, path)) run.failOn(ExitCode::InvalidMapFile, path, name);
        try {
            const LoadedMap loaded = loadNumberedMap(fs, resdir, maps, name, MapAccess::ReadOnly);
            describeEntries(reading, maps.buffer, map, loaded.firstEntry, audioOpen);
        } catch (const Failure& failure) {
            map.problem = withoutNewline(failure.what());
            run.fail(failure, "The map file " + shownPath(path) + " is damaged or is not a map file: take it from a "
                                                                   "copy of the set, or move it out of the directory.");
        }
        newVolume.add(map, run);
        inspection.maps.push_back(map);
    }

    try {
        for (const std::uint32_t offset : listEmbeddedMaps(fs, resdir, maps, MapAccess::ReadOnly)) {
            MapReport map;
            map.file = std::string(kResourceVolumeName);
            map.embedded = true;
            map.offset = offset;
            if (!resource.file.isOpen()) {
                map.problem = withoutNewline(formatMessage(ExitCode::CannotOpenResourceVolume));
                run.fail(Failure(ExitCode::CannotOpenResourceVolume));
                newVolume.add(map, run);
                inspection.maps.push_back(map);
                continue;
            }
            try {
                const std::optional<LoadedMap> loaded = loadEmbeddedMap(resource, maps, offset);
                map.number = embeddedMapNumber(maps.buffer.data());
                map.entrySize = entryLayout(map.number).size;
                map.passedOver = !loaded;
                if (loaded) describeEntries(reading, maps.buffer, map, loaded->firstEntry, audioOpen);
            } catch (const Failure& failure) {
                map.problem = withoutNewline(failure.what());
                run.fail(failure);
            }
            newVolume.add(map, run);
            inspection.maps.push_back(map);
        }
    } catch (const Failure& failure) {
        if (inspection.problem.empty()) inspection.problem = withoutNewline(failure.what());
        run.fail(failure);
    }
    inspection.newVolumeSize = newVolume.size();
    if (inspection.freeSpace) {
        run.advise(ExitCode::DiskFull, shortfallAdvice(newVolume.size(), *inspection.freeSpace, inspection.leftoverBytes));
    }
    if (room && newVolume.size() <= *room && *room - newVolume.size() < kRoomMargin) {
        run.cannotTell("the disk's free space is within 1 MB of what the new volume takes");
    }
    ResourcesMet met;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            met.toDecode = met.toDecode || entry.kind == ResourceKind::DpcmSound || entry.kind == ResourceKind::Wave;
            met.sixteenBitForm = met.sixteenBitForm || (entry.kind == ResourceKind::PlainSound && entry.sixteenBit);
        }
    }
    if (met.alreadyConverted()) {
        run.fail(Failure(ExitCode::AlreadyConverted),
                 "Nothing in the set is left to decode, and its 16-bit resources are in the form the converter "
                 "writes: converting it again would add a loud click to each. Keep it as it is.");
    }
    checkCommit(fs, directories, audio, recovery, run);
    if (!inspection.freeSpace) run.cannotTell("the host does not tell the free space beside the audio volume");
    return inspection;
}

}  // namespace velmoran
