#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/bytes.h"
#include "files/file_system.h"
#include "files/resource_set.h"
#include "files/volume_check.h"
#include "tests/support/fixture_builder.h"

// The rules of paths and of a volume's content check.

namespace velmoran {
namespace {

using fixtures::Bytes;

TEST(DirectoryArguments, GetATrailingSeparatorUnlessTheyEndInOneOrADrive) {
    const std::pair<const char*, const char*> cases[] = {
        {"game", "game\\"}, {"game\\", "game\\"}, {"game/", "game/"}, {"C:", "C:"},
        {"", "\\"},         {".", ".\\"},         {"/abs", "/abs\\"},
    };
    for (const auto& [argument, stored] : cases) EXPECT_EQ(storeDirectoryArgument(argument), stored) << argument;
    EXPECT_THROW(storeDirectoryArgument(std::string(hostPathLimit(), 'a')), Failure);
}

TEST(HostPaths, DropTheDrivePrefixAndTurnBackslashesIntoSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {".\\RESOURCE.AUD", "./RESOURCE.AUD"}, {"C:RESOURCE.AUD", "RESOURCE.AUD"},
        {"C:\\GAME\\100.MAP", "/GAME/100.MAP"}, {"\\RESOURCE.000", "/RESOURCE.000"},
        {"/tmp/x\\RESOURCE.AUD", "/tmp/x/RESOURCE.AUD"}, {"1:\\A", "1:/A"},
    };
    for (const auto& [path, host] : cases) EXPECT_EQ(hostPath(path), host) << path;
}

Bytes noise(std::size_t n, std::uint64_t seed) {
    Bytes bytes(n);
    std::uint64_t state = seed;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>((state = state * 6364136223846793005u + 1) >> 56);
    return bytes;
}

// The check of a volume made in pieces, from several threads and in any order, is the check
// of the whole, however the pieces fall against its chunks.
TEST(VolumeCheck, IsTheSameFromPiecesInAnyOrderAndFromSeveralThreads) {
    const Bytes volume = noise(5 * kCheckChunkSize + 1234, 1);
    const ChunkedCheck whole = checkOfBytes(volume.data(), volume.size());
    EXPECT_EQ(whole.chunks.size(), 6u);
    for (const std::size_t piece : {std::size_t{1000}, kCheckChunkSize, kCheckChunkSize + 1, std::size_t{3 * 65536 - 7}}) {
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        for (std::size_t at = 0; at < volume.size(); at += piece) pieces.emplace_back(at, std::min(piece, volume.size() - at));
        std::reverse(pieces.begin(), pieces.end());
        ChunkDigests digests;
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < pieces.size(); i += 3) digests.add(pieces[i].first, volume.data() + pieces[i].first, pieces[i].second);
            });
        }
        for (std::thread& thread : threads) thread.join();
        const ChunkedCheck check = digests.finish(volume.size());
        EXPECT_EQ(check.volume, whole.volume) << piece;
        EXPECT_EQ(check.chunks, whole.chunks) << piece;
    }
}

// The release before's digest was blind to two changes that cancel in its sum (the top bit of
// two words flipped): the check tells them, and moved or swapped bytes.
TEST(VolumeCheck, TellsChangesTheWeightedSumWasBlindTo) {
    const Bytes volume = noise(3 * kCheckChunkSize, 2);
    const VolumeCheck whole = checkOfBytes(volume.data(), volume.size()).volume;
    Bytes pairedFlips = volume;
    pairedFlips[7] ^= 0x80;
    pairedFlips[8 * 1000 + 7] ^= 0x80;
    EXPECT_EQ(weightedWordsDigest(0, pairedFlips.data(), pairedFlips.size()),
              weightedWordsDigest(0, volume.data(), volume.size()));
    EXPECT_NE(checkOfBytes(pairedFlips.data(), pairedFlips.size()).volume, whole);
    Bytes swapped = volume;
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    EXPECT_NE(checkOfBytes(swapped.data(), swapped.size()).volume, whole);
    Bytes longer(volume.size() + 1, 0);
    std::copy(volume.begin(), volume.end(), longer.begin() + 1);
    EXPECT_NE(checkOfBytes(longer.data(), longer.size()).volume, whole);
}

// The lanes of every processor and the AVX2 lanes give XXH3-128 as it is published.
TEST(VolumeCheck, EveryLaneGivesThePublishedDigest) {
    EXPECT_EQ(chunkDigestPortable(nullptr, 0), (Digest128{0x6001c324468d497fu, 0x99aa06d3014798d8u}));
    for (const std::size_t n : {0, 1, 3, 16, 17, 128, 129, 240, 241, 1024, 65536, 65537}) {
        const Bytes bytes = noise(n, n + 3);
        if (avx2ChunkDigestAvailable()) {
            EXPECT_EQ(chunkDigestAvx2(bytes.data(), n), chunkDigestPortable(bytes.data(), n)) << n;
        }
        EXPECT_EQ(chunkDigest(bytes.data(), n), chunkDigestPortable(bytes.data(), n)) << n;
    }
}

// The release before's digest, by its definition: the k-th 8-byte word times the base to the
// power k, summed over pieces at any offset.
TEST(VolumeCheck, TheWeightedSumOfThePreviousJournalsStillHoldsItsDefinition) {
    const Bytes volume = noise(1003, 4);
    const std::uint64_t expected = fixtures::weightedWordsByDefinition(volume);
    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{1003}}) {
        EXPECT_EQ(weightedWordsDigest(0, volume.data(), split) + weightedWordsDigest(split, volume.data() + split, volume.size() - split),
                  expected)
            << split;
    }
}

// What is read back: every chunk of a small volume; of a large one the first, the last and a
// spread of others.
TEST(VolumeCheck, ReadsBackTheEndsAndASpreadBetween) {
    EXPECT_TRUE(chunksToReadBack(0).empty());
    EXPECT_EQ(chunksToReadBack(3), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(chunksToReadBack(kChunksReadBack + 2).size(), kChunksReadBack + 2);
    const std::vector<std::uint64_t> spread = chunksToReadBack(100000);
    EXPECT_EQ(spread.size(), kChunksReadBack + 2);
    EXPECT_EQ(spread.front(), 0u);
    EXPECT_EQ(spread.back(), 99999u);
    EXPECT_TRUE(std::is_sorted(spread.begin(), spread.end()));
}

}  // namespace
}  // namespace velmoran
