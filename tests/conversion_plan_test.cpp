// The new volume's layout, made from the resources' headers before the first byte is written,
// and its conversion by workers writing in place or by the run in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <map>
#include <optional>
#include <sstream>

#include "audio/conversion_plan.h"
#include "audio/planned_conversion.h"
#include "audio/sound_header.h"
#include "common/bytes.h"
#include "driver/run.h"
#include "host/host_process.h"
#include "host/posix_file_system.h"
#include "maps/map_layout.h"
#include "maps/entry_list.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;

// WAVE files whose second takes the fmt chunk of the first, a DPCM resource, and a WAVE file
// the volume's end cuts short inside a block; one entry twice.
void writeSetOfCarriedFormatCutShort(const std::string& directory) {
    const AdpcmFormat format{22050, 256};
    VolumeBuilder volume;
    const std::uint32_t first = volume.add(waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(3000, 1), format)));
    const std::uint32_t carried = volume.add(riffWave(chunk("data", encodeAdpcm(testSignal(2000, 2), format))));
    const std::uint32_t sound = volume.add(soundResource(0x01, encodeDpcm(eightBitSamples(testSignal(999, 3)))));
    const std::uint32_t cut = volume.add(waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(4000, 4), format)));
    Bytes bytes = volume.bytes();
    bytes.resize(bytes.size() - 300);
    writeFile(directory + "/RESOURCE.AUD", bytes);
    writeFile(directory + "/RESOURCE.000", Bytes(64, 0x3C));
    writeFile(directory + "/100.MAP", numberedMap(100, {first, carried, sound, first, cut}));
}

// The plan made of the set in resdir, with runs of runSize bytes, and the list of entries it placed.
struct PlannedSet {
    ConversionPlan plan;
    EntryList entries;
    PlacedResources placed() const { return {entries.inputs, entries.outputs, plan.size}; }
};

PlannedSet planOf(FileSystem& fs, const std::string& resdir, bool eightBit, std::uint64_t runSize = kPlannedRunSize) {
    const File audio = fs.openReadOnly(resdir + std::string(kAudioVolumeName));
    OpenVolume resource{fs.openReadOnly(resdir + std::string(kResourceVolumeName)), {}};
    MapState maps;
    PlannedSet planned;
    ConversionPlanner planner(audio, eightBit, StopSignal(), planned.plan, runSize);
    PlacingInOrder placer(planner);
    listEntries({fs, resdir, resource}, maps, planned.entries, placer);
    placer.place(planned.entries);
    return planned;
}

// From the headers alone, the plan lays out the volume the conversion makes, byte for byte.
TEST(ConversionPlan, LaysOutFromTheHeadersTheVolumeTheConversionMakes) {
    using Writer = void (*)(const std::string&);
    for (const Writer write : {Writer{&writeSampleSet}, Writer{&writeLargeSet}, Writer{&writeSetWithMapsInOneSector},
                               Writer{&writeSetOfCarriedFormatCutShort}}) {
        for (const bool eightBit : {false, true}) {
            TempDir set;
            write(set.path());
            PosixFileSystem posix;
            const std::uint64_t planned = planOf(posix, set.path() + "/", eightBit).plan.size;
            std::vector<std::string> arguments{set.argument()};
            if (eightBit) arguments.push_back("-8");
            ASSERT_EQ(convertInProcess(arguments).exitCode, 0);
            EXPECT_EQ(planned, std::filesystem::file_size(set.file(kAudioVolumeName))) << "-8: " << eightBit;
        }
    }
}

// A WAVE file whose second block names a predictor its fmt chunk lacks (no samples), before
// a DPCM resource whose pad follows its place, another WAVE file, and the first again.
void putSetWithAnUnusableBlock(MemoryFileSystem& fs) {
    const AdpcmFormat format{22050, 256};
    Bytes blocks = encodeAdpcm(testSignal(6 * format.samplesPerBlock(), 5), format);
    blocks[format.blockAlign] = 9;
    VolumeBuilder volume;
    const std::uint32_t unusable = volume.add(waveFile(adpcmFmtData(format), blocks));
    const std::uint32_t sound = volume.add(soundResource(0x01, encodeDpcm(eightBitSamples(testSignal(777, 3)))));
    const std::uint32_t wave = volume.add(waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(2500, 4), format)));
    fs.put(makePath("/r/", kAudioVolumeName), volume.bytes());
    fs.put(makePath("/r/", kResourceVolumeName), Bytes(8, 0));
    fs.put("/r/1.MAP", numberedMap(1, {unusable, sound, wave, unusable, sound}));
}

