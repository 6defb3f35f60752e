#include "driver/run.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>

#include "audio/convert_resource.h"
#include "driver/command_line.h"
#include "commit/commit.h"
#include "commit/recovery.h"
#include "driver/run_state.h"
#include "maps/entry_list.h"

namespace velmoran {

namespace {

// The run's hold on resdir, let go when the run ends.
class ResdirHold {
public:
    explicit ResdirHold(FileSystem& fs) : fs_(fs) {}

    // A second run in resdir touches nothing. Where resdir cannot be taken at all, the run
    // goes on to fail on the volumes it cannot open, or on the temporary volume.
    void take(const std::string& resdir) {
        lock_ = fs_.lockDirectory(resdir);
        if (lock_.state == LockState::Busy) {
            throw Failure(ExitCode::CannotOpenTemporaryVolume)
                .because("another run of the converter is working in this directory");
        }
    }
    bool held() const { return lock_.state == LockState::Held; }

private:
    FileSystem& fs_;
    DirectoryLock lock_;
};

// What converting the audio volume leaves for the commit.
struct ConvertedVolume {
    ChunkedCheck check;
};

// A set converted already is refused before the new volume is written: nothing but the new
// volume, which the undo removes, has changed.
void refuseConvertedSet(const ResourcesMet& met) {
    if (met.alreadyConverted()) throw Failure(ExitCode::AlreadyConverted).because("nothing in it is left to decode");
}

// Lays out the new volume from the list of entries the map walk makes, and has workers convert
// it in place; a plan that a WAVE resource's blocks proved wrong is made again with the sizes
// measured, and the volume converted again, once.
ConvertedVolume convertInPlace(RunState& state, std::size_t workers, RunConsole* console) {
    const File& newVolume = state.volumes.temporary.file;
    if (console != nullptr) console->step("Reading the maps");
    for (bool again = false;; again = true) {
        ConversionPlanner planner(state.volumes.audio.file, state.conversion.eightBitOutput, state.stop, state.plan);
        PlacingInOrder placer(planner);
        // Entries placed while the maps were walked were placed to read a map over an image:
        // a plan made again walks the maps again.
        if (!again || !state.entries.outputs.empty()) {
            state.maps = MapState{};
            state.entries = EntryList{};
            listEntries({state.fs, state.paths.resdir, state.volumes.resource}, state.maps, state.entries, placer);
        } else {
            state.entries.outputs.clear();
        }
        placer.place(state.entries);
        relocateImages(state.entries, state.maps.writeBack);
        refuseConvertedSet(state.plan.met);
        newVolume.reserveSpace(state.plan.size);
        if (console != nullptr) {
            console->planned(state.plan.size);
            state.conversion.progress = console;
        }
        const PlacedResources placed{state.entries.inputs, state.entries.outputs, state.plan.size};
        PlannedConversion converted = convertPlan(state.plan, placed, state.volumes.audio.file, newVolume, workers,
                                                  state.conversion);
        if (converted.measured.empty()) {
            // Past the end may lie what a conversion of a plan made again left, or room set aside.
            if (!newVolume.setSize(state.plan.size)) throw Failure(ExitCode::DiskFull).because(newVolume.failureReason());
            return {std::move(converted.check)};
        }
        if (again) throw Failure(ExitCode::InvalidAudio).because("the audio volume changed while it was converted");
        state.plan.measured.merge(converted.measured);
    }
}

// What a run in order knows of the set before it writes: from a plan of the whole list where a
// person watches, who is shown its size; otherwise from the headers up to the first resource to
// decode. Neither ends the run: the conversion meets what they would refuse in turn.
ResourcesMet metBeforeWriting(RunState& state, const Conversion& conversion, RunConsole* console) {
    const EntryList& list = state.entries;
    const std::span<const std::uint32_t> unplaced = std::span(list.inputs).subspan(list.outputs.size());
    if (console != nullptr) {
        try {
            ConversionPlan plan;
            ConversionPlanner planner(state.volumes.audio.file, conversion.eightBitOutput, state.stop, plan);
            for (const std::uint32_t input : list.inputs) planner.place(input);
            console->planned(plan.size);
            return plan.met;
        } catch (const Failure&) {
            // The run goes on unforetold, as it would unwatched.
            console->planned(0);
        }
    }
    ResourcesMet met = metUntilOneToDecode(state.volumes.audio.file, unplaced, state.stop);
    met.toDecode = met.toDecode || conversion.met.toDecode;
    met.sixteenBitForm = met.sixteenBitForm || conversion.met.sixteenBitForm;
    return met;
}

// Converts each entry of the list in turn, writing the new volume from its start to its end,
// its writer's threads behind the run; where the host sets room aside, ahead of them.
ConvertedVolume convertInOrder(RunState& state, std::size_t writers, bool roomAside, RunConsole* console) {
    // Outlives the conversion, whose writing threads take the digests.
    ChunkDigests digests;
    Conversion conversion(writers);
    conversion.eightBitOutput = state.conversion.eightBitOutput;
    conversion.stop = state.stop;
    conversion.progress = console;
    conversion.audioReader.attach(state.volumes.audio.file);
    conversion.temporaryWriter.attach(state.volumes.temporary.file, {.digests = &digests, .progress = console});
    if (roomAside) conversion.temporaryWriter.setRoomAsideAhead();
    ConversionInOrder converting(conversion);
    PlacingInOrder placer(converting);
    if (console != nullptr) console->step("Reading the maps");
    listEntries({state.fs, state.paths.resdir, state.volumes.resource}, state.maps, state.entries, placer);
    refuseConvertedSet(metBeforeWriting(state, conversion, console));
    // The reader keeps a view of them.
    const std::vector<std::uint32_t> starts = resourceStarts(state.entries.inputs);
    conversion.audioReader.expectRecordsAt(starts);
    placer.place(state.entries);
    relocateImages(state.entries, state.maps.writeBack);
    const std::uint64_t size = conversion.outputPosition();
    conversion.temporaryWriter.finish();
    return {digests.finish(size)};
}

// Where the host sets the new volume's room aside, its writes may come in any order: workers
// convert it in place. Elsewhere a write past the file's end has the file system fill what
// lies before it, and the run converts in order. So it does with one processor, where the
// plan's walk would be work that no other processor shares, setting the room aside ahead of
// its writes.
ChunkedCheck convertAudioVolume(RunState& state, std::size_t processors, RunConsole* console) {
    const bool roomAside = state.volumes.temporary.file.reserveSpace(1);
    const ConversionTeam team = conversionTeamFor(roomAside, processors);
    ConvertedVolume converted = team.inPlace ? convertInPlace(state, team.workers, console)
                                             : convertInOrder(state, team.writers, roomAside, console);
    // The commit needs only the staged images: the list goes before the journal is made.
    state.entries = EntryList{};
    return std::move(converted.check);
}

RunOutcome reportFailure(std::ostream& out, const Failure& failure, RunConsole* console,
                         const ResourceSetPaths& paths) {
    if (console != nullptr) console->clear();
    out << failure.what() << std::flush;
    if (console != nullptr) console->failed(failure, paths);
    return {static_cast<int>(failure.code()), 0};
}

RunOutcome convert(RunState& state, const std::vector<std::string>& arguments, std::ostream& out,
                   std::size_t processors, RunConsole* console) {
    FileSystem& fs = state.fs;
    const ResourceSetPaths& paths = state.paths;
    std::optional<Commit> commit;
    const auto abandon = [&] { return commit ? commit->abandon() : true; };

    ResdirHold resdirHold(fs);
    const auto end = [&](const Failure& failure) {
        const RunOutcome outcome = reportFailure(out, failure, console, paths);
        abandon();
        return outcome;
    };
    try {
        const CommandLine commandLine = parseCommandLine(arguments);
        state.paths = ResourceSetPaths(commandLine.directories);
        state.conversion.eightBitOutput = commandLine.eightBitOutput;
        resdirHold.take(paths.resdir);
        const Recovery recovery = resdirHold.held() ? recoverInterruptedRun(fs, paths, state.stop) : Recovery::CannotTell;
        if (recovery == Recovery::RolledForward) return {};
        // Where a journal may lie unseen, nothing is created: the run ends on the first file it
        // cannot open, or on the temporary volume. Once the volumes are open, a failure is
        // undone; before, nothing of this run's is there to undo (and a journal it refused
        // must stay as it is).
        state.volumes = openVolumes(fs, paths, recovery != Recovery::CannotTell);
        commit.emplace(fs, paths, state.volumes, state.stop, console);
        const ChunkedCheck newVolumeCheck = convertAudioVolume(state, processors, console);
        commit->replace(newVolumeCheck, state.maps.writeBack.writes());
        if (console != nullptr) console->clear();
        return {};
    } catch (const Failure& failure) {
        return end(failure);
    } catch (const std::bad_alloc&) {
        return end(Failure(ExitCode::NotEnoughMemory));
    } catch (const Interrupted& interrupted) {
        // The console shows the undo's steps while they last.
        const bool filesAsTheyWere = abandon();
        if (console != nullptr) console->stopped(filesAsTheyWere);
        return {128 + interrupted.signalNumber(), interrupted.signalNumber()};
    }
}

}  // namespace

ConversionTeam conversionTeamFor(bool roomAside, std::size_t processors) {
    if (roomAside && processors > 1) return {true, std::min(kMostWorkers, processors), 0};
    return {false, 1, std::min(kMostWriters, processors - 1)};
}

RunOutcome runConverter(FileSystem& fs, const std::vector<std::string>& arguments, std::ostream& out,
                        const RunSurroundings& surroundings) {
    try {
        RunState state(fs, StopSignal(surroundings.stopSignal));
        return convert(state, arguments, out, std::max<std::size_t>(1, surroundings.processors), surroundings.console);
    } catch (const std::bad_alloc&) {
        // The run's buffers could not be had: nothing has been touched.
        return reportFailure(out, Failure(ExitCode::NotEnoughMemory), surroundings.console,
                             ResourceSetPaths(ResourceSetDirectories{}));
    }
}

}  // namespace velmoran
