#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <sched.h>
#include <thread>
#include <vector>

#include "audio/conversion.h"
#include "buffers/read_ahead.h"
#include "buffers/write_behind.h"
#include "common/failure.h"
#include "common/thread_safety.h"
#include "driver/run.h"
#include "host/processors.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/host_profiles.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using Bytes = std::vector<std::uint8_t>;

using fixtures::Random;

Bytes contentOf(MemoryFileSystem& fs, const std::string& path) {
    const File file = fs.openReadOnly(path);
    Bytes content(static_cast<std::size_t>(file.size().value()));
    file.read(content.data(), content.size());
    return content;
}

// A deferred piece whose result is easy to tell: each input byte, then the byte plus the parameter.
void pairBytes(const WriteBehind::DeferredPiece* pieces, std::size_t count) {
    for (const WriteBehind::DeferredPiece& piece : std::span(pieces, count)) {
        std::uint8_t add = 0;
        std::memcpy(&add, piece.parameters, 1);
        for (std::size_t i = 0; i < piece.inputLength; ++i) {
            piece.output[2 * i] = piece.input[i];
            piece.output[2 * i + 1] = static_cast<std::uint8_t>(piece.input[i] + add);
        }
    }
}

// What pairBytes makes of input: the bytes expected in the file.
void appendPaired(Bytes& expected, const Bytes& input, std::uint8_t add) {
    for (const std::uint8_t byte : input) {
        expected.push_back(byte);
        expected.push_back(static_cast<std::uint8_t>(byte + add));
    }
}

// Buffers of 64 bytes, so that appends, reservations and deferred pieces all cross buffers.
constexpr std::size_t kSmallBuffer = 64;

// Every byte is written once, in the order appended: a host that refuses a write behind the
// end of the one before (fusefat) takes the whole file.
TEST(WriteBehind, WritesWhatWasAppendedAndDeferredOnceAndInOrder) {
    for (const std::size_t writers : {0u, 1u, 3u}) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            MemoryFileSystem fs(hostProfile(seed % 2 == 0 ? "fusefat" : "ext4"));
            const File out = fs.createExclusive("/r/OUT");
            Bytes expected;
            Random random{seed * 0x9E3779B97F4A7C15u};
            WriteBehind writer(kSmallBuffer, writers);
            ChunkDigests digests;
            writer.attach(out, {.digests = &digests});
            for (int step = 0; step < 1500; ++step) {
                switch (random.below(3)) {
                case 0: {
                    const Bytes bytes = random.bytes(random.below(150));
                    writer.append(bytes.data(), bytes.size());
                    expected.insert(expected.end(), bytes.begin(), bytes.end());
                    break;
                }
                case 1: {
                    const std::size_t room = 1 + random.below(kSmallBuffer);
                    const Bytes bytes = random.bytes(random.below(room + 1));
                    std::uint8_t* into = writer.reserve(room);
                    if (!bytes.empty()) std::memcpy(into, bytes.data(), bytes.size());
                    writer.commit(bytes.size());
                    expected.insert(expected.end(), bytes.begin(), bytes.end());
                    break;
                }
                default: {
                    const Bytes input = random.bytes(1 + random.below(kSmallBuffer / 4));
                    const auto add = static_cast<std::uint8_t>(random.next());
                    writer.appendDeferred(2 * input.size(), pairBytes, &add, sizeof add, input.data(), input.size());
                    appendPaired(expected, input, add);
                    break;
                }
                }
                ASSERT_EQ(writer.appended(), expected.size());
            }
            writer.finish();
            EXPECT_EQ(contentOf(fs, "/r/OUT"), expected) << writers << " writers, seed " << seed;
            // The digests taken on the way are those of what was written.
            const ChunkedCheck check = digests.finish(expected.size());
            const ChunkedCheck written = checkOfBytes(expected.data(), expected.size());
            EXPECT_EQ(check.volume, written.volume) << writers << " writers, seed " << seed;
            EXPECT_EQ(check.chunks, written.chunks) << writers << " writers, seed " << seed;
        }
    }
}

// Writes that take a while, so that the writing threads fall behind the appending one.
class SlowWrites : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return inner_.writeAt(handle, offset, buffer, n);
    }
};

// A deferred piece that counts how often it is made, then pairs its bytes: its first byte is
// the one pairBytes adds.
struct CountedPiece {
    std::uint8_t add;
    std::atomic<int>* madeTimes;
};

void countAndPairBytes(const WriteBehind::DeferredPiece* pieces, std::size_t count) {
    for (const WriteBehind::DeferredPiece& piece : std::span(pieces, count)) {
        CountedPiece counted{};
        std::memcpy(&counted, piece.parameters, sizeof counted);
        counted.madeTimes->fetch_add(1);
    }
    pairBytes(pieces, count);
}

