#include <gtest/gtest.h>

#include "common/bytes.h"
#include "files/file_system.h"
#include "files/resource_set.h"
#include "files/volume_check.h"
#include "files/volume_check_avx512.h"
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

// The digest of a volume taken in pieces, in any order, is the digest of the whole; bytes
// replaced later are accounted for by the difference at their offset; moved bytes change it.
TEST(VolumeDigest, SumsOverPiecesAndFollowsReplacedBytes) {
    Bytes volume(1000);
    for (std::size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint64_t whole = volumeDigest(0, volume.data(), volume.size());
    for (const std::size_t split : {std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{999}}) {
        EXPECT_EQ(volumeDigest(split, volume.data() + split, volume.size() - split) + volumeDigest(0, volume.data(), split),
                  whole)
            << "split at " << split;
    }
    Bytes patched = volume;
    const std::uint8_t replacement[5] = {1, 2, 3, 4, 5};
    std::copy(replacement, replacement + 5, patched.begin() + 21);
    EXPECT_EQ(whole + volumeDigest(21, replacement, 5) - volumeDigest(21, volume.data() + 21, 5),
              volumeDigest(0, patched.data(), patched.size()));
    Bytes swapped = volume;
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    EXPECT_NE(volumeDigest(0, swapped.data(), swapped.size()), whole) << "two words swapped";
    Bytes shifted(volume.size() + 1, 0);
    std::copy(volume.begin(), volume.end(), shifted.begin() + 1);
    EXPECT_NE(volumeDigest(0, shifted.data(), shifted.size()), whole) << "the same bytes one place on";
}

// The digest's sum of whole words by its definition, one weight after another.
std::uint64_t wordsDigestByDefinition(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t sum = 0;
    std::uint64_t weight = 1;
    for (std::size_t word = 0; word < count; ++word, weight *= 0x9E3779B97F4A7C15u) sum += readLe64(bytes + 8 * word) * weight;
    return sum;
}

// Every form of the sum gives the definition's value, for counts around each form's steps.
TEST(VolumeDigest, EveryFormGivesTheDefinitionsValue) {
    Bytes bytes(8 * 1100);
    std::uint64_t state = 1;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>((state = state * 6364136223846793005u + 1) >> 56);
    for (const std::size_t count : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 1100}) {
        const std::uint64_t expected = wordsDigestByDefinition(bytes.data(), count);
        EXPECT_EQ(wordsDigestPortable(bytes.data(), count), expected) << count;
        if (vectorDigestAvailable()) {
            EXPECT_EQ(wordsDigestVector(bytes.data(), count), expected) << count;
        }
    }
}

}  // namespace
}  // namespace velmoran
