/*
 * Builds small sound sets in temporary directories, converts them within the test process and
 * compares the resulting volume and map files byte for byte. A test lays out its source volume
 * with a VolumeBuilder, whose add gives the source offset of a resource, and puts those offsets
 * into map files. The expected volume is then put together in the order in which the maps name the
 * resources, because a resource's place in the output decides its padding. The fixture's directory
 * already holds a resource volume; a test that makes its own TempDir must write that volume
 * itself.
 */
#include <gtest/gtest.h>

#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;

// Fixed test data without randomness. The i >> 3 term keeps the bytes from repeating after 256:
// position i + 256 differs from position i by 32, so a block copied from the wrong place shows up.
// With seed 2, byte 0 is 22 and byte 8 is (296 + 22 + 1) & 0xFF = 63.
Bytes codesPattern(std::size_t n, std::uint32_t seed) {
    Bytes codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint8_t>((i * 37 + seed * 11 + (i >> 3)) & 0xFF);
    return codes;
}

// Works on its own copy, so the caller's bytes stay as they were, and stores the value low byte
// first: 714 becomes CA 02 00 00. at() throws if the four bytes do not fit.
Bytes with32(Bytes bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

class Conversion : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir.file(kResourceVolumeName), resourceVolume); }
    // The set's directory goes in front of the extra arguments, so these can follow it as options
    // or as a second directory.
    RunResult convert(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), dir.argument());
        return convertInProcess(extra);
    }
    // The temporary volume, journal and backup exist just while a run is under way; one left
    // behind would mean that the run did not finish its clean-up.
    void expectOnlyConvertedFilesLeft() {
        EXPECT_FALSE(fileExists(dir.file(kTemporaryVolumeName)));
        EXPECT_FALSE(fileExists(dir.file(kJournalName)));
        EXPECT_FALSE(fileExists(dir.file(kBackupName)));
    }

    TempDir dir;
    Bytes resourceVolume = Bytes(64, 0x3C);
};

TEST_F(Conversion, WorkedExampleOfTwoNumberedMaps) {
    const Bytes dpcm = codesPattern(300, 1);
    const Bytes plain = codesPattern(40, 2);
    VolumeBuilder volume;
    volume.add(soundResource(0x05, dpcm));
    // Moves the second resource to offset 4096, which the map below holds as 00 10 00 00. The
    // filler belongs to no resource and is absent from the expected output.
    volume.pad(4096 - volume.bytes().size());
    volume.add(soundResource(0x02, plain));
    writeFile(dir.file(kAudioVolumeName), volume.bytes());
    writeFile(dir.file("050.MAP"), numberedMap(50, {0}));
    // Byte 1 counts the two extra header bytes 11 22, so entries start at index 4. An entry has 10
    // bytes with its offset field 4 bytes in, here at index 8. Ten FF bytes end the entries, and
    // AB CD after them must survive unchanged.
    const Bytes map100 = {0x90, 0x02, 0x11, 0x22, 0x31, 0x32, 0x33, 0x34, 0x00, 0x10, 0x00, 0x00, 0x35, 0x36,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD};
    writeFile(dir.file("100.MAP"), map100);

    const RunResult result = convert();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");

    Bytes expectedMap100 = map100;
    // The first resource takes 13 header bytes, 600 samples and 101 bytes of padding, so the
    // second one starts at 714, or 0x02CA. Index 11 is zero already.
    expectedMap100[8] = 0xCA;
    expectedMap100[9] = 0x02;
    expectedMap100[10] = 0x00;
    EXPECT_EQ(readFile(dir.file("100.MAP")), expectedMap100);
    EXPECT_EQ(readFile(dir.file("050.MAP")), numberedMap(50, {0}));

    const Bytes converted = readFile(dir.file(kAudioVolumeName));
    ASSERT_GE(converted.size(), 714u);
    EXPECT_EQ(converted[8], 0x04);      // decode mode clears bit 0 and keeps the rest
    EXPECT_EQ(le32At(converted, 9), 701u);  // 600 samples and a pad of 101
    Bytes expected = expectedSoundResource(0x05, dpcm, true, 0);
    append(expected, expectedSoundResource(0x02, plain, false, 714));
    EXPECT_EQ(converted, expected);
    EXPECT_EQ(readFile(dir.file(kResourceVolumeName)), resourceVolume);
    expectOnlyConvertedFilesLeft();
}

