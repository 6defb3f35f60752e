#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "commit/journal.h"
#include "commit/map_images.h"
#include "commit/recovery.h"
#include "driver/run.h"
#include "host/host_process.h"
#include "inspect/inspect.h"
#include "tests/support/extraction_check.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/host_profiles.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;
using Files = std::map<std::string, Bytes>;

// A resource set in memory, by host path, and the arguments that convert it.
struct ResourceSet {
    const char* what;
    Files files;
    std::vector<std::string> arguments;
};

Files readDirectory(const std::string& directory, const std::string& prefix) {
    Files files;
    for (const auto& [name, content] : snapshot(directory)) files[prefix + name] = content;
    return files;
}

ResourceSet sampleSet(bool separateAudio) {
    TempDir dir;
    writeSampleSet(dir.path());
    ResourceSet set{separateAudio ? "sample set, separate auddir" : "sample set", readDirectory(dir.path(), "/r/"),
                    {"/r/"}};
    if (separateAudio) {
        set.files["/a/RESOURCE.AUD"] = set.files.at(makePath("/r/", kAudioVolumeName));
        set.files.erase(makePath("/r/", kAudioVolumeName));
        set.arguments.push_back("/a/");
    }
    return set;
}

ResourceSet largeSet() {
    static const ResourceSet set = [] {
        TempDir dir;
        writeLargeSet(dir.path());
        return ResourceSet{"large set", readDirectory(dir.path(), "/r/"), {"/r/"}};
    }();
    return set;
}

// The paths whose content differs between two sets of files, for a message.
std::string differences(const Files& got, const Files& expected) {
    std::string names;
    for (const auto& [path, content] : got) {
        const auto it = expected.find(path);
        if (it == expected.end()) {
            names += " +" + path;
        } else if (it->second != content) {
            names += " ~" + path;
        }
    }
    for (const auto& [path, content] : expected) {
        if (got.count(path) == 0) names += " -" + path;
    }
    return names;
}

void putAll(MemoryFileSystem& memory, const Files& files) {
    for (const auto& [path, content] : files) memory.put(path, content);
}

struct Outcome {
    int exitCode = 0;
    std::string output;
    bool crashed = false;
};

Outcome run(FileSystem& fs, const std::vector<std::string>& arguments, std::size_t processors = kMostWorkers) {
    std::ostringstream out;
    try {
        const RunOutcome outcome = runConverter(fs, arguments, out, {.processors = processors});
        return {outcome.exitCode, out.str(), false};
    } catch (const SimulatedCrash&) {
        return {0, out.str(), true};
    }
}

const PowerLoss kLosses[] = {
    {PowerLoss::Kind::LoseAll, 0},
    {PowerLoss::Kind::KeepAll, 0},
    {PowerLoss::Kind::NewestEntryOnly, 0},
    {PowerLoss::Kind::Mix, 1},
    {PowerLoss::Kind::Mix, 2},
    {PowerLoss::Kind::Mix, 3},
};

std::string describe(const PowerLoss& loss) {
    switch (loss.kind) {
        case PowerLoss::Kind::LoseAll: return "all lost";
        case PowerLoss::Kind::KeepAll: return "all kept";
        case PowerLoss::Kind::NewestEntryOnly: return "newest entry only";
        case PowerLoss::Kind::Mix: break;
    }
    return "mix " + std::to_string(loss.seed);
}

// A failure that makes the run undo a commit under way, so that the power may fail in the undo.
struct Undo {
    const char* what;
    Operation operation;
    long nth;
};


using SetAndHost = std::tuple<ResourceSet (*)(), HostProfile>;

class PowerLossFixture : public ::testing::TestWithParam<SetAndHost> {
protected:
    void SetUp() override {
        set = std::get<0>(GetParam())();
        profile = std::get<1>(GetParam());
        MemoryFileSystem memory(profile);
        putAll(memory, set.files);
        const Outcome reference = run(memory, set.arguments);
        ASSERT_EQ(reference.exitCode, 0) << reference.output;
        converted = memory.files();
    }

    // What a run killed before its k-th operation leaves after a power loss, on a medium
    // mounted anew; nothing where the run has fewer operations.
    std::optional<Files> leftByACrash(long k, const PowerLoss& loss) const {
        MemoryFileSystem memory(profile);
        putAll(memory, set.files);
        FaultyFileSystem faulty(memory);
        faulty.crashAt(k);
        if (!run(faulty, set.arguments).crashed) return std::nullopt;
        memory.losePower(loss);
        return memory.files();
    }

    // What a killed run left reaches the next run on another mount, or copied file by file
    // to another medium: every file with an identity it never had.
    static void moveToAnotherMedium(MemoryFileSystem& memory, long k, MemoryFileSystem& copy) {
        if (k % 2 == 0) {
            memory.remount();
        } else {
            for (const auto& [path, content] : memory.files()) copy.put(path, content);
            copy.remount();
        }
    }
    MemoryFileSystem& afterMove(MemoryFileSystem& memory, long k, MemoryFileSystem& copy) const {
        moveToAnotherMedium(memory, k, copy);
        return k % 2 == 0 ? memory : copy;
    }

    // After a crash and the power loss, the next run on a sound host ends with the new set,
    // and a power loss once it has ended changes nothing.
    void expectNextRunConverts(MemoryFileSystem& memory, const std::string& what) const {
        const Outcome next = run(memory, set.arguments);
        EXPECT_EQ(next.exitCode, 0) << what << ": " << next.output;
        EXPECT_TRUE(memory.files() == converted) << what << ":" << differences(memory.files(), converted);
        // Losing everything not durable shows whether anything of the finished run is not.
        memory.losePower({PowerLoss::Kind::LoseAll, 0});
        EXPECT_TRUE(memory.files() == converted)
            << what << ", then the power failed after the next run:" << differences(memory.files(), converted);
    }

