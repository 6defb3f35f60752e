#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "buffers/read_ahead.h"
#include "commit/recovery.h"
#include "driver/run.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;

// Counts the bytes read through each path opened, and the reads and seeks that took them,
// on top of the fault-injecting twin's count of syncs.
class ReadCounting final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;

    File openReadOnly(std::string_view path) override { return track(inner_.openReadOnly(path), path); }
    File openReadWrite(std::string_view path) override { return track(inner_.openReadWrite(path), path); }
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override {
        return counted(handle, inner_.read(handle, buffer, n));
    }
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override {
        return counted(handle, inner_.readAt(handle, offset, buffer, n));
    }
    bool seek(int handle, std::int64_t offset, SeekOrigin origin) override {
        ++readCalls[paths_[handle]];
        return inner_.seek(handle, offset, origin);
    }
    std::map<std::string, std::uint64_t> bytesRead;
    std::map<std::string, std::uint64_t> readCalls;

private:
    std::optional<std::size_t> counted(int handle, std::optional<std::size_t> got) {
        ++readCalls[paths_[handle]];
        if (got) bytesRead[paths_[handle]] += *got;
        return got;
    }
    File track(File inner, std::string_view path) {
        if (!inner.isOpen()) return inner;
        const int handle = inner.release();
        paths_[handle] = std::string(path);
        return File(*this, handle);
    }
    std::map<int, std::string> paths_;
};

constexpr std::size_t kGeneratedResources = 120;
// A set as the benchmark's are made: many utterance-sized resources of every kind, listed by
// numbered maps and embedded ones in an order other than the volume's.
void putGeneratedSet(MemoryFileSystem& fs, std::size_t numberedMaps) {
    std::mt19937 random(11);
    VolumeBuilder audio;
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < kGeneratedResources; ++i) {
        const AdpcmFormat format{22050, static_cast<std::uint16_t>(256 << (i % 3))};
        const std::vector<std::int16_t> signal = testSignal(2000 + 97 * static_cast<std::size_t>(i % 40), i);
        if (i % 4 == 0) {
            offsets.push_back(audio.add(soundResource(0x01, encodeDpcm(eightBitSamples(signal)))));
        } else if (i % 4 == 1) {
            offsets.push_back(audio.add(soundResource(0x00, eightBitSamples(signal))));
        } else {
            offsets.push_back(audio.add(waveFile(adpcmFmtData(format), encodeAdpcm(signal, format))));
        }
    }
    std::shuffle(offsets.begin(), offsets.end(), random);
    fs.put(makePath("/r/", kAudioVolumeName), audio.bytes());
    const std::size_t perMap = offsets.size() / (numberedMaps + 1);
    for (std::size_t m = 0; m < numberedMaps; ++m) {
        const std::vector<std::uint32_t> entries(offsets.begin() + static_cast<std::ptrdiff_t>(m * perMap),
                                                 offsets.begin() + static_cast<std::ptrdiff_t>((m + 1) * perMap));
        fs.put("/r/" + std::to_string(100 + m) + ".MAP", numberedMap(static_cast<std::uint16_t>(100 + m), entries));
    }
    const std::vector<std::uint32_t> rest(offsets.begin() + static_cast<std::ptrdiff_t>(numberedMaps * perMap),
                                          offsets.end());
    Bytes resource(64, 0x2A);
    append(resource, embeddedMap(900, rest));
    fs.put(makePath("/r/", kResourceVolumeName), resource);
    fs.put("/r/RESOURCE.MAP", resourceIndex({64}));
}

// Counts are stable where times are not: the audio volume is read once, and a run makes
// durable what it must and no more.
TEST(IoCounts, TheAudioVolumeIsReadOnceInFewCallsAndEverySyncIsCounted) {
    constexpr std::size_t kNumberedMaps = 10;
    MemoryFileSystem memory;
    putGeneratedSet(memory, kNumberedMaps);
    const std::uint64_t volumeSize = memory.files().at(makePath("/r/", kAudioVolumeName)).size();
    FaultyFileSystem faulty(memory);
    ReadCounting counting(faulty);
    std::ostringstream out;
    ASSERT_EQ(runConverter(counting, {"/r/"}, out).exitCode, 0) << out.str();

    // Each resource's headers are read once before the conversion, to know the new volume's
    // size: the least read of the host for each.
    EXPECT_LE(counting.bytesRead.at(makePath("/r/", kAudioVolumeName)),
              volumeSize + volumeSize / 10 + kGeneratedResources * ReadAhead::kSmallestRead)
        << "of " << volumeSize << " bytes";
    // A resource read out of order costs one read, told where it begins and how far the next
    // resource is (the last in the volume's order, whose end no map tells, a read of its
    // headers and one of the rest), besides the read of its headers: a host call costs more
    // than the few bytes of a resource.
    EXPECT_LE(counting.readCalls.at(makePath("/r/", kAudioVolumeName)), 2 * kGeneratedResources + 1);
    std::size_t fileSyncs = 0;
    std::size_t directorySyncs = 0;
    for (const std::string& sync : faulty.syncs()) (sync.rfind("file ", 0) == 0 ? fileSyncs : directorySyncs)++;
    // The new volume (once: it is shorter than the span synced on the way), the journal's
    // draft, each map file written and RESOURCE.000, and each file moved (the journal into
    // place, the old volume aside, the new volume into place).
    EXPECT_EQ(fileSyncs, 1 + 1 + (kNumberedMaps + 1) + 3);
    // resdir after the journal's move, after the new volume's move into place, after the
    // backup's removal and after the journal's.
    EXPECT_EQ(directorySyncs, 4u);
}