// The pad length is the position after the samples modulo 512, and the size field counts samples
// and pad together. With 500 samples the data ends at 513, so one byte is added: size 501, next
// resource at 514. With 499 it ends at 512 and no pad is needed.
TEST_F(Conversion, PadIsTheOutputPositionModulo512) {
    struct Case {
        std::size_t samples;
        std::uint32_t sizeField;
        std::uint32_t next;
    };
    for (const Case c : {Case{0, 13, 26}, Case{499, 499, 512}, Case{500, 501, 514}}) {
        TempDir set;
        writeFile(set.file(kResourceVolumeName), resourceVolume);
        VolumeBuilder volume;
        const std::uint32_t first = volume.add(soundResource(0x00, codesPattern(c.samples, 3)));
        const std::uint32_t second = volume.add(soundResource(0x00, {1, 2, 3}));
        writeFile(set.file(kAudioVolumeName), volume.bytes());
        writeFile(set.file("1.MAP"), numberedMap(1, {first, second}));
        ASSERT_EQ(convertInProcess({set.argument()}).exitCode, 0);
        const Bytes converted = readFile(set.file(kAudioVolumeName));
        EXPECT_EQ(le32At(converted, 9), c.sizeField) << c.samples;
        // The second entry's offset field: 4 header bytes, one whole 10-byte entry, then 4 bytes
        // into the next.
        EXPECT_EQ(le32At(readFile(set.file("1.MAP")), 4 + 10 + 4), c.next) << c.samples;
        // The second resource is padded by the same rule from its own end. After 514 it ends at
        // 530, gets 18 bytes and closes the volume at 548.
        EXPECT_EQ(converted.size(), c.next + 13 + 3 + (c.next + 16) % 512);
    }
}

TEST_F(Conversion, EntriesSharingAnOffsetGetACopyEach) {
    const Bytes samples = codesPattern(20, 4);
    writeFile(dir.file(kAudioVolumeName), soundResource(0x01, samples));
    writeFile(dir.file("9.MAP"), numberedMap(9, {0, 0}));
    ASSERT_EQ(convert().exitCode, 0);
    // 13 + 40 samples end at 53, padded by 53 to 106.
    EXPECT_EQ(readFile(dir.file("9.MAP")), numberedMap(9, {0, 106}));
    Bytes expected = expectedSoundResource(0x01, samples, true, 0);
    append(expected, expectedSoundResource(0x01, samples, true, 106));
    EXPECT_EQ(readFile(dir.file(kAudioVolumeName)), expected);
}

TEST_F(Conversion, LongDpcmRunsAsOneStreamAndTheNextResourceStartsAfresh) {
    // 16384 codes give exactly one full byte output buffer, read in two pieces.
    const Bytes longCodes = codesPattern(16384, 5);
    const Bytes shortCodes = {0x7F, 0x88};
    const Bytes plain = codesPattern(9000, 6);
    VolumeBuilder volume;
    const std::uint32_t a = volume.add(soundResource(0x01, longCodes));
    const std::uint32_t b = volume.add(soundResource(0x01, shortCodes));
    const std::uint32_t c = volume.add(soundResource(0xFE, plain));
    writeFile(dir.file(kAudioVolumeName), volume.bytes());
    writeFile(dir.file("2.MAP"), numberedMap(2, {a, b, c}));
    ASSERT_EQ(convert().exitCode, 0);

    Bytes expected = expectedSoundResource(0x01, longCodes, true, 0);
    const std::size_t second = expected.size();
    append(expected, expectedSoundResource(0x01, shortCodes, true, second));
    const std::size_t third = expected.size();
    append(expected, expectedSoundResource(0xFE, plain, false, third));
    const Bytes converted = readFile(dir.file(kAudioVolumeName));
    EXPECT_EQ(converted, expected);
    // Literal samples, so this check does not rest on the helper that builds the expected volume.
    // Two codes give four samples, high half first: F keeps the level at 0x95 and both 8s lower it
    // by 0x15, to 0x80 and 0x6B. A level carried over from the long resource would shift them.
    EXPECT_EQ(Bytes(converted.begin() + static_cast<std::ptrdiff_t>(second) + 13,
                    converted.begin() + static_cast<std::ptrdiff_t>(second) + 17),
              (Bytes{0x95, 0x95, 0x80, 0x6B}));
    EXPECT_EQ(readFile(dir.file("2.MAP")), numberedMap(2, {0, static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(third)}));
}