// Writers that fall behind leave the appending thread to make deferred bytes itself, those of
// the buffer it hands over and those of buffers already queued; whichever thread makes a
// piece, it is made once, and the file and its check are what was appended.
TEST(WriteBehind, WritersThatFallBehindLeaveEachPieceMadeOnceAndRight) {
    for (const std::size_t writers : {1u, 3u}) {
        MemoryFileSystem memory;
        SlowWrites slow(memory);
        const File out = slow.createExclusive("/r/OUT");
        WriteBehind writer(kSmallBuffer, writers);
        ChunkDigests digests;
        writer.attach(out, {.digests = &digests});
        std::vector<std::atomic<int>> madeTimes(400);
        Bytes expected;
        Random random{writers};
        for (std::atomic<int>& times : madeTimes) {
            const Bytes plain = random.bytes(random.below(8));
            writer.append(plain.data(), plain.size());
            expected.insert(expected.end(), plain.begin(), plain.end());
            const Bytes input = random.bytes(1 + random.below(kSmallBuffer / 8));
            const CountedPiece counted{static_cast<std::uint8_t>(random.next()), &times};
            writer.appendDeferred(2 * input.size(), countAndPairBytes, &counted, sizeof counted, input.data(),
                                  input.size());
            appendPaired(expected, input, counted.add);
        }
        writer.finish();
        EXPECT_EQ(contentOf(memory, "/r/OUT"), expected) << writers << " writers";
        EXPECT_EQ(digests.finish(expected.size()).volume, checkOfBytes(expected.data(), expected.size()).volume)
            << writers << " writers";
        for (std::size_t i = 0; i < madeTimes.size(); ++i) {
            ASSERT_EQ(madeTimes[i].load(), 1) << writers << " writers, piece " << i;
        }
    }
}

// Appends a few buffers' worth and finishes, as a run does.
void appendSeveralBuffers(WriteBehind& writer) {
    Random random{7};
    for (int piece = 0; piece < 40; ++piece) {
        const Bytes bytes = random.bytes(1 + random.below(40));
        writer.append(bytes.data(), bytes.size());
        const std::uint8_t add = 1;
        writer.appendDeferred(2 * bytes.size() / 4, pairBytes, &add, 1, bytes.data(), bytes.size() / 4);
    }
    writer.finish();
}

TEST(WriteBehind, EachFailedWriteEndsAsDiskFull) {
    long reached = 0;
    for (long k = 1;; ++k) {
        MemoryFileSystem memory;
        FaultyFileSystem faulty(memory);
        faulty.failAt(Operation::Write, k);
        const File out = faulty.createExclusive("/r/OUT");
        WriteBehind writer(kSmallBuffer, 3);
        writer.attach(out);
        try {
            appendSeveralBuffers(writer);
            EXPECT_FALSE(faulty.injected()) << "write " << k << " failed unnoticed";
            break;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), ExitCode::DiskFull);
        }
        reached = k;
    }
    EXPECT_GT(reached, 10);
}

// A deferred fill that fails, on a writing thread or on the appending one, ends the run
// as that failure instead of ending the process.
TEST(WriteBehind, AFillThatFailsEndsTheRunAsAFailure) {
    const WriteBehind::Fill failing = [](const WriteBehind::DeferredPiece*, std::size_t) {
        throw Failure(ExitCode::InvalidAudio);
    };
    for (const std::size_t writers : {0u, 1u, 3u}) {
        MemoryFileSystem fs;
        const File out = fs.createExclusive("/r/OUT");
        WriteBehind writer(kSmallBuffer, writers);
        writer.attach(out);
        const std::uint8_t input[4] = {1, 2, 3, 4};
        const int parameters = 0;
        try {
            for (int i = 0; i < 10; ++i) writer.appendDeferred(32, failing, &parameters, sizeof parameters, input, 4);
            writer.finish();
            ADD_FAILURE() << writers << " writers: the failure was lost";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), ExitCode::InvalidAudio) << writers << " writers";
        }
    }
}

TEST(WriteBehind, AHostThatStopsDeadWhileAThreadWritesStopsTheRun) {
    for (long k = 2;; ++k) {
        MemoryFileSystem memory;
        FaultyFileSystem faulty(memory);
        const File out = faulty.createExclusive("/r/OUT");
        WriteBehind writer(kSmallBuffer, 3);
        writer.attach(out);
        faulty.crashAt(k);
        bool crashed = false;
        try {
            appendSeveralBuffers(writer);
        } catch (const SimulatedCrash&) {
            crashed = true;
        }
        EXPECT_EQ(crashed, faulty.injected()) << "operation " << k;
        if (!crashed) break;
    }
}