// What a run of the sample set killed in its commit leaves: the first state with the journal in
// place and RESOURCE.AUD the old volume, or (newVolumeInPlace) the new one.
std::map<std::string, Bytes> killedInItsCommit(bool newVolumeInPlace) {
    MemoryFileSystem converting;
    putSampleSet(converting);
    std::ostringstream out;
    runConverter(converting, {"/r/"}, out);
    const Bytes newVolume = converting.files().at(makePath("/r/", kAudioVolumeName));
    for (long k = 1;; ++k) {
        MemoryFileSystem memory;
        putSampleSet(memory);
        FaultyFileSystem faulty(memory);
        faulty.crashAt(k);
        try {
            runConverter(faulty, {"/r/"}, out);
            return {};
        } catch (const SimulatedCrash&) {
        }
        const std::map<std::string, Bytes> left = memory.files();
        const auto audio = left.find(makePath("/r/", kAudioVolumeName));
        if (left.count(makePath("/r/", kJournalName)) != 0 && audio != left.end() &&
            (audio->second == newVolume) == newVolumeInPlace) {
            return left;
        }
    }
}

// Sets the stop flag at the first read of the file a path names.
class StopAtFirstRead final : public ForwardingFileSystem {
public:
    StopAtFirstRead(FileSystem& inner, std::string path, StopFlag& flag)
        : ForwardingFileSystem(inner), path_(std::move(path)), flag_(flag) {}
    File openReadOnly(std::string_view path) override {
        File file = adopt(inner_.openReadOnly(path));
        if (path == path_ && file.isOpen()) watched_ = file.handle();
        return file;
    }
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override {
        if (handle == watched_) flag_ = 2;
        return inner_.read(handle, buffer, n);
    }

private:
    std::string path_;
    StopFlag& flag_;
    int watched_ = kNoHandle;
};

// The recovery reads no volume whose size rules it out, and a stop while it reads one (to tell
// whether the new volume took its place) ends it at once, nothing changed.
// The old volume's room is freed only at its last close: held while its name goes, it is let
// go once the journal is removed, so that freeing it lies off the way to the journal's removal.
TEST(IoCounts, TheOldVolumeIsLetGoOnlyAfterTheJournalIsRemoved) {
    class Order final : public ForwardingFileSystem {
    public:
        using ForwardingFileSystem::ForwardingFileSystem;
        File openReadOnly(std::string_view path) override {
            File file = inner_.openReadOnly(path);
            if (!file.isOpen()) return file;
            const int handle = file.release();
            paths_[handle] = std::string(path);
            return File(*this, handle);
        }
        bool remove(std::string_view path) override {
            events.push_back("remove " + std::string(path));
            return inner_.remove(path);
        }
        void close(int handle) override {
            if (paths_.count(handle) != 0) events.push_back("close " + paths_[handle]);
            paths_.erase(handle);
            inner_.close(handle);
        }
        std::vector<std::string> events;

    private:
        std::map<int, std::string> paths_;
    };
    MemoryFileSystem memory;
    putGeneratedSet(memory, 3);
    Order order(memory);
    std::ostringstream out;
    ASSERT_EQ(runConverter(order, {"/r/"}, out).exitCode, 0) << out.str();
    const std::string backup = makePath("/r/", kBackupName);
    const auto last = [&](const std::string& event) {
        const auto found = std::find(order.events.rbegin(), order.events.rend(), event);
        return found == order.events.rend() ? -1 : static_cast<long>(order.events.rend() - found) - 1;
    };
    const long backupRemoved = last("remove " + backup);
    const long journalRemoved = last("remove " + makePath("/r/", kJournalName));
    ASSERT_GE(backupRemoved, 0);
    EXPECT_LT(backupRemoved, journalRemoved);
    EXPECT_GT(last("close " + backup), journalRemoved);
}

TEST(IoCounts, TheRecoveryReadsNoVolumeItsSizeRulesOutAndHeedsAStopWhileItReads) {
    const ResourceSetPaths paths({"/r/", ""});
    {
        MemoryFileSystem memory;
        for (const auto& [path, content] : killedInItsCommit(false)) memory.put(path, content);
        ASSERT_EQ(memory.files().count(makePath("/r/", kTemporaryVolumeName)), 1u);
        ReadCounting counting(memory);
        EXPECT_EQ(recoverInterruptedRun(counting, paths), Recovery::RolledBack);
        EXPECT_EQ(counting.bytesRead[makePath("/r/", kAudioVolumeName)], 0u);
        EXPECT_EQ(counting.bytesRead[makePath("/r/", kTemporaryVolumeName)], 0u);
    }
    MemoryFileSystem memory;
    const std::map<std::string, Bytes> left = killedInItsCommit(true);
    for (const auto& [path, content] : left) memory.put(path, content);
    StopFlag flag{0};
    StopAtFirstRead stopping(memory, makePath("/r/", kAudioVolumeName), flag);
    EXPECT_THROW(recoverInterruptedRun(stopping, paths, StopSignal(&flag)), Interrupted);
    EXPECT_EQ(memory.files(), left);
}

}  // namespace
}  // namespace velmoran
