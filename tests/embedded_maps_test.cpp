/*
 * Checks the maps embedded in the resource volume, which are found through RESOURCE.MAP and have
 * their offset fields rewritten in place. They are converted after the numbered map files and into
 * the same output volume, so their positions carry on from where those stopped. The tests build
 * index, maps and volumes, run the conversion in process and compare the files with expected
 * bytes. An index without usable map records ends with code 0 and an untouched resource volume,
 * whereas a bad map or record ends the run with code 5.
 */
#include <gtest/gtest.h>

#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;

// The sum wraps at 256, so seed 2 gives 2, 15, 28 and so on. The seed tells the resources of one
// test apart.
Bytes codes(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

// Places embedded maps into a resource volume at the given even offsets.
Bytes resourceVolumeWith(std::size_t size, const std::vector<std::pair<std::uint32_t, Bytes>>& maps) {
    // The 0x5E filler makes a stray write outside the maps visible. std::copy does not check the
    // size, so the caller must leave room for offset plus map length; where maps overlap, the
    // later one wins.
    Bytes volume(size, 0x5E);
    for (const auto& [offset, map] : maps) std::copy(map.begin(), map.end(), volume.begin() + offset);
    return volume;
}

TEST(EmbeddedMaps, WorkedExampleContinuesAfterTheNumberedMaps) {
    TempDir dir;
    const Bytes dpcm = codes(300, 1);
    const Bytes plain = codes(33, 2);
    VolumeBuilder audio;
    audio.add(soundResource(0x05, dpcm));
    const std::uint32_t second = audio.add(soundResource(0x00, plain));
    writeFile(dir.file(kAudioVolumeName), audio.bytes());
    writeFile(dir.file("050.MAP"), numberedMap(50, {0}));
    // Three-byte section records come first: a type byte and the 16-bit start of its section.
    // Section 0x90 runs from 14 to 19, the start given with FF, and so holds one 5-byte record:
    // number 0x0041 = 65, then the 24-bit value 0x000800 = 2048. The map is at twice that value,
    // 4096, which is why map offsets must be even.
    const Bytes index = {0x80, 0x09, 0x00, 0x90, 0x0E, 0x00, 0xFF, 0x13, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x08, 0x00};
    writeFile(dir.file("RESOURCE.MAP"), index);
    // A 9-byte header: type 0x90, number 65, two bytes to be kept, the data length, two more bytes
    // to be kept. The length 0x0016 = 22 covers one 10-byte entry, the 10-byte terminating entry
    // and the two trailing bytes, so it must change with them.
    Bytes map = {0x90, 0x41, 0x00, 0xA1, 0xA2, 0x16, 0x00, 0xA3, 0xA4};
    append(map, mapEntries(65, {second}));
    append(map, terminatingEntry(65));
    append(map, {0xEE, 0xEF});
    const Bytes resource = resourceVolumeWith(4200, {{4096, map}});
    writeFile(dir.file(kResourceVolumeName), resource);

    ASSERT_EQ(convertInProcess({dir.argument()}).exitCode, 0);
    Bytes expected = resource;
    expected[4096 + 9 + 4] = 0xCA;  // the numbered map's resource ended at 714
    expected[4096 + 9 + 5] = 0x02;
    expected[4096 + 9 + 6] = 0x00;
    expected[4096 + 9 + 7] = 0x00;
    EXPECT_EQ(readFile(dir.file(kResourceVolumeName)), expected);
    EXPECT_EQ(readFile(dir.file("RESOURCE.MAP")), index);
    Bytes volume = expectedSoundResource(0x05, dpcm, true, 0);
    append(volume, expectedSoundResource(0x00, plain, false, 714));
    EXPECT_EQ(readFile(dir.file(kAudioVolumeName)), volume);
}

TEST(EmbeddedMaps, ManyMapsEachWrittenAtItsOwnOffsetAndRegisteredOnesPassedOver) {
    TempDir dir;
    VolumeBuilder audio;
    std::vector<std::uint32_t> resources;
    // Odd resources are DPCM and even ones plain, and lengths run from 10 to 39, so a mixed-up
    // order or offset changes the expected bytes.
    for (std::uint8_t i = 0; i < 30; ++i) resources.push_back(audio.add(soundResource(i % 2, codes(10 + i, i))));
    writeFile(dir.file(kAudioVolumeName), audio.bytes());
    // 25 embedded maps; number 7 also has a numbered map file, number 65535 uses 6-byte entries.
    std::vector<std::pair<std::uint32_t, Bytes>> maps;
    std::vector<std::uint32_t> offsets;
    for (std::uint16_t m = 0; m < 25; ++m) {
        const std::uint16_t number = m == 24 ? 65535 : m;
        // Maps lie 128 bytes apart from 64 on. The largest takes 9 + 20 + 10 + 1 = 40 bytes, so
        // none overlaps the next.
        const std::uint32_t offset = 64 + 128u * m;
        // Neighbouring maps share a resource, as map m names resources m and m + 1. Each mention
        // that is converted gets a copy of its own in the output.
        maps.emplace_back(offset, embeddedMap(number, {resources[m], resources[m + 1]}, {0x99}));
        offsets.push_back(offset);
    }
    const Bytes resource = resourceVolumeWith(64 + 128 * 25 + 10, maps);
    writeFile(dir.file(kResourceVolumeName), resource);
    writeFile(dir.file("RESOURCE.MAP"), resourceIndex(offsets));
    writeFile(dir.file("7.MAP"), numberedMap(7, {resources[29]}));

    ASSERT_EQ(convertInProcess({dir.argument()}).exitCode, 0);
    // The numbered map converts first, then the embedded maps in index order; map 7 is
    // passed over, since the numbered map file has taken its place.
    Bytes expectedVolume;
    // Mirrors one conversion step: appends the resource at the current end of the expected volume
    // and returns where it starts, the value its map entry must then hold. The calls must come in
    // the order of the conversion.
    auto convertNext = [&](std::uint8_t i) {
        const auto at = static_cast<std::uint32_t>(expectedVolume.size());
        append(expectedVolume, expectedSoundResource(i % 2, codes(10 + i, i), i % 2 == 1, at));
        return at;
    };
    convertNext(29);
    Bytes expectedResource = resource;
    for (std::uint16_t m = 0; m < 25; ++m) {
        // The embedded map 7 keeps its source offsets, so its bytes in expectedResource stay as
        // they were and nothing is added to the volume.
        if (m == 7) continue;
        const std::size_t entry = m == 24 ? 6 : 10;
        const std::size_t field = m == 24 ? 2 : 4;
        for (std::size_t e = 0; e < 2; ++e) {
            const std::uint32_t at = convertNext(static_cast<std::uint8_t>(m + e));
            for (std::size_t b = 0; b < 4; ++b) {
                // Writes the new offset low byte first, past the 9-byte map header. For the second
                // entry of map 65535 the field starts at 9 + 6 + 2 = 17 within the map.
                expectedResource[offsets[m] + 9 + e * entry + field + b] = static_cast<std::uint8_t>(at >> (8 * b));
            }
        }
    }
    EXPECT_EQ(readFile(dir.file(kAudioVolumeName)), expectedVolume);
    EXPECT_EQ(readFile(dir.file(kResourceVolumeName)), expectedResource);
    EXPECT_EQ(readFile(dir.file("7.MAP")), numberedMap(7, {0}));
}

TEST(EmbeddedMaps, WithoutAUsableIndexThePassDoesNothing) {
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"no index", std::nullopt},
        {"7-byte index", Bytes{0x90, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"no map section", Bytes{0x80, 0x06, 0x00, 0xFF, 0x00, 0x00, 0x41, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& [what, index] : cases) {
        TempDir dir;
        writeFile(dir.file(kAudioVolumeName), soundResource(0, {1, 2}));
        // A valid map is present at offset 2, and the third index even has a record for that
        // place, but under type 0x80. It must stay unconverted.
        const Bytes resource = resourceVolumeWith(600, {{2, embeddedMap(3, {0})}});
        writeFile(dir.file(kResourceVolumeName), resource);
        if (index) writeFile(dir.file("RESOURCE.MAP"), *index);
        EXPECT_EQ(convertInProcess({dir.argument()}).exitCode, 0) << what;
        EXPECT_EQ(readFile(dir.file(kResourceVolumeName)), resource) << what;
        // No map names the resource, so nothing is copied and the new audio volume is empty.
        EXPECT_EQ(readFile(dir.file(kAudioVolumeName)), Bytes()) << what;
    }
}

TEST(EmbeddedMaps, IncompleteOrMistypedMapsEndTheRunAndChangeNothing) {
    Bytes badType = embeddedMap(7, {0});
    // Number 7 has a map file and would be passed over, so this case shows that the type byte is
    // checked before that.
    badType[0] = 0x91;
    Bytes longL = embeddedMap(8, {0});
    longL[5] = 0xFF;
    longL[6] = 0xFF;
    Bytes noTerminator = embeddedMap(8, {0});
    // Clears the first byte of the terminating entry, which follows the 9-byte header and one
    // 10-byte entry.
    noTerminator[9 + 10] = 0x00;
    const std::pair<const char*, Bytes> cases[] = {
        {"type byte not 0x90, number registered", badType},
        {"map data length of 0xFFFF", longL},
        {"no terminating entry in the data", noTerminator},
    };
    for (const auto& [what, map] : cases) {
        TempDir dir;
        writeFile(dir.file(kAudioVolumeName), soundResource(0, {1, 2}));
        writeFile(dir.file("7.MAP"), numberedMap(7, {0}));
        const Bytes resource = resourceVolumeWith(200, {{100, embeddedMap(9, {0})}, {2, map}});
        writeFile(dir.file(kResourceVolumeName), resource);
        // The good map at 100 is listed first, so the failure comes when a numbered and an
        // embedded map have been dealt with. The unchanged snapshot shows that their changes do
        // not reach the set.
        writeFile(dir.file("RESOURCE.MAP"), resourceIndex({100, 2}));
        const auto before = snapshot(dir.path());
        const RunResult result = convertInProcess({dir.argument()});
        EXPECT_EQ(result.exitCode, 5) << what;
        EXPECT_EQ(result.output, "Invalid map file within RESOURCE.000.\n") << what;
        EXPECT_EQ(snapshot(dir.path()), before) << what;
    }
    // A map offset past the end of the volume, and a location record cut off.
    for (const Bytes& index : {resourceIndex({1000}), Bytes{0x90, 0x06, 0x00, 0xFF, 0, 0, 0x41, 0x00, 0x01}}) {
        TempDir dir;
        writeFile(dir.file(kAudioVolumeName), soundResource(0, {1, 2}));
        writeFile(dir.file(kResourceVolumeName), Bytes(100, 0));
        writeFile(dir.file("RESOURCE.MAP"), index);
        EXPECT_EQ(convertInProcess({dir.argument()}).exitCode, 5);
    }
}

}  // namespace
}  // namespace velmoran