// A file of a few spans is synced on the way, while it is written, with writing threads or
// none; a sync on the way that fails ends the run as a full disk, even though every write
// and the final sync would succeed.
TEST(WriteBehind, AFileOfSomeSpansIsSyncedOnTheWayAndAFailedSyncIsTold) {
    constexpr std::size_t kBuffer = 1024 * 1024;
    constexpr std::size_t kPieces = 80;  // 40 MiB: two spans and more
    Random random{7};
    const Bytes piece = random.bytes(kBuffer / 2);
    for (const std::size_t writers : {0u, 1u, 3u}) {
        for (const bool syncFails : {false, true}) {
            MemoryFileSystem memory;
            FaultyFileSystem faulty(memory);
            if (syncFails) faulty.failAt(Operation::Sync, 1);
            const File out = faulty.createExclusive("/r/OUT");
            WriteBehind writer(kBuffer, writers);
            writer.attach(out);
            for (std::size_t i = 0; i < kPieces; ++i) writer.append(piece.data(), piece.size());
            // The sync runs on a thread of its own: the test waits for it rather than race it.
            for (int waited = 0; faulty.count(Operation::Sync) == 0 && waited < 20000; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_GE(faulty.count(Operation::Sync), 1) << writers << " writers: nothing synced on the way";
            try {
                writer.finish();
                EXPECT_FALSE(syncFails) << writers << " writers: the failed sync was lost";
                const Bytes written = contentOf(memory, "/r/OUT");
                ASSERT_EQ(written.size(), kPieces * piece.size());
                for (std::size_t i = 0; i < kPieces; ++i) {
                    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), written.begin() + i * piece.size()));
                }
            } catch (const Failure& failure) {
                EXPECT_TRUE(syncFails) << writers << " writers";
                EXPECT_EQ(failure.code(), ExitCode::DiskFull);
            }
        }
    }
}

// A host that sets room aside and counts what it is asked to, or refuses after the first.
class RoomCounted final : public ForwardingFileSystem {
public:
    RoomCounted(FileSystem& inner, bool refuseAfterFirst) : ForwardingFileSystem(inner), refuse_(refuseAfterFirst) {}
    bool reserveSpace(int handle, std::uint64_t size) override {
        const MutexLock lock(mutex_);
        asked_.push_back(size);
        return !(refuse_ && asked_.size() > 1) && ForwardingFileSystem::reserveSpace(handle, size);
    }
    std::vector<std::uint64_t> asked() {
        const MutexLock lock(mutex_);
        return asked_;
    }

private:
    const bool refuse_;
    Mutex mutex_;
    std::vector<std::uint64_t> asked_ GUARDED_BY(mutex_);
};

// Room set aside ahead of the writes, before the first and again as they come near its end,
// or no more once the host refuses some: either way the file ends where the bytes appended do.
TEST(WriteBehind, RoomSetAsideAheadEndsWhereTheAppendedBytesDo) {
    constexpr std::size_t kBuffer = 1024 * 1024;
    constexpr std::size_t kPieces = 80;  // 40 MiB
    Random random{11};
    const Bytes piece = random.bytes(kBuffer / 2);
    for (const std::size_t writers : {0u, 2u}) {
        for (const bool refused : {false, true}) {
            MemoryFileSystem memory(HostProfile{.reservesSpace = true});
            RoomCounted counted(memory, refused);
            const File out = counted.createExclusive("/r/OUT");
            WriteBehind writer(kBuffer, writers);
            writer.attach(out);
            writer.setRoomAsideAhead();
            ASSERT_EQ(counted.asked().size(), 1u) << "no room before the first write";
            for (std::size_t i = 0; i < kPieces; ++i) writer.append(piece.data(), piece.size());
            ASSERT_NO_THROW(writer.finish()) << writers << " writers";
            const std::vector<std::uint64_t> asked = counted.asked();
            if (refused) {
                EXPECT_EQ(asked.size(), 2u) << writers << " writers: more asked of a host that refused";
            } else {
                EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end())) << writers << " writers";
                EXPECT_GT(asked.back(), kPieces * piece.size()) << writers << " writers: no room ahead of the last writes";
            }
            const Bytes written = contentOf(memory, "/r/OUT");
            ASSERT_EQ(written.size(), kPieces * piece.size()) << writers << " writers, refused: " << refused;
            for (std::size_t i = 0; i < kPieces; ++i) {
                ASSERT_TRUE(std::equal(piece.begin(), piece.end(), written.begin() + i * piece.size()));
            }
        }
    }
}