    // Crashes a run at every operation in turn, once a fault, if any, has been injected,
    // and loses power each way there; returns how many operations the run has.
    long sweep(const std::function<void(FaultyFileSystem&)>& inject, const std::string& what) const {
        for (long k = 1;; ++k) {
            for (const PowerLoss& loss : kLosses) {
                MemoryFileSystem memory(profile);
                putAll(memory, set.files);
                FaultyFileSystem faulty(memory);
                inject(faulty);
                faulty.crashAt(k);
                const Outcome first = run(faulty, set.arguments, processors);
                if (!first.crashed) return faulty.total();
                memory.losePower(loss);
                // Lost once the work was done: the new set is there and nothing is left to finish.
                if (memory.files() == converted) continue;
                MemoryFileSystem copy(profile);
                expectNextRunConverts(afterMove(memory, k, copy), what + ", crash before operation " +
                                                                      std::to_string(k) + ", " + describe(loss));
                if (HasFailure()) return 0;
            }
        }
    }

    ResourceSet set;
    HostProfile profile;
    Files converted;
    std::size_t processors = kMostWorkers;  // those the swept runs may use
};

// Every set, the large one among them.
class PowerLossSweep : public PowerLossFixture {};
// A set whose new volume is empty.
class EmptyNewVolumeSweep : public PowerLossFixture {};
// The journal of a run of the release before, killed at any operation.
class PreviousReleaseJournal : public PowerLossFixture {};
// Sweeps of two faults in one: the small sets.
class PowerLossTwiceSweep : public PowerLossFixture {};
// A medium that lies: the small sets, and one whose embedded maps share a sector.
class LyingMediumSweep : public PowerLossFixture {};
// A run given one processor, on a host that sets room aside.
class OneProcessorSweep : public PowerLossFixture {};


TEST_P(PowerLossSweep, APowerLossAtAnyOperationIsCompletedByTheNextRun) {
    EXPECT_GT(sweep([](FaultyFileSystem&) {}, set.what), 20);
}

TEST_P(EmptyNewVolumeSweep, APowerLossAtAnyOperationIsCompletedByTheNextRun) {
    EXPECT_GT(sweep([](FaultyFileSystem&) {}, set.what), 20);
}

// With one processor a host that sets room aside has the run convert in order, the room set
// aside ahead of its writes and the file cut to its size at their end.
TEST_P(OneProcessorSweep, APowerLossAtAnyOperationIsCompletedByTheNextRun) {
    processors = 1;
    EXPECT_GT(sweep([](FaultyFileSystem&) {}, set.what), 20);
}

