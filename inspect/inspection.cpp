#include "inspect/inspect.h"

#include "audio/conversion.h"
#include "commit/journal.h"
#include "common/bytes.h"
#include "files/resource_set.h"
#include "inspect/audio_volume_reading.h"
#include "inspect/resource_reading.h"
#include "inspect/verdict.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"

namespace velmoran {

namespace {

// The kind stays at its default, Invalid, which is what makes both reports print the problem
// instead of sizes.
ResourceReport refused(std::uint32_t offset, std::string problem) {
    ResourceReport report;
    report.offset = offset;
    report.problem = std::move(problem);
    return report;
}

void describeEntries(AudioVolumeReading& audio, const MapBuffer& image, MapReport& map, const LoadedMap& loaded,
                     bool audioOpen) {
    // Looking at resources leaves the map buffer alone.
    forEachEntry(loaded.firstEntry, loaded.imageLength, loaded.layout, [&](std::size_t field) {
        const std::uint32_t offset = readLe32(image.data() + field);
        if (!audioOpen) {
            map.entries.push_back(refused(offset, "no audio volume"));
            return;
        }
        try {
            map.entries.push_back(readResource(audio, offset));
        } catch (const Failure&) {
            map.entries.push_back(refused(offset, "read error"));
        }
    });
}

// The maps as the converter's walk meets them, each reported with what its entries point at,
// and the first failure the converter would meet on the way kept as the verdict.
class MapListing final : public MapWalker {
public:
    MapListing(FileSystem& fs, const std::string& resdir, const MapState& maps, AudioVolumeReading& reading,
               bool audioOpen, NewVolumeSoFar& newVolume, VerdictSoFar& run, Inspection& inspection)
        : fs_(fs), resdir_(resdir), maps_(maps), reading_(reading), audioOpen_(audioOpen), newVolume_(newVolume),
          run_(run), inspection_(inspection) {}

    void beforeNumberedMap(const std::string& name) override {
        map_ = MapReport{};
        map_.file = name;
        map_.number = mapNumberFromName(name).value_or(0);
        map_.entrySize = entryLayout(map_.number).size;
        // The converter opens it for writing first: a map it cannot write is refused before it
        // is read. The report still shows what the map holds.
        const std::string path = makePath(resdir_, name);
        if (!mayWrite(fs_, path)) run_.failOn(ExitCode::InvalidMapFile, path, name);
    }

    void numberedMap(const std::string& name, const LoadedMap& loaded) override {
        describeEntries(reading_, maps_.buffer, map_, loaded, audioOpen_);
        journalImages_.push_back({name.size(), loaded.imageLength});
        finish();
    }

    void embeddedMap(std::uint32_t offset, const std::optional<LoadedMap>& loaded) override {
        map_ = embeddedAt(offset);
        map_.number = embeddedMapNumber(maps_.buffer.data());
        map_.entrySize = entryLayout(map_.number).size;
        map_.passedOver = !loaded;
        if (loaded) {
            describeEntries(reading_, maps_.buffer, map_, *loaded, audioOpen_);
            journalImages_.push_back({kResourceVolumeName.size(), loaded->imageLength});
        }
        finish();
    }

    // The journal the run writes of the maps walked.
    std::uint64_t journalBytes() const { return journalSize(journalImages_); }

    void refused(const Failure& failure, const MapPlace& place) override {
        if (!place.embedded && place.name.empty()) {
            // A directory that is not there is named for what it is, not for the maps it cannot list.
            const std::string missing = missingDirectory(fs_, resdir_, run_.showPath());
            inspection_.problem = missing.empty() ? withoutNewline(failure.what()) : missing;
            run_.failOn(failure.code(), resdir_, kMapFilePattern);
        } else if (!place.embedded) {
            map_.problem = withoutNewline(failure.what());
            run_.fail(failure, failure.code() != ExitCode::InvalidMapFile
                                   ? std::string()
                                   : "The map file " + run_.shown(makePath(resdir_, place.name)) +
                                         " is damaged or is not a map file: take it from a copy of the set, or move it "
                                         "out of the directory.");
            finish();
        } else if (!place.offset) {
            if (inspection_.problem.empty()) inspection_.problem = withoutNewline(failure.what());
            run_.fail(failure);
        } else {
            map_ = embeddedAt(*place.offset);
            map_.problem = withoutNewline(failure.what());
            run_.fail(failure);
            finish();
        }
    }

private:
    static MapReport embeddedAt(std::uint32_t offset) {
        MapReport map;
        map.file = std::string(kResourceVolumeName);
        map.embedded = true;
        map.offset = offset;
        return map;
    }
    void finish() {
        newVolume_.add(map_, run_);
        inspection_.maps.push_back(std::move(map_));
        map_ = MapReport{};
    }