TEST(ReadAhead, ReadsAndSeeksAsTheFileItselfWould) {
    Random random{42};
    const Bytes content = random.bytes(300000);
    MemoryFileSystem fs;
    fs.put("/r/IN", content);
    const File direct = fs.openReadOnly("/r/IN");
    const File in = fs.openReadOnly("/r/IN");
    ReadAhead reader(4096);
    reader.attach(in);
    for (int step = 0; step < 20000; ++step) {
        switch (random.below(5)) {
        case 0: {
            const auto offset = static_cast<std::int64_t>(random.below(content.size() + 100));
            direct.seek(offset, SeekOrigin::Start);
            reader.seek(offset, SeekOrigin::Start);
            break;
        }
        case 1: {
            // Short hops either way, some to before the start of the file, which are refused.
            const auto offset = static_cast<std::int64_t>(random.below(20000)) - 10000;
            direct.seek(offset, SeekOrigin::Current);
            reader.seek(offset, SeekOrigin::Current);
            break;
        }
        case 2: {
            const std::size_t n = random.below(reader.capacity() + 1);
            Bytes wanted(n);
            const std::size_t got = direct.read(wanted.data(), n).value();
            const std::uint8_t* bytes = nullptr;
            ASSERT_EQ(reader.view(n, bytes), got) << "step " << step;
            ASSERT_TRUE(std::equal(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(got), bytes))
                << "step " << step;
            break;
        }
        default: {
            // Small reads as a walk over headers makes, and some larger than the buffer.
            const std::size_t n = random.below(4) == 0 ? random.below(3 * reader.capacity()) : random.below(20);
            Bytes wanted(n);
            Bytes read(n);
            const std::optional<std::size_t> got = direct.read(wanted.data(), n);
            ASSERT_EQ(reader.read(read.data(), n), got) << "step " << step;
            ASSERT_EQ(read, wanted) << "step " << step;
        }
        }
    }
}

TEST(ReadAhead, BytesBeyondWhatWasAskedMayBeUnreadable) {
    MemoryFileSystem memory;
    memory.put("/r/IN", Random{3}.bytes(10000));
    const Bytes start = Random{3}.bytes(10);
    for (const bool diskGoneBad : {false, true}) {
        FaultyFileSystem faulty(memory);
        const File in = faulty.openReadOnly("/r/IN");
        ReadAhead reader(4096);
        reader.attach(in);
        if (diskGoneBad) {
            faulty.failFrom(Operation::Read, 1);
        } else {
            faulty.failAt(Operation::Read, 1);
        }
        Bytes bytes(10);
        if (diskGoneBad) {
            EXPECT_EQ(reader.read(bytes.data(), bytes.size()), std::nullopt);
        } else {
            ASSERT_EQ(reader.read(bytes.data(), bytes.size()), 10u);
            EXPECT_EQ(bytes, start);
        }
    }
}

TEST(Processors, AQuotaRoundsUpToWholeProcessors) {
    struct Case {
        long long quota, period;
        std::size_t processors;
    };
    for (const Case& c : {Case{-1, 100000, 0}, Case{0, 100000, 0}, Case{50000, 100000, 1}, Case{100000, 100000, 1},
                          Case{150000, 100000, 2}, Case{400000, 100000, 4}, Case{100000, 0, 0}}) {
        EXPECT_EQ(processorsOfQuota(c.quota, c.period), c.processors) << c.quota << "/" << c.period;
    }
}

// The converting threads follow the processors the run may use: in place where room is set
// aside, a worker for each up to the most; in order, writing threads beside the run's own,
// none with one processor, where room set aside or not the run converts in order.
TEST(Processors, TheConvertingThreadsFollowTheAffinityMask) {
    struct Case {
        bool roomAside;
        std::size_t processors;
        bool inPlace;
        std::size_t workers, writers;
    };
    for (const Case& c : {Case{true, 1, false, 1, 0}, Case{true, 2, true, 2, 0}, Case{true, 15, true, kMostWorkers, 0},
                          Case{false, 1, false, 1, 0}, Case{false, 2, false, 1, 1},
                          Case{false, 15, false, 1, kMostWriters}}) {
        const ConversionTeam team = conversionTeamFor(c.roomAside, c.processors);
        EXPECT_EQ(team.inPlace, c.inPlace) << c.roomAside << " " << c.processors;
        EXPECT_EQ(team.workers, c.workers) << c.roomAside << " " << c.processors;
        EXPECT_EQ(team.writers, c.writers) << c.roomAside << " " << c.processors;
    }
    std::size_t seen = 0;
    std::thread pinned([&seen] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(::sched_getcpu()), &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = usableProcessors();
    });
    pinned.join();
    EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace velmoran