// A journal as the release before wrote it: its own mark, the new volume's digest as the
// weighted sum of its 8-byte words, and FNV-1a (64 bits) of every byte before its end.
Bytes previousReleaseJournal(const JournalContents& contents, const Bytes& newVolume) {
    Bytes out;
    appendText(out, "VMJNL002");
    appendLe32(out, static_cast<std::uint32_t>(contents.audioName.size()));
    appendText(out, contents.audioName);
    out.push_back(contents.readVolumeInResdir ? 1 : 0);
    const auto appendLe64 = [&out](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    appendLe64(newVolume.size());
    appendLe64(weightedWordsByDefinition(newVolume));
    appendLe32(out, static_cast<std::uint32_t>(contents.writes.size()));
    for (const MapImageWrite& write : contents.writes) {
        appendLe32(out, static_cast<std::uint32_t>(write.fileName.size()));
        appendText(out, write.fileName);
        appendLe32(out, write.offset);
        appendLe32(out, static_cast<std::uint32_t>(write.original.size()));
        append(out, write.original);
        append(out, write.relocated);
    }
    std::uint64_t hash = 14695981039346656037u;
    for (const std::uint8_t byte : out) hash = (hash ^ byte) * 1099511628211u;
    appendLe64(hash);
    return out;
}

// A run of the release before, killed wherever its journal was in place, is finished or undone
// by this release's next run: the journal's digest is held to the volumes by its own kind.
TEST_P(PreviousReleaseJournal, IsFinishedOrUndoneByTheNextRun) {
    const std::string journalPath = makePath("/r/", kJournalName);
    const Bytes& newVolume = converted.at(makePath("/r/", kAudioVolumeName));
    long journals = 0;
    for (long k = 1;; ++k) {
        std::optional<Files> left = leftByACrash(k, {PowerLoss::Kind::KeepAll, 0});
        if (!left) break;
        if (left->count(journalPath) == 0 || left->at(journalPath).empty()) continue;
        const Bytes& journal = left->at(journalPath);
        const std::optional<JournalContents> contents = decodeJournal(journal.data(), journal.size());
        ASSERT_TRUE(contents) << "crash before operation " << k;
        (*left)[journalPath] = previousReleaseJournal(*contents, newVolume);
        ++journals;
        MemoryFileSystem memory(profile);
        putAll(memory, *left);
        expectNextRunConverts(memory, "a journal of the release before, crash before operation " + std::to_string(k));
        if (HasFailure()) return;
    }
    EXPECT_GT(journals, 3);
}

// The renames and removals of the commit, whichever primitives the host's moves take: each
// one fails in turn, so that the commit is undone from every step.
std::vector<Undo> commitFailures(std::size_t renames, std::size_t removals) {
    std::vector<Undo> undos;
    for (long k = 1; k <= static_cast<long>(renames); ++k) undos.push_back({"rename", Operation::Rename, k});
    for (long k = 1; k <= static_cast<long>(removals); ++k) undos.push_back({"removal", Operation::Remove, k});
    return undos;
}

std::string describe(const Undo& undo) { return std::string(undo.what) + " #" + std::to_string(undo.nth) + " fails"; }

// A run that ended, failed or not, leaves nothing that a power loss could still change, and
// it ends with the old set, the new set, or (13) the new set with a journal the next run
// finishes.
TEST_P(PowerLossSweep, APowerLossAfterARunEndedChangesNothing) {
    std::vector<Undo> failures = commitFailures(8, 4);
    failures.push_back({"nothing", Operation::Count, 0});
    for (const Undo& failure : failures) {
        for (const PowerLoss& loss : kLosses) {
            MemoryFileSystem memory(profile);
            putAll(memory, set.files);
            FaultyFileSystem faulty(memory);
            if (failure.operation != Operation::Count) faulty.failAt(failure.operation, failure.nth);
            const Outcome first = run(faulty, set.arguments);
            const Files after = memory.files();
            const std::string what = describe(failure) + ", " + first.output;
            if (first.exitCode == 0) {
                EXPECT_TRUE(after == converted) << what << differences(after, converted);
            } else if (first.exitCode != 13) {
                EXPECT_TRUE(after == set.files) << what << differences(after, set.files);
            }
            memory.losePower(loss);
            EXPECT_TRUE(memory.files() == after) << what << ", " << describe(loss) << ":" << differences(memory.files(), after);
            if (first.exitCode == 13) expectNextRunConverts(memory, what);
        }
    }
}

// Every operation of a run fails in turn, on every host: the run ends with the old set and
// a message, or the new set (with 13, its journal left for the next run to finish), and a
// journal it leaves after a failure is finished by the next run.
TEST_P(PowerLossSweep, EachFailingOperationLeavesTheOldSetOrTheNewOne) {
    for (const Operation kind : {Operation::Open, Operation::Write, Operation::Sync, Operation::Remove,
                                 Operation::Rename, Operation::Query}) {
        for (long k = 1;; ++k) {
            MemoryFileSystem memory(profile);
            putAll(memory, set.files);
            FaultyFileSystem faulty(memory);
            faulty.failAt(kind, k);
            const Outcome first = run(faulty, set.arguments);
            if (!faulty.injected()) break;
            const std::string what = "operation " + std::to_string(static_cast<int>(kind)) + " #" +
                                     std::to_string(k) + " failed: " + first.output;
            const Files after = memory.files();
            if (first.exitCode == 0) {
                EXPECT_TRUE(after == converted) << what << differences(after, converted);
            } else if (first.exitCode == 13 || after.count(makePath("/r/", kJournalName)) != 0) {
                expectNextRunConverts(memory, what);
            } else {
                EXPECT_TRUE(after == set.files) << what << differences(after, set.files);
            }
            if (HasFailure()) return;
        }
    }
}

// The power fails while a failed run undoes its commit: the next run still finds the old
// set, or what it needs to make it, and converts it.
TEST_P(PowerLossTwiceSweep, APowerLossWhileARunUndoesItsCommitIsCompletedByTheNextRun) {
    for (const Undo& undo : commitFailures(5, 2)) {
        sweep([&undo](FaultyFileSystem& faulty) { faulty.failAt(undo.operation, undo.nth); }, describe(undo));
    }
}

// The power fails during a run, and again while the next run recovers from the first: a
// third run converts.
TEST_P(PowerLossTwiceSweep, APowerLossDuringTheRecoveryIsCompletedByTheRunAfter) {
    const PowerLoss losses[] = {
        {PowerLoss::Kind::LoseAll, 0}, {PowerLoss::Kind::NewestEntryOnly, 0}, {PowerLoss::Kind::Mix, 5}};
    long recoveries = 0;
    for (long first = 1;; ++first) {
        MemoryFileSystem probe(profile);
        putAll(probe, set.files);
        FaultyFileSystem probeFaulty(probe);
        probeFaulty.crashAt(first);
        if (!run(probeFaulty, set.arguments).crashed) break;
        probe.losePower({PowerLoss::Kind::KeepAll, 0});
        // Only a crash that leaves a journal leaves the next run something to recover.
        if (probe.files().count(makePath("/r/", kJournalName)) == 0) continue;
        for (long second = 1;; ++second) {
            bool secondCrashed = false;
            for (const PowerLoss& loss : losses) {
                MemoryFileSystem memory(profile);
                putAll(memory, set.files);
                FaultyFileSystem crashFirst(memory);
                crashFirst.crashAt(first);
                run(crashFirst, set.arguments);
                memory.losePower({PowerLoss::Kind::KeepAll, 0});
                memory.remount();
                FaultyFileSystem crashSecond(memory);
                crashSecond.crashAt(second);
                secondCrashed = run(crashSecond, set.arguments).crashed;
                if (!secondCrashed) break;
                memory.losePower(loss);
                ++recoveries;
                if (memory.files() == converted) continue;
                MemoryFileSystem copy(profile);
                expectNextRunConverts(afterMove(memory, second, copy), "crashes before operations " +
                                                                          std::to_string(first) + " and " +
                                                                          std::to_string(second) + ", " + describe(loss));
                if (HasFailure()) return;
            }
            // The recovery comes first in a run: past a few dozen operations it is done.
            if (!secondCrashed || second > 40) break;
        }
    }
    EXPECT_GT(recoveries, 0);
}

// The first numbered map file of a set, by host path.
std::string firstMapFile(const Files& files) {
    for (const auto& [path, content] : files) {
        if (path.ends_with(".MAP") && !path.ends_with("RESOURCE.MAP")) return path;
    }
    return {};
}

// The lies a medium may tell, each about one file of the set.
std::vector<MediumFault> lyingMedia(const Files& files) {
    const std::string map = firstMapFile(files);
    using Kind = MediumFault::Kind;
    const std::string resource = makePath("/r/", kResourceVolumeName);
    return {{Kind::GarbleLowerWriteInSector, resource},
            {Kind::GarbleLowerWriteInSector, map},
            {Kind::DropWrites, resource},
            {Kind::DropWrites, map},
            {Kind::DropWrites, makePath("/r/", kJournalDraftName)},
            {Kind::DropWrites, makePath("/r/", kTemporaryVolumeName)},
            {Kind::StaleReads, resource},
            {Kind::StaleReads, map},
            {Kind::StaleReadOnce, resource},
            {Kind::StaleReadOnce, map}};
}

std::string describe(const MediumFault& fault) {
    const char* kinds[] = {"no fault", "garbled lower writes", "dropped writes", "stale reads", "a stale read"};
    return std::string(kinds[static_cast<int>(fault.kind)]) + " of " + fault.path;
}

// A medium that lies about a file's writes, under a run, its undo, or the recovery of a run
// killed on a sound medium: a run ends with 0 only with every byte right, and a run that
// leaves the set otherwise than as it was keeps its journal, so that the next run on a sound
// mount ends with the new set.
TEST_P(LyingMediumSweep, AMediumThatLiesNeverCostsTheJournalOverWrongBytes) {
    std::vector<Undo> failures = commitFailures(3, 1);
    failures.push_back({"nothing", Operation::Count, 0});
    const auto judge = [&](MemoryFileSystem& memory, const Outcome& outcome, const std::string& what,
                           bool removalFailed = false) {
        Files after = memory.files();
        // A temporary volume whose removal failed is left for the next run to remove.
        if (removalFailed && outcome.exitCode != 0) after.erase(makePath("/r/", kTemporaryVolumeName));
        if (outcome.exitCode == 0) {
            EXPECT_TRUE(after == converted) << what << differences(after, converted);
        } else if (after.count(makePath("/r/", kJournalName)) != 0) {
            memory.setMediumFault({});
            memory.remount();
            expectNextRunConverts(memory, what);
        } else if (after != converted) {
            EXPECT_TRUE(after == set.files) << what << differences(after, set.files);
        }
    };
    for (const MediumFault& fault : lyingMedia(set.files)) {
        for (const Undo& failure : failures) {
            MemoryFileSystem memory(profile);
            putAll(memory, set.files);
            memory.setMediumFault(fault);
            FaultyFileSystem faulty(memory);
            if (failure.operation != Operation::Count) faulty.failAt(failure.operation, failure.nth);
            const Outcome first = run(faulty, set.arguments);
            judge(memory, first, describe(fault) + ", " + describe(failure) + ": " + first.output,
                  failure.operation == Operation::Remove);
            if (failure.operation == Operation::Count && first.exitCode != 0) {
                EXPECT_EQ(first.exitCode, 15) << describe(fault) << ": " << first.output;
            }
        }
        for (long k = 1;; ++k) {
            const std::optional<Files> left = leftByACrash(k, {PowerLoss::Kind::KeepAll, 0});
            if (!left) break;
            if (left->count(makePath("/r/", kJournalName)) == 0) continue;
            MemoryFileSystem memory(profile);
            putAll(memory, *left);
            memory.setMediumFault(fault);
            const Outcome recovering = run(memory, set.arguments);
            judge(memory, recovering,
                  describe(fault) + ", recovering from a crash before operation " + std::to_string(k) + ": " +
                      recovering.output);
            if (HasFailure()) return;
        }
    }
}

// Another user swaps a map file or RESOURCE.000 for a link to a private file of the running
// user, at each open of its name in turn: nothing is ever written into the private file, the
// run stops with that file's code, and it leaves every file as it was, or, where the swap
// came between a write and its read back, its journal, which the next run finishes once the
// file is back under its name.
TEST_P(PowerLossSweep, AFileSwappedForALinkIsNeverWrittenThrough) {
    const Bytes privateBytes = {1, 2, 3};
    for (const std::string& path : {firstMapFile(set.files), std::string(makePath("/r/", kResourceVolumeName))}) {
        const std::string aside = path + ".ASIDE";
        for (long nth = 1;; ++nth) {
            MemoryFileSystem memory(profile);
            putAll(memory, set.files);
            memory.put("/home/private", privateBytes);
            memory.swapAtOpen(path, nth, "/home/private", aside);
            const Outcome outcome = run(memory, set.arguments);
            Files after = memory.files();
            if (after.count(aside) == 0) break;
            const std::string what = path + " swapped at open " + std::to_string(nth) + ": " + outcome.output;
            EXPECT_EQ(after.at("/home/private"), privateBytes) << what;
            EXPECT_NE(outcome.exitCode, 0) << what;
            const std::string name = path.substr(path.rfind('/') + 1);
            // Swapped before the first read, the name leads to what the run reads; after it, the
            // run stops at the name with that file's code.
            if (nth > 1 && outcome.exitCode != 13 && outcome.exitCode != 15) {
                EXPECT_EQ(outcome.output, name == "RESOURCE.000" ? formatMessage(ExitCode::CannotOpenResourceVolume)
                                                                 : formatMessage(ExitCode::InvalidMapFile, name))
                    << what;
            }
            // The user puts the file back under its name.
            after[path] = after.at(aside);
            after.erase(aside);
            after.erase("/home/private");
            MemoryFileSystem restored(profile);
            putAll(restored, after);
            if (after.count(makePath("/r/", kJournalName)) != 0) {
                expectNextRunConverts(restored, what);
            } else {
                EXPECT_TRUE(after == set.files) << what << differences(after, set.files);
            }
            if (HasFailure()) return;
        }
    }
}

// Another user swaps the new volume, once it is made, for a link to a file of theirs: the run
// stops before any map changes, and its undo removes only what it made, never what the name
// now leads to.
TEST(Undo, RemovesOnlyTheNewVolumeItMade) {
    for (const HostProfile& profile : kHostProfiles) {
        MemoryFileSystem memory(profile);
        const ResourceSet set = sampleSet(false);
        putAll(memory, set.files);
        memory.put("/home/other", {7, 7, 7});
        const std::string temporary = makePath("/r/", kTemporaryVolumeName);
        memory.swapAtOpen(temporary, 1, "/home/other", temporary + ".ASIDE");
        const Outcome outcome = run(memory, set.arguments);
        const Files after = memory.files();
        ASSERT_EQ(after.count(temporary + ".ASIDE"), 1u) << profile.name;
        EXPECT_EQ(outcome.exitCode, 4) << profile.name << ": " << outcome.output;
        EXPECT_EQ(after.count(temporary), 1u) << profile.name;
        EXPECT_EQ(after.at("/home/other"), (Bytes{7, 7, 7})) << profile.name;
        for (const auto& [path, content] : set.files) EXPECT_EQ(after.at(path), content) << profile.name << " " << path;
    }
}

// A file's images are each written once, in ascending order: a host that refuses a write
// into a part of a file it has passed (fusefat) takes them all.
TEST(MapImages, AreWrittenInAscendingOrderThroughOneHandle) {
    MemoryFileSystem memory(hostProfile("fusefat"));
    memory.put("/r/RESOURCE.000", Bytes(600, 0));
    const FileId id = *memory.openReadOnly("/r/RESOURCE.000").identity();
    std::vector<MapImageWrite> writes;
    for (const std::uint32_t offset : {400u, 100u, 250u}) {
        writes.push_back({"RESOURCE.000", id, offset, Bytes(20, 0), Bytes(20, static_cast<std::uint8_t>(offset / 50))});
    }
    std::vector<bool> touched;
    const ImagesOutcome outcome =
        putImages(memory, "/r/", imageFilesOf(writes), ImageSide::Relocated, MissingFile::Fails, touched);
    EXPECT_EQ(outcome.kind, ImagesOutcome::Kind::Done);
    Bytes expected(600, 0);
    for (const MapImageWrite& write : writes) std::copy(write.relocated.begin(), write.relocated.end(), expected.begin() + write.offset);
    EXPECT_EQ(memory.files().at("/r/RESOURCE.000"), expected);
}

// The same swap while a run recovers from one killed with its journal in place: nothing is
// written into the private file, and once the file is back the next run ends with the new set.
TEST_P(PowerLossTwiceSweep, AFileSwappedForALinkDuringTheRecoveryIsNeverWrittenThrough) {
    const Bytes privateBytes = {1, 2, 3};
    long swaps = 0;
    for (long crash = 1;; ++crash) {
        const std::optional<Files> crashed = leftByACrash(crash, {PowerLoss::Kind::KeepAll, 0});
        if (!crashed) break;
        const Files& left = *crashed;
        if (left.count(makePath("/r/", kJournalName)) == 0) continue;
        for (const std::string& path : {firstMapFile(set.files), std::string(makePath("/r/", kResourceVolumeName))}) {
            const std::string aside = path + ".ASIDE";
            for (long nth = 1;; ++nth) {
                MemoryFileSystem memory(profile);
                putAll(memory, left);
                memory.put("/home/private", privateBytes);
                memory.swapAtOpen(path, nth, "/home/private", aside);
                const Outcome outcome = run(memory, set.arguments);
                Files after = memory.files();
                if (after.count(aside) == 0) break;
                ++swaps;
                const std::string what = "crash before operation " + std::to_string(crash) + ", " + path +
                                         " swapped at open " + std::to_string(nth) + ": " + outcome.output;
                EXPECT_EQ(after.at("/home/private"), privateBytes) << what;
                after[path] = after.at(aside);
                after.erase(aside);
                after.erase("/home/private");
                MemoryFileSystem restored(profile);
                putAll(restored, after);
                if (after.count(makePath("/r/", kJournalName)) != 0) expectNextRunConverts(restored, what);
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(swaps, 0);
}

// The set as a run converts it on a host.
Files convertedOn(const ResourceSet& set, const HostProfile& profile) {
    MemoryFileSystem reference(profile);
    putAll(reference, set.files);
    EXPECT_EQ(run(reference, set.arguments).exitCode, 0) << set.what << " on " << profile.name;
    return reference.files();
}

// The syncs the sweeps met, and those that some sweep found needed.
struct SyncLedger {
    std::set<std::string> all;
    std::set<std::string> needed;

    // Judges the syncs counted from the first-th on (numbered from 1): hurts(k) tells whether
    // the k-th doing nothing does harm.
    void judge(const std::vector<std::string>& syncs, long first, const std::function<bool(long)>& hurts) {
        for (long k = first; k <= static_cast<long>(syncs.size()); ++k) {
            const std::string& sync = syncs[static_cast<std::size_t>(k - 1)];
            all.insert(sync);
            if (hurts(k)) needed.insert(sync);
        }
    }
    std::set<std::string> unneeded() const {
        std::set<std::string> unneeded;
        for (const std::string& sync : all) {
            if (needed.count(sync) == 0) unneeded.insert(sync);
        }
        return unneeded;
    }
};

// The sets and hosts the sweeps of a sync that does nothing run on.
std::vector<std::pair<ResourceSet, HostProfile>> mutantSets() {
    std::vector<std::pair<ResourceSet, HostProfile>> runs;
    for (const bool separateAudio : {false, true}) {
        for (const HostProfile& profile : kHostProfiles) runs.emplace_back(sampleSet(separateAudio), profile);
    }
    return runs;
}

ResourceSet manyMaps() {
    TempDir dir;
    writeSetWithManyMaps(dir.path());
    return {"many maps", readDirectory(dir.path(), "/r/"), {"/r/"}};
}

// The power losses each run's end is met with: every kind, and many mixes.
std::vector<PowerLoss> manyLosses() {
    std::vector<PowerLoss> losses(std::begin(kLosses), std::end(kLosses));
    for (std::uint64_t seed = 4; seed <= 24; ++seed) losses.push_back({PowerLoss::Kind::Mix, seed});
    return losses;
}

// Whether the files a run left are ones the next run, on another mount, makes the new set
// durably.
bool nextRunConverts(MemoryFileSystem& memory, const ResourceSet& set, const Files& converted) {
    if (memory.files() == converted) return true;
    memory.remount();
    if (run(memory, set.arguments).exitCode != 0 || memory.files() != converted) return false;
    memory.losePower({PowerLoss::Kind::LoseAll, 0});
    return memory.files() == converted;
}

// What a run meets and what is done to it, for the sweeps of a sync that does nothing.
struct MutantRun {
    std::function<void(MemoryFileSystem&)> start;  // puts the files the run meets
    std::function<void(FaultyFileSystem&)> inject;
    // Runs what is under test; false when it was stopped dead.
    std::function<bool(FileSystem&)> act;
    long crashFrom = 1;  // the first operation of the part under test
    // The power losses that follow each crash.
    std::vector<PowerLoss> crashLosses{std::begin(kLosses), std::end(kLosses)};
};

// Whether, with the k-th sync doing nothing, a power loss once the run has ended changes what
// it left, or a crash at any operation of the part under test and a power loss there leave a
// set that the next run does not convert.
bool skippedSyncHurts(const ResourceSet& set, const HostProfile& profile, const Files& converted,
                      const MutantRun& mutant, long k) {
    for (const PowerLoss& loss : manyLosses()) {
        MemoryFileSystem memory(profile);
        mutant.start(memory);
        FaultyFileSystem faulty(memory);
        mutant.inject(faulty);
        faulty.skipSyncAt(k);
        mutant.act(faulty);
        const Files ended = memory.files();
        memory.losePower(loss);
        if (memory.files() != ended) return true;
    }
    for (long crash = mutant.crashFrom;; ++crash) {
        for (const PowerLoss& loss : mutant.crashLosses) {
            MemoryFileSystem memory(profile);
            mutant.start(memory);
            FaultyFileSystem faulty(memory);
            mutant.inject(faulty);
            faulty.skipSyncAt(k);
            faulty.crashAt(crash);
            if (mutant.act(faulty)) return false;
            memory.losePower(loss);
            if (!nextRunConverts(memory, set, converted)) return true;
        }
    }
}

// Whether the k-th sync of a run of set on a host is needed: with it doing nothing, a power
// loss after the run ended changes the new set, or a crash and power loss (each of many ways)
// leaves a set that the next run, on another mount, does not make the new set durably.
bool syncIsNeeded(const ResourceSet& set, const HostProfile& profile, const Files& converted, long k,
                  long crashFrom = 1) {
    const MutantRun mutant{[&set](MemoryFileSystem& m) { putAll(m, set.files); }, [](FaultyFileSystem&) {},
                           [&set](FileSystem& fs) { return !run(fs, set.arguments).crashed; }, crashFrom,
                           manyLosses()};
    return skippedSyncHurts(set, profile, converted, mutant, k);
}

// Every sync of a run is there because a power loss without it can leave a set that is
// neither the old one nor one the next run completes: each in turn does nothing, and the
// sweeps on some host and layout show what goes wrong. A renamed file's own sync matters only
// where its entry waits for it (vfat), a link's directory sync only where a move is a link
// (ntfs-3g). The journal's draft is synced before it takes its name, so that the name never
// shows a journal cut short: the sample sets' journals lie within one sector, which no power
// loss here cuts, so a set of many maps, whose journal spans several, shows it. One is kept
// that no sweep of a run needs: the move of the old volume aside keeps its
// link durable before the old name goes, as every move does, though by then the recovery
// would finish the run from the new volume alone; it is the user's one copy of the old audio,
// and a new volume the medium garbled would otherwise stand alone. And where a move is a link
// (ntfs-3g), the journal's move syncs the directory after its link, so the sync that follows
// keeps only the draft's removal, which the next run's recovery makes again; the same line keeps
// the journal's rename on every other host.
TEST(SyncMutants, EverySyncOfARunIsNeededOnSomeHost) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    GTEST_SKIP() << "a sweep per sync: the optimised build runs it";
#endif
    SyncLedger ledger;
    for (const auto& [set, profile] : mutantSets()) {
        MemoryFileSystem memory(profile);
        putAll(memory, set.files);
        FaultyFileSystem counting(memory);
        ASSERT_EQ(run(counting, set.arguments).exitCode, 0);
        const Files converted = memory.files();
        ledger.judge(counting.syncs(), 1,
                     [&, &set = set, &profile = profile](long k) { return syncIsNeeded(set, profile, converted, k); });
    }
    EXPECT_EQ(ledger.unneeded(), (std::set<std::string>{"directory /r/ after move to /r/VELMORAN.BAK",
                                                        "directory /r/ after remove /r/VELMORAN.TMP",
                                                        "file /r/VELMORAN.TMP #1"}));
    // A journal within one sector cannot be cut here: one of several sectors shows what the
    // draft's sync is for.
    const ResourceSet many = manyMaps();
    MemoryFileSystem memory(kHostProfiles[0]);
    putAll(memory, many.files);
    FaultyFileSystem counting(memory);
    ASSERT_EQ(run(counting, many.arguments).exitCode, 0);
    const std::vector<std::string> syncs = counting.syncs();
    const auto draft = std::find(syncs.begin(), syncs.end(), "file /r/VELMORAN.TMP #1");
    ASSERT_NE(draft, syncs.end());
    const long draftSync = draft - syncs.begin() + 1;
    // A crash before the draft is synced cannot show what the sync is for.
    long crashFrom = 1;
    for (;; ++crashFrom) {
        MemoryFileSystem probe(kHostProfiles[0]);
        putAll(probe, many.files);
        FaultyFileSystem faulty(probe);
        faulty.crashAt(crashFrom);
        run(faulty, many.arguments);
        if (static_cast<long>(faulty.syncs().size()) >= draftSync) break;
    }
    EXPECT_TRUE(syncIsNeeded(many, kHostProfiles[0], memory.files(), draftSync, crashFrom));
}

// Whatever a crash and a power loss left, the inspector foretells how the next run ends, its
// recovery and conversion together, where it can tell at all.
TEST_P(PowerLossTwiceSweep, TheInspectorForetellsTheNextRunAfterAnyCrash) {
    const std::string auddir = set.arguments.size() > 1 ? set.arguments[1] : "";
    long foretold = 0;
    for (long crash = 1;; ++crash) {
        for (const PowerLoss& loss : {PowerLoss{PowerLoss::Kind::KeepAll, 0}, PowerLoss{PowerLoss::Kind::Mix, 7}}) {
            const std::optional<Files> left = leftByACrash(crash, loss);
            if (!left) {
                EXPECT_GT(foretold, 0);
                return;
            }
            MemoryFileSystem memory(profile);
            putAll(memory, *left);
            const Inspection inspection = inspectResourceSet(memory, "/r/", auddir, shownPath);
            if (!inspection.verdict.unknown.empty()) continue;
            ++foretold;
            const Outcome next = run(memory, set.arguments);
            std::string said = next.output;
            if (!said.empty() && said.back() == '\n') said.pop_back();
            EXPECT_EQ(std::to_string(inspection.verdict.exitCode) + ": " + inspection.verdict.message,
                      std::to_string(next.exitCode) + ": " + said)
                << "crash before operation " << crash << ", " << describe(loss) << "; " << inspection.journal;
            if (HasFailure()) return;
        }
    }
}

// The inspector and the extraction open nothing of the set for writing and create, remove or
// rename nothing in it, whatever a crash and a power loss left there, a journal included.
TEST_P(PowerLossTwiceSweep, TheInspectorAndTheExtractionChangeNothingAfterAnyCrash) {
    const std::string auddir = set.arguments.size() > 1 ? set.arguments[1] : "";
    for (long crash = 1;; ++crash) {
        const std::optional<Files> crashed = leftByACrash(crash, {PowerLoss::Kind::Mix, static_cast<std::uint64_t>(crash)});
        if (!crashed) break;
        const Files& left = *crashed;
        MemoryFileSystem memory(profile);
        putAll(memory, left);
        const extraction_check::Extraction extraction = extraction_check::extract(memory, "/r/", auddir, false);
        EXPECT_EQ(extraction.changesToTheSet, std::vector<std::string>{}) << "crash before operation " << crash;
        EXPECT_TRUE(memory.files() == left) << "crash before operation " << crash << differences(memory.files(), left);
        if (HasFailure()) return;
    }
}

// Every sync of an undo is there because without it a power loss changes what the failed run
// left, or leaves a set the next run does not complete: the commit fails at each of its
// renames and removals in turn, and each sync of the undo that follows does nothing in turn.
// (The sync that made the new volume's move back durable before the maps went back was not
// needed, and went: a power loss finding the new volume in place beside the old maps is
// finished forward from the journal.) Two are kept that no sweep needs, each one line with a
// sync that others need: the link of the old volume moving back where a move is a link
// (ntfs-3g) is made durable before the backup's name goes, as every move does, though by then
// the recovery would finish the run forward from the new volume alone; and the directory is
// synced before the journal goes also where the journal never took its name, so that nothing
// is ordered before it.
TEST(SyncMutants, EverySyncOfAnUndoIsNeededOnSomeHost) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    GTEST_SKIP() << "a sweep per sync: the optimised build runs it";
#endif
    SyncLedger ledger;
    for (const auto& [set, profile] : mutantSets()) {
        const Files converted = convertedOn(set, profile);
        for (const Undo& undo : commitFailures(5, 2)) {
            MemoryFileSystem memory(profile);
            putAll(memory, set.files);
            FaultyFileSystem counting(memory);
            counting.failAt(undo.operation, undo.nth);
            run(counting, set.arguments);
            if (!counting.injected()) continue;
            const MutantRun mutant{[&set = set](MemoryFileSystem& m) { putAll(m, set.files); },
                                   [&undo](FaultyFileSystem& f) { f.failAt(undo.operation, undo.nth); },
                                   [&set = set](FileSystem& fs) { return !run(fs, set.arguments).crashed; },
                                   counting.operationsBeforeFailure() + 1};
            ledger.judge(counting.syncs(), counting.syncsBeforeFailure() + 1,
                         [&, &set = set, &profile = profile](long k) {
                             return skippedSyncHurts(set, profile, converted, mutant, k);
                         });
        }
    }
    EXPECT_EQ(ledger.unneeded(), (std::set<std::string>{"directory /r/ after move to /r/RESOURCE.AUD",
                                               "directory /r/ after remove /r/VELMORAN.TMP"}));
}

// Every sync of a recovery is there for the same reason: a run is killed at each state a kill
// can leave with a journal, and each sync of the next run's recovery does nothing in turn.
// One is kept that no sweep needs: the directory is synced before the journal goes also where
// the recovery moved and removed nothing, or only the killed run's draft (which a later run
// removes again), one line with the sync that keeps a moved volume's entry before the journal
// goes.
TEST(SyncMutants, EverySyncOfARecoveryIsNeededOnSomeHost) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    GTEST_SKIP() << "a sweep per sync: the optimised build runs it";
#endif
    SyncLedger ledger;
    for (const auto& [set, profile] : mutantSets()) {
        const Files converted = convertedOn(set, profile);
        std::set<Files> states;
        for (long crash = 1;; ++crash) {
            MemoryFileSystem killed(profile);
            putAll(killed, set.files);
            FaultyFileSystem faulty(killed);
            faulty.crashAt(crash);
            if (!run(faulty, set.arguments).crashed) break;
            killed.losePower({PowerLoss::Kind::KeepAll, 0});
            const Files left = killed.files();
            if (left.count(makePath("/r/", kJournalName)) == 0 || !states.insert(left).second) continue;
            const auto recover = [](FileSystem& fs) {
                try {
                    recoverInterruptedRun(fs, ResourceSetPaths({"/r/", ""}));
                } catch (const Failure&) {
                } catch (const SimulatedCrash&) {
                    return false;
                }
                return true;
            };
            MemoryFileSystem memory(profile);
            putAll(memory, left);
            FaultyFileSystem counting(memory);
            recover(counting);
            const MutantRun mutant{[&left](MemoryFileSystem& m) { putAll(m, left); }, [](FaultyFileSystem&) {}, recover, 1};
            ledger.judge(counting.syncs(), 1, [&, &set = set, &profile = profile](long k) {
                return skippedSyncHurts(set, profile, converted, mutant, k);
            });
        }
    }
    EXPECT_EQ(ledger.unneeded(),
              (std::set<std::string>{"directory /r/ after ", "directory /r/ after remove /r/VELMORAN.TMP"}));
}

ResourceSet oneDirectory() { return sampleSet(false); }
// A set whose map points at nothing: its new volume is empty, and an empty RESOURCE.AUD is then
// the new volume in place, not a move cut short.
ResourceSet emptyNewVolume() {
    ResourceSet set{"empty new volume", {}, {"/r/"}};
    set.files[makePath("/r/", kAudioVolumeName)] = soundResource(0x01, {0x12, 0x34});
    set.files["/r/100.MAP"] = numberedMap(100, {});
    set.files[makePath("/r/", kResourceVolumeName)] = Bytes(16, 0);
    return set;
}
ResourceSet separateAuddir() { return sampleSet(true); }
ResourceSet mapsInOneSector() {
    TempDir dir;
    writeSetWithMapsInOneSector(dir.path());
    return {"embedded maps in one sector", readDirectory(dir.path(), "/r/"), {"/r/"}};
}

std::string setAndHostName(const ::testing::TestParamInfo<SetAndHost>& info) {
    ResourceSet (*const make)() = std::get<0>(info.param);
    const std::string set = make == &oneDirectory     ? "SampleSet"
                            : make == &separateAuddir ? "SeparateAuddir"
                            : make == &largeSet       ? "LargeSet"
                            : make == &emptyNewVolume ? "EmptyNewVolume"
                                                      : "MapsInOneSector";
    return set + "On" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sets, PowerLossSweep,
                         ::testing::Combine(::testing::Values(&oneDirectory, &separateAuddir, &largeSet),
                                            ::testing::ValuesIn(kHostProfiles)),
                         setAndHostName);
INSTANTIATE_TEST_SUITE_P(Sets, PreviousReleaseJournal,
                         ::testing::Combine(::testing::Values(&oneDirectory, &separateAuddir),
                                            ::testing::Values(hostProfile("ext4"))),
                         setAndHostName);
INSTANTIATE_TEST_SUITE_P(Sets, EmptyNewVolumeSweep,
                         ::testing::Combine(::testing::Values(&emptyNewVolume), ::testing::ValuesIn(kHostProfiles)),
                         setAndHostName);
INSTANTIATE_TEST_SUITE_P(Sets, LyingMediumSweep,
                         ::testing::Combine(::testing::Values(&oneDirectory, &separateAuddir, &mapsInOneSector),
                                            ::testing::ValuesIn(kHostProfiles)),
                         setAndHostName);
INSTANTIATE_TEST_SUITE_P(Sets, OneProcessorSweep,
                         ::testing::Combine(::testing::Values(&oneDirectory, &largeSet), ::testing::ValuesIn(kHostProfiles)),
                         setAndHostName);
INSTANTIATE_TEST_SUITE_P(Sets, PowerLossTwiceSweep,
                         ::testing::Combine(::testing::Values(&oneDirectory, &separateAuddir),
                                            ::testing::ValuesIn(kHostProfiles)),
                         setAndHostName);

}  // namespace
}  // namespace velmoran