    FileSystem& fs_;
    const std::string& resdir_;
    const MapState& maps_;
    AudioVolumeReading& reading_;
    bool audioOpen_;
    NewVolumeSoFar& newVolume_;
    VerdictSoFar& run_;
    Inspection& inspection_;
    MapReport map_;
    std::vector<JournalImageSize> journalImages_;
};

}  // namespace

// Both tests are needed: the exit code is 0 by default, so it is still 0 when all that is known is
// that the ending cannot be foretold.
bool Inspection::convertible() const { return verdict.exitCode == 0 && verdict.unknown.empty(); }

Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir,
                              const ShowPath& shown, bool eightBit) {
    const ResourceSetPaths paths(ResourceSetDirectories{resdir, auddir});
    MapState maps;
    AudioVolumeReading reading;
    Inspection inspection;
    VerdictSoFar verdict(inspection.verdict, fs, shown);
    inspection.resdir = resdir;
    inspection.audioVolume = paths.audioVolume;

    // Another run working in resdir ends this one at once. The lock is taken only for the
    // instant of that check, never while the set is read: a converter started meanwhile would
    // find it held and end with 12.
    const LockState lockState = fs.lockDirectory(resdir).state;
    if (lockState == LockState::Busy) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume),
                     "Another run of the converter is working in this directory: wait for it to end.");
    }
    ForeseenRecovery foreseen = foreseeRecovery(fs, paths, lockState == LockState::Held, verdict);
    RecoveryForecast& recovery = foreseen.forecast;
    inspection.journal = foreseen.told;
    inspection.convertsNothing = foreseen.convertsNothing;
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
    OpenVolume resource{fs.openReadOnly(paths.resourceVolume), {}};
    if (const std::optional<FileId> id = resource.file.identity()) {
        resource.id = *id;
    } else {
        resource.file.close();
    }
    // A run that finishes a killed run's clean-up ends there; the rest is what the set holds.
    Verdict ignored;
    VerdictSoFar unused(ignored, fs, shown);
    VerdictSoFar& run = foreseen.convertsNothing ? unused : verdict;
    checkVolumes(fs, paths, audio, resource, audioOpen, foreseen.mayCreate, run);

    const std::optional<DiskRoom> disk = fs.room(resdir);
    if (disk) inspection.freeSpace = disk->bytes;
    const std::string& temporaryPath = paths.temporaryVolume;
    const bool leftoverVolume =
        fs.lookUp(temporaryPath).presence == Presence::Found && leftoverMayGo(fs, temporaryPath, {audio.id, resource.id});
    if (leftoverVolume) inspection.leftoverBytes = fs.openReadOnly(temporaryPath).size().value_or(0);
    // The files the run may make: the new volume, and then its journal's draft; a leftover of
    // either name goes first.
    std::optional<std::uint64_t> files;
    if (disk && disk->files) files = *disk->files + (leftoverVolume ? 1 : 0);
    if (files && *files == 0) run.fail(Failure(ExitCode::CannotOpenTemporaryVolume), noFilesAdvice(run.shown(resdir)));
    const std::optional<std::uint64_t> room =
        inspection.freeSpace ? std::optional(roomWith(*inspection.freeSpace, inspection.leftoverBytes)) : std::nullopt;
    NewVolumeSoFar newVolume(eightBit, room);
    MapListing listing(fs, resdir, maps, reading, audioOpen, newVolume, run, inspection);
    walkMaps(fs, resdir, resource.file.isOpen() ? &resource : nullptr, maps, {}, listing);
    inspection.newVolumeSize = newVolume.size();
    inspection.journalBytes = listing.journalBytes();
    const std::uint64_t need = newVolume.size() + inspection.journalBytes;
    if (room && need <= *room && *room - need < kRoomMargin) {
        run.cannotTell("the disk's free space is within " + megabytesDown(kRoomMargin) +
                       " of what the new volume and its journal take");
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
    checkCommit(fs, paths, audio, recovery, run);
    // Once the new volume is written, its journal takes room and a file of its own.
    if (room && newVolume.size() <= *room && *room - newVolume.size() < inspection.journalBytes) {
        run.fail(Failure(ExitCode::DiskFull));
    }
    const bool leftoverDraft = fs.lookUp(paths.journalDraft).presence == Presence::Found;
    if (files && *files == 1 && !leftoverDraft) run.fail(Failure(ExitCode::DiskFull), noFilesAdvice(run.shown(resdir)));
    if (inspection.freeSpace) {
        run.advise(ExitCode::DiskFull, shortfallAdvice(newVolume.size(), inspection.journalBytes, *inspection.freeSpace,
                                                       inspection.leftoverBytes));
    }
    if (!inspection.freeSpace) run.cannotTell("the host does not tell the free space beside the audio volume");
    return inspection;
}

}  // namespace velmoran