// Every entry's converted resource ends where the next begins, and the last at the volume's end.
void expectResourcesFollowOneAnother(const Bytes& volume, const Bytes& map) {
    const std::size_t entries = 5;
    const EntryLayout layout = entryLayout(1);
    const auto offsetOf = [&](std::size_t entry) {
        return le32At(map, numberedMapFirstEntry(map.data()) + layout.size * entry + layout.offsetField);
    };
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint32_t offset = offsetOf(i);
        ASSERT_LE(offset + kWaveHeaderSize, volume.size()) << "entry " << i;
        const std::size_t header = soundSamplesLayout(volume.data() + offset, kWaveHeaderSize).first;
        const std::uint64_t end = offset + header + le32At(volume, offset + kSoundSizeOffset);
        EXPECT_EQ(end, i + 1 < entries ? offsetOf(i + 1) : volume.size()) << "entry " << i;
    }
}

// Where blocks prove the headers' plan wrong, the plan is made again with the sizes measured
// and the volume converted again: workers in place and the run in order make the same bytes,
// and nothing the first conversion wrote is left past the end.
TEST(ConversionPlan, IsMadeAgainWhereABlocksPredictorIsUnusable) {
    std::map<std::string, Bytes> converted[2];
    for (const bool inPlace : {true, false}) {
        MemoryFileSystem fs(HostProfile{.reservesSpace = inPlace});
        putSetWithAnUnusableBlock(fs);
        const ConversionPlan first = planOf(fs, "/r/", false).plan;
        std::ostringstream out;
        ASSERT_EQ(runConverter(fs, {"/r/"}, out).exitCode, 0) << out.str();
        converted[inPlace] = fs.files();
        const Bytes& volume = converted[inPlace].at(makePath("/r/", kAudioVolumeName));
        EXPECT_LT(volume.size(), first.size) << "the headers foretold the unusable block's samples";
        expectResourcesFollowOneAnother(volume, converted[inPlace].at("/r/1.MAP"));
    }
    EXPECT_EQ(converted[0], converted[1]);
}

// A host that sets no file's room aside: the run converts in order.
class NoRoomSetAside final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    bool reserveSpace(int, std::uint64_t) override { return false; }
};

// Workers that each take the next run of a plan cut small write, side by side and in any order,
// the bytes the run makes in order, with or without the room set aside ahead (as with one
// processor), and their check is the check of those bytes.
TEST(ConversionPlan, WorkersInPlaceMakeWhatTheRunMakesInOrder) {
    PosixFileSystem posix;
    for (const bool eightBit : {false, true}) {
        TempDir set;
        writeLargeSet(set.path());
        TempDir inOrder;
        std::filesystem::copy(set.path(), inOrder.path(), std::filesystem::copy_options::recursive);
        NoRoomSetAside noRoom(posix);
        std::vector<std::string> arguments{inOrder.argument()};
        if (eightBit) arguments.push_back("-8");
        std::ostringstream out;
        ASSERT_EQ(runConverter(noRoom, arguments, out).exitCode, 0) << out.str();
        TempDir roomAhead;
        std::filesystem::copy(set.path(), roomAhead.path(), std::filesystem::copy_options::recursive);
        arguments[0] = roomAhead.argument();
        ASSERT_EQ(runConverter(posix, arguments, out, {.processors = 1}).exitCode, 0) << out.str();
        EXPECT_EQ(snapshot(roomAhead.path()), snapshot(inOrder.path())) << "-8: " << eightBit;

        // A run for each resource.
        const PlannedSet planned = planOf(posix, set.path() + "/", eightBit, 1);
        const ConversionPlan& plan = planned.plan;
        ASSERT_GE(plan.runs.size(), 6u);
        const File audio = posix.openReadOnly(set.file(kAudioVolumeName));
        const File output = posix.createExclusive(set.file(kTemporaryVolumeName));
        ASSERT_TRUE(output.reserveSpace(plan.size));
        ConversionSettings settings;
        settings.eightBitOutput = eightBit;
        const PlannedConversion converted = convertPlan(plan, planned.placed(), audio, output, 4, settings);
        EXPECT_TRUE(converted.measured.empty());
        const Bytes made = readFile(set.file(kTemporaryVolumeName));
        EXPECT_EQ(made, readFile(inOrder.file(kAudioVolumeName))) << "-8: " << eightBit;
        EXPECT_EQ(converted.check.volume, checkOfBytes(made.data(), made.size()).volume);
    }
}