TEST_F(Conversion, MapLayoutsEndsAndTrailingBytes) {
    VolumeBuilder volume;
    const std::uint32_t a = volume.add(soundResource(0x00, {9, 8, 7}));
    const std::uint32_t b = volume.add(soundResource(0x00, {6, 5}));
    writeFile(dir.file(kAudioVolumeName), volume.bytes());
    // Map 65535 uses 6-byte entries with the offset field 2 bytes in, and the empty third argument
    // leaves a 2-byte header. Its two offset fields are therefore at 4 and 10.
    const Bytes shortLayout = numberedMap(65535, {a, b}, {});
    const Bytes empty = numberedMap(200, {}, {}, {0x01, 0x02, 0x03});
    Bytes markedFE = numberedMap(300, {b}, {0x44}, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    // Index 3 is the first byte of the first entry, after a 3-byte header. FE must not be taken
    // for the end mark FF, so this entry is still converted.
    markedFE[3] = 0xFE;
    writeFile(dir.file("65535.MAP"), shortLayout);
    writeFile(dir.file("200.MAP"), empty);
    writeFile(dir.file("300.MAP"), markedFE);
    ASSERT_EQ(convert().exitCode, 0);

    // Byte order of names: 200.MAP, 300.MAP, 65535.MAP.
    EXPECT_EQ(readFile(dir.file("200.MAP")), empty);
    // The 300 map comes first and places its 2 samples at 0: 13 + 2 = 15, padded by 15 to 30. The
    // 3 samples of the next resource then end at 46 and are padded to 92.
    const std::uint32_t afterFirst = static_cast<std::uint32_t>(expectedSoundResource(0, {6, 5}, false, 0).size());
    EXPECT_EQ(readFile(dir.file("300.MAP")), with32(markedFE, 3 + 4, 0));
    const Bytes layout = readFile(dir.file("65535.MAP"));
    EXPECT_EQ(layout.size(), shortLayout.size());
    EXPECT_EQ(le32At(layout, 2 + 2), afterFirst);
    const std::uint32_t afterSecond = afterFirst + static_cast<std::uint32_t>(expectedSoundResource(0, {9, 8, 7}, false, afterFirst).size());
    EXPECT_EQ(le32At(layout, 2 + 6 + 2), afterSecond);
    // Putting the source offsets back must restore the whole map, which proves that no byte
    // outside the two fields has changed.
    EXPECT_EQ(with32(with32(layout, 4, a), 10, b), shortLayout);
}

TEST_F(Conversion, LowerCaseNamesConvertLikeUpperCaseOnes) {
    VolumeBuilder volume;
    const std::uint32_t a = volume.add(soundResource(0x01, codesPattern(700, 7)));
    const std::uint32_t b = volume.add(soundResource(0x00, codesPattern(90, 8)));
    writeFile(dir.file(kAudioVolumeName), volume.bytes());
    writeFile(dir.file("12.MAP"), numberedMap(12, {b, a}));
    ASSERT_EQ(convert().exitCode, 0);

    TempDir lower;
    writeFile(lower.file("resource.000"), resourceVolume);
    writeFile(lower.file("resource.aud"), volume.bytes());
    writeFile(lower.file("12.map"), numberedMap(12, {b, a}));
    ASSERT_EQ(convertInProcess({lower.argument()}).exitCode, 0);
    // Comparing whole snapshots checks the names too: the files keep their lower-case spelling,
    // and no additional upper-case file appears.
    EXPECT_EQ(snapshot(lower.path()), (std::map<std::string, Bytes>{{"resource.000", resourceVolume},
                                                                   {"resource.aud", readFile(dir.file(kAudioVolumeName))},
                                                                   {"12.map", readFile(dir.file("12.MAP"))}}));
}

TEST_F(Conversion, SizeFieldPastTheEndOfTheVolumeConvertsWhatIsThere) {
    Bytes truncated = soundResource(0x00, {1, 2, 3, 4, 5});
    // Sets the size field to 0xFFFFFFFF while 5 bytes follow the header. The expected output is
    // that of an intact 5-byte resource, with its size field worked out anew.
    truncated[9] = 0xFF;
    truncated[10] = 0xFF;
    truncated[11] = 0xFF;
    truncated[12] = 0xFF;
    writeFile(dir.file(kAudioVolumeName), truncated);
    writeFile(dir.file("3.MAP"), numberedMap(3, {0}));
    ASSERT_EQ(convert().exitCode, 0);
    EXPECT_EQ(readFile(dir.file(kAudioVolumeName)), expectedSoundResource(0x00, {1, 2, 3, 4, 5}, false, 0));
}

}  // namespace
}  // namespace velmoran