// Two runs fail, the later one in the plan's order a moment before the earlier: the run ends
// with the earlier run's failure, the one a conversion in order would have met first.
class TwoRunsFail final : public ForwardingFileSystem {
public:
    TwoRunsFail(FileSystem& inner, std::uint32_t firstOutput, std::uint32_t laterInput)
        : ForwardingFileSystem(inner), firstOutput_(firstOutput), laterInput_(laterInput) {}
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override {
        if (offset != firstOutput_) return inner_.writeAt(handle, offset, buffer, n);
        // Fails once the later run has begun to fail.
        for (int waited = 0; waited < 200 && !laterFailing_.load(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override {
        if (offset != laterInput_) return inner_.readAt(handle, offset, buffer, n);
        laterFailing_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::nullopt;
    }

private:
    std::uint64_t firstOutput_;
    std::uint64_t laterInput_;
    std::atomic<bool> laterFailing_{false};
};

TEST(ConversionPlan, TheEarliestFailingRunsFailureEndsTheRun) {
    MemoryFileSystem memory;
    VolumeBuilder volume;
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < 4; ++i) offsets.push_back(volume.add(soundResource(0x01, Bytes(3000, static_cast<std::uint8_t>(i)))));
    memory.put("/r/RESOURCE.AUD", volume.bytes());
    memory.put("/r/RESOURCE.000", Bytes(16, 0));
    memory.put("/r/100.MAP", numberedMap(100, offsets));
    // A run for each resource.
    const PlannedSet planned = planOf(memory, "/r/", false, 1);
    const ConversionPlan& plan = planned.plan;
    ASSERT_EQ(plan.runs.size(), 4u);
    TwoRunsFail failing(memory, planned.entries.outputs[0], planned.entries.inputs[1]);
    const File audio = failing.openReadOnly("/r/RESOURCE.AUD");
    const File output = failing.createExclusive("/r/VELMORAN.AUD");
    ASSERT_TRUE(output.reserveSpace(plan.size));
    try {
        convertPlan(plan, planned.placed(), audio, output, 2, ConversionSettings{});
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), ExitCode::DiskFull) << failure.what();
    }
}

// A run in order watched at a console plans the whole list first, to show its size: where the
// plan meets a resource the run refuses, the run ends as it would unwatched.
TEST(ConversionPlan, AWatchedRunEndsAsAnUnwatchedOne) {
    std::map<std::string, Bytes> after[2];
    std::string told[2];
    for (const bool watched : {false, true}) {
        MemoryFileSystem fs(HostProfile{.reservesSpace = false});
        VolumeBuilder volume;
        const std::uint32_t sound = volume.add(soundResource(0x01, Bytes(100, 0x80)));
        const std::uint32_t junk = volume.add(Bytes(64, 0x5A));
        fs.put(makePath("/r/", kAudioVolumeName), volume.bytes());
        fs.put(makePath("/r/", kResourceVolumeName), Bytes(64, 0x3C));
        fs.put("/r/100.MAP", numberedMap(100, {sound, junk, sound}));
        std::ostringstream err;
        RunConsole console(err, {&shownPath, "velmoran-inspect", "man velmoran", {}}, nullptr, RunConsole::Drawing::ByHand);
        std::ostringstream out;
        EXPECT_EQ(runConverter(fs, {"/r/"}, out, {.console = watched ? &console : nullptr}).exitCode, 7);
        after[watched] = fs.files();
        told[watched] = out.str();
    }
    EXPECT_EQ(after[0], after[1]);
    EXPECT_EQ(told[0], told[1]);
}

// Counts what is written into the new volume; with no room, refuses every write and every room
// set aside, as a full disk does.
class NewVolumeWrites final : public ForwardingFileSystem {
public:
    NewVolumeWrites(FileSystem& inner, bool room) : ForwardingFileSystem(inner), room_(room) {}
    File createExclusive(std::string_view path) override {
        File file = ForwardingFileSystem::createExclusive(path);
        if (endsWithIgnoringAsciiCase(path, kTemporaryVolumeName)) newVolume_ = file.handle();
        return file.isOpen() ? File(*this, file.release()) : File();
    }
    bool write(int handle, const void* buffer, std::size_t n) override {
        if (handle == newVolume_) written += n;
        return (handle != newVolume_ || room_) && inner_.write(handle, buffer, n);
    }
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override {
        if (handle == newVolume_) written += n;
        return (handle != newVolume_ || room_) && inner_.writeAt(handle, offset, buffer, n);
    }
    bool reserveSpace(int handle, std::uint64_t size) override {
        return (handle != newVolume_ || room_) && inner_.reserveSpace(handle, size);
    }
    std::uint64_t written = 0;

private:
    bool room_;
    int newVolume_ = kNoHandle;
};

// A set converted already is refused once the maps are walked and the resources' headers
// read, before a byte of the new volume is written, on every road and on a full disk, and
// no new volume is left.
TEST(ConversionPlan, ASetConvertedAlreadyIsRefusedBeforeAByteIsWritten) {
    struct Road {
        const char* what;
        bool roomSetAside;
        bool oneProcessor;
        bool watched;
    };
    const Road roads[] = {{"workers in place", true, false, false},
                          {"in order, room set aside ahead", true, true, false},
                          {"in order", false, false, false},
                          {"in order, watched", false, false, true}};
    for (const Road& road : roads) {
        for (const bool room : {true, false}) {
            MemoryFileSystem memory(HostProfile{.reservesSpace = road.roomSetAside});
            // Larger than a write buffer, which a run in order writes as it fills.
            putSampleSet(memory, writeLargeSet);
            std::ostringstream out;
            ASSERT_EQ(runConverter(memory, {"/r/"}, out).exitCode, 0);
            const std::map<std::string, Bytes> converted = memory.files();
            NewVolumeWrites counting(memory, room);
            std::ostringstream err;
            RunConsole console(err, {&shownPath, "velmoran-inspect", "man velmoran", {}}, nullptr, RunConsole::Drawing::ByHand);
            const RunOutcome outcome = runConverter(
                counting, {"/r/"}, out,
                {.console = road.watched ? &console : nullptr, .processors = road.oneProcessor ? std::size_t{1} : kMostWorkers});
            EXPECT_EQ(outcome.exitCode, 14) << road.what << ", room " << room;
            EXPECT_EQ(counting.written, 0u) << road.what << ", room " << room;
            EXPECT_EQ(memory.files(), converted) << road.what << ", room " << room;
        }
    }
}

// A million entries: the list keeps 8 bytes for each, the plan a few for each run.
TEST(ConversionPlan, AMillionEntriesTakeLittleMemory) {
    MemoryFileSystem fs;
    VolumeBuilder volume;
    const std::uint32_t sound = volume.add(soundResource(0x00, Bytes(100, 0x80)));
    fs.put(makePath("/r/", kAudioVolumeName), volume.bytes());
    const File audio = fs.openReadOnly(makePath("/r/", kAudioVolumeName));
    ConversionPlan plan;
    ConversionPlanner planner(audio, false, StopSignal(), plan);
    constexpr std::size_t kEntries = 1000000;
    EntryList list;
    list.inputs.assign(kEntries, sound);
    PlacingInOrder(planner).place(list);
    const std::size_t listBytes = (list.inputs.capacity() + list.outputs.capacity()) * sizeof(std::uint32_t);
    EXPECT_EQ(listBytes, 8 * kEntries);
    EXPECT_LT(plan.runs.capacity() * sizeof(PlannedRun), kEntries / 8);
    EXPECT_EQ(resourceStarts(list.inputs).size(), 1u);
}

// A run of a million entries holds each map's images and the list of entries, a few tens of
// bytes an entry, at one processor and at all.
TEST(ConversionPlan, AMillionEntriesRunInUnder48MiB) {
    if (kSanitized || std::getenv("VELMORAN_TEST_RUNNER") != nullptr) GTEST_SKIP() << "a tool's memory would be counted";
    TempDir set;
    writeMillionEntrySet(set.path());
    for (const unsigned processors : {1u, 0u}) {
        TempDir run;
        std::filesystem::copy(set.path(), run.path(), std::filesystem::copy_options::recursive);
        ProcessOptions options;
        options.processors = processors;
        const RunResult result = runBinary({run.argument()}, options);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_LT(result.peakResidentKib, 48 * 1024) << processors << " processors (0: all)";
    }
}

}  // namespace
}  // namespace velmoran
