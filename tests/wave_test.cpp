/*
 * Checks how WAVE files in an audio volume are found, decoded and written back as sound resources.
 * The RiffWalk tests lay out chunks by hand and call the walk directly, looking at the size it
 * returns, the read position it leaves and the format it gathers. The WaveConversion tests put
 * resources into a WaveSet, convert the whole set and compare the new volume, and in some tests
 * the map, with expected bytes. The builders between them produce fmt chunks with chosen sizes and
 * extensions, so that a test can break one field at a time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "audio/resource_walk.h"
#include "audio/wave_conversion.h"
#include "host/posix_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;

template <std::size_t N>
std::uint16_t readLe16Of(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// An audio volume that is a file holding bytes, read as the conversion reads it.
class RiffWalk : public ::testing::Test {
protected:
    // The reader is attached only after the file is known to be open; walk and next depend on
    // both.
    void open(const Bytes& bytes) {
        writeFile(dir.file(kAudioVolumeName), bytes);
        audio = fs.openReadOnly(dir.file(kAudioVolumeName));
        ASSERT_TRUE(audio.isOpen());
        reader.attach(audio);
    }
    std::uint32_t walk() { return walkRiff(reader, fmt); }
    // The bytes at the audio volume's position.
    Bytes next(std::size_t n) {
        // The result shrinks to what was read, so a volume that ends early gives fewer bytes and
        // fails the comparison.
        Bytes bytes(n);
        bytes.resize(readAudioVolume(reader, bytes.data(), n));
        return bytes;
    }

    // Members are destroyed in reverse order, so dir goes last, after the open file in it.
    TempDir dir;
    PosixFileSystem fs;
    File audio;
    ReadAhead reader{kReadAheadSize};
    FmtChunk fmt;
};

// The fixed fields take 18 bytes: the rate stands at 4, the block align at 12, the extension's
// size (cbSize) at 16 and the extension from 18. The final resize either fills with 0x77 or cuts:
// 32 extension bytes end at 50, so a chunkSize of 60 adds 10 filler bytes, which a reader must not
// take for extension.
Bytes fmtData(std::uint16_t blockAlign, std::uint32_t rate, const Bytes& extension, std::size_t chunkSize) {
    Bytes data;
    appendLe16(data, 2);
    appendLe16(data, 1);
    appendLe32(data, rate);
    appendLe32(data, 11100);
    appendLe16(data, blockAlign);
    appendLe16(data, 4);
    appendLe16(data, static_cast<std::uint16_t>(extension.size()));
    append(data, extension);
    data.resize(chunkSize, 0x77);
    return data;
}

// Counting up from first makes each byte tell its place, so a shifted or partly overwritten
// extension shows.
Bytes extensionBytes(std::size_t n, std::uint8_t first) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST_F(RiffWalk, FindsTheDataChunkOfTheExampleLayout) {
    Bytes riff;
    appendText(riff, "RIFF");
    // Neither this size nor the 0 in the next test matches the real length, so the walk must find
    // the data without relying on it.
    appendLe32(riff, 1000);
    appendText(riff, "WAVE");
    append(riff, chunk("fmt ", fmtData(256, 22050, extensionBytes(32, 1), 50)));
    append(riff, chunk("fact", {1, 2, 3, 4}));
    // 12 bytes of RIFF header, 8 + 50 of fmt and 8 + 4 of fact put the data chunk's header at 82.
    ASSERT_EQ(riff.size(), 82u);
    append(riff, chunk("data", {0xD0, 0xD1, 0xD2, 0xD3}));
    open(riff);
    EXPECT_EQ(walk(), 4u);
    // The walk has to stop exactly on the first data byte, because the conversion reads on from
    // there.
    EXPECT_EQ(next(4), (Bytes{0xD0, 0xD1, 0xD2, 0xD3}));
    EXPECT_EQ(readLe16Of(fmt.fields, 12), 256);
    EXPECT_EQ(Bytes(fmt.extension.begin(), fmt.extension.begin() + 32), extensionBytes(32, 1));
}

TEST_F(RiffWalk, SkipsPadBytesLongFmtTailsAndLeadingJunk) {
    Bytes riff;
    append(riff, chunk("junk", {1, 2, 3, 4}));  // neither a sound header nor "RIFF"
    appendText(riff, "RIFF");
    appendLe32(riff, 0);
    appendText(riff, "WAVE");
    append(riff, chunk("LIST", {9, 9, 9}));  // odd size: a pad byte follows
    // 18 + 32 bytes are fields and extension; the other 10 must be skipped, or the search for the
    // next chunk would start inside them.
    append(riff, chunk("fmt ", fmtData(64, 8000, extensionBytes(32, 0x40), 60)));
    append(riff, chunk("data", {0xE0, 0xE1}));
    open(riff);
    EXPECT_EQ(walk(), 2u);
    EXPECT_EQ(next(2), (Bytes{0xE0, 0xE1}));
    EXPECT_EQ(Bytes(fmt.extension.begin(), fmt.extension.begin() + 32), extensionBytes(32, 0x40));
}

TEST_F(RiffWalk, TakesOnlyTheFmtChunksOwnBytes) {
    // A first chunk fills the extension; a later one with a large cbSize but few bytes
    // overwrites only what it holds, and a 14-byte one only 14 bytes of the fields.
    Bytes riff;
    append(riff, chunk("fmt ", fmtData(256, 22050, extensionBytes(32, 1), 50)));
    // 18 bytes of fields and 4 of extension make up the 22, so bytes 4 to 31 of the first
    // extension must survive.
    Bytes small = fmtData(512, 44100, extensionBytes(4, 0xA0), 22);
    small[16] = 60;  // cbSize claims 60 extension bytes
    append(riff, chunk("fmt ", small));
    Bytes fourteen = fmtData(1024, 11025, {}, 18);
    // Cuts off the bits per sample and cbSize, leaving the block align as the last field the chunk
    // holds.
    fourteen.resize(14);
    append(riff, chunk("fmt ", fourteen));
    append(riff, chunk("data", {0x01}));
    open(riff);
    EXPECT_EQ(walk(), 1u);
    EXPECT_EQ(next(1), (Bytes{0x01}));
    EXPECT_EQ(readLe16Of(fmt.fields, 12), 1024);
    EXPECT_EQ(readLe16Of(fmt.fields, 14), 4);  // byte 14 and 15 kept from the chunk before
    Bytes expectedExtension = extensionBytes(32, 1);
    std::copy_n(extensionBytes(4, 0xA0).begin(), 4, expectedExtension.begin());
    EXPECT_EQ(Bytes(fmt.extension.begin(), fmt.extension.begin() + 32), expectedExtension);
    // The count of filled bytes does not fall when a later chunk brings fewer.
    EXPECT_EQ(fmt.extensionFilled, 32u);
}

TEST_F(RiffWalk, EndsWithNothingWhenTheVolumeEndsBeforeAnyData) {
    Bytes riff;
    append(riff, chunk("fmt ", fmtData(256, 22050, extensionBytes(32, 1), 50)));
    appendText(riff, "LIST");
    // The largest size is also odd: adding its pad byte in 32 bits would wrap to 0, and the skip
    // would go nowhere.
    appendLe32(riff, 0xFFFFFFFF);
    open(riff);
    EXPECT_EQ(walk(), 0u);
}

// A resource set whose volume holds WAVE files and sound resources, all listed in one map.
struct WaveSet {
    TempDir dir;
    VolumeBuilder volume;
    std::vector<std::uint32_t> offsets;

    // Resources enter the map in the order they are added, so index i in offsets and in newOffsets
    // means the same resource.
    void add(const Bytes& resource) { offsets.push_back(volume.add(resource)); }
    // Writes the unconverted volumes and map before the run, so the inputs must have been added by
    // then. viaBinary runs the built program as a child instead of calling the converter here.
    RunResult convert(bool eightBit, bool viaBinary = false) {
        writeFile(dir.file(kResourceVolumeName), Bytes(16, 0));
        writeFile(dir.file(kAudioVolumeName), volume.bytes());
        writeFile(dir.file("4.MAP"), numberedMap(4, offsets));
        std::vector<std::string> arguments = {dir.argument()};
        if (eightBit) arguments.push_back("-8");
        return viaBinary ? runBinary(arguments) : convertInProcess(arguments);
    }
    std::vector<std::uint32_t> newOffsets() const {
        const Bytes map = readFile(dir.file("4.MAP"));
        std::vector<std::uint32_t> out;
        // The map has a 4-byte head and 10-byte entries with the offset at byte 4 of an entry, so
        // entry 1 is read at 18.
        for (std::size_t i = 0; i < offsets.size(); ++i) out.push_back(le32At(map, 4 + 10 * i + 4));
        return out;
    }
};

// The extension holds the samples per block, the count 7 and seven coefficient pairs: 2 + 2 + 7 *
// 4 = 32 bytes, which with the 18 of fields fill the 50 exactly.
Bytes fmtFor(std::uint16_t blockAlign, std::uint16_t samplesPerBlock, std::uint32_t rate) {
    Bytes extension;
    appendLe16(extension, samplesPerBlock);
    appendLe16(extension, 7);
    for (const auto& pair : kStandardCoefficients) {
        appendLe16(extension, static_cast<std::uint16_t>(pair[0]));
        appendLe16(extension, static_cast<std::uint16_t>(pair[1]));
    }
    return fmtData(blockAlign, rate, extension, 50);
}

TEST(WaveConversion, SplitsDataIntoBlocksWithAShorterLastOne) {
    for (const bool eightBit : {false, true}) {
        WaveSet set;
        Bytes data(150);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        // The first byte of each block picks a coefficient pair and must be below 7; the pattern
        // alone would put 192 at 64 and 128 at 128.
        data[0] = data[64] = data[128] = 1;  // valid predictor indexes
        set.add(waveFile(fmtFor(64, 116, 70000), data));
        set.add(soundResource(0x00, {1, 2, 3}));
        ASSERT_EQ(set.convert(eightBit).exitCode, 0);
        const Bytes converted = readFile(set.dir.file(kAudioVolumeName));
        // A block's 7-byte header carries two samples and each further byte two more: 64 bytes
        // give 2 + 57 * 2 = 116, and the last 22 give 2 + 15 * 2 = 32. At 16 bits the 264 samples
        // take 528 bytes.
        const std::uint32_t size = eightBit ? 264 : 528;  // 116 + 116 + 32 samples
        Bytes header = {0x8D, 0x0C, 'Q', 'O', 'X', 0x00};
        appendLe16(header, 70000 - 65536);  // the rate keeps its low 16 bits
        header.push_back(eightBit ? 0x00 : 0x0C);
        appendLe32(header, size);
        header.push_back(0x00);
        EXPECT_EQ(Bytes(converted.begin(), converted.begin() + 14), header);
        EXPECT_EQ(set.newOffsets(), (std::vector<std::uint32_t>{0, 14 + size}));  // no pad after WAVE samples
    }
}

// The files are repeated, so that the new volume spans several of the buffers that the
// writing threads decode and write side by side.
TEST(WaveConversion, MatchesAStandardDecoderOnRealFilesAndReducesTo8Bits) {
    constexpr std::size_t kCopies = 12;
    const char* rates[] = {"8000", "22050", "44100"};
    for (const bool eightBit : {false, true}) {
        WaveSet set;
        for (std::size_t copy = 0; copy < kCopies; ++copy) {
            for (const char* rate : rates) {
                set.add(readFile(std::string(VELMORAN_TEST_DATA) + "/adpcm/speech-" + rate + ".wav"));
                // A sound resource after each WAVE file lets the map show where the file's samples
                // end.
                set.add(soundResource(0x01, {0x12, 0x34, 0x56}));
            }
        }
        ASSERT_EQ(set.convert(eightBit, true).exitCode, 0);
        const Bytes converted = readFile(set.dir.file(kAudioVolumeName));
        // Guards the test's own premise: below 1 MiB, or 2 MiB at 16 bits, the output might not
        // span enough buffers.
        ASSERT_GT(converted.size(), (eightBit ? 2u : 4u) * 512 * 1024);
        const std::vector<std::uint32_t> offsets = set.newOffsets();
        for (std::size_t i = 0; i < 3 * kCopies; ++i) {
            const char* rate = rates[i % 3];
            Bytes golden = readFile(std::string(VELMORAN_TEST_DATA) + "/adpcm/speech-" + rate + ".raw");
            if (eightBit) {
                Bytes reduced;
                for (std::size_t s = 0; s + 1 < golden.size(); s += 2) {
                    // The division rounds toward zero, which a shift would not: -255 becomes 128
                    // and -300 becomes 127.
                    reduced.push_back(static_cast<std::uint8_t>(128 + static_cast<std::int16_t>(le16At(golden, s)) / 256));
                }
                golden = reduced;
            }
            // WAVE files have the even indexes, the sound resources the odd ones.
            const std::uint32_t at = offsets[2 * i];
            const std::uint32_t size = le32At(converted, at + 9);
            EXPECT_EQ(offsets[2 * i + 1], at + 14 + size) << rate << " #" << i;
            // The converted samples may run longer than the reference, and just the reference's
            // length is compared. Stopping here when they are shorter keeps that comparison inside
            // the resource.
            ASSERT_GE(size, golden.size()) << rate << " #" << i;
            EXPECT_TRUE(std::equal(golden.begin(), golden.end(), converted.begin() + at + 14)) << rate << " #" << i;
        }
    }
}

TEST(WaveConversion, DataOverSeveralPiecesAndAResourceWithoutFmtReuseTheFormat) {
    const AdpcmFormat format{22050, 256};
    const Bytes encoded = encodeAdpcm(testSignal(format.samplesPerBlock() * 100, 1), format);
    ASSERT_EQ(encoded.size(), 25600u);  // four pieces of 32 blocks, the last shorter

    WaveSet withFmt;
    withFmt.add(waveFile(adpcmFmtData(format), encoded));
    ASSERT_EQ(withFmt.convert(false).exitCode, 0);
    const Bytes alone = readFile(withFmt.dir.file(kAudioVolumeName));
    // 100 blocks of 500 samples at two bytes each make 100000 bytes.
    EXPECT_EQ(le32At(alone, 9), 2u * format.samplesPerBlock() * 100);

    WaveSet reuse;
    reuse.add(waveFile(adpcmFmtData(format), encoded));
    // With no fmt chunk of its own, this resource must take the format left by the one before it,
    // and come out the same, header included.
    reuse.add(waveFile({}, encoded));
    ASSERT_EQ(reuse.convert(false).exitCode, 0);
    Bytes twice = alone;
    append(twice, alone);
    EXPECT_EQ(readFile(reuse.dir.file(kAudioVolumeName)), twice);
}

TEST(WaveConversion, DataSizeWithTheTopBitSetGivesAnEmptyResource) {
    WaveSet set;
    Bytes riff = waveFile(fmtFor(256, 500, 22050), {1, 2});
    // The two data bytes end the file, so the size field lies 6 to 3 bytes before its end, low
    // byte first.
    riff[riff.size() - 6] = 0x00;  // the data chunk's size: 0x80000000
    riff[riff.size() - 5] = 0x00;
    riff[riff.size() - 4] = 0x00;
    riff[riff.size() - 3] = 0x80;
    set.add(riff);
    ASSERT_EQ(set.convert(false).exitCode, 0);
    const Bytes converted = readFile(set.dir.file(kAudioVolumeName));
    // The header alone is written and the run succeeds, whereas a plain size of 0 is refused in
    // the next test.
    EXPECT_EQ(converted.size(), 14u);
    EXPECT_EQ(le32At(converted, 9), 0u);
}

TEST(WaveConversion, RefusesResourcesWithoutUsableAudio) {
    const AdpcmFormat format{22050, 256};
    const Bytes blocks = encodeAdpcm(testSignal(500, 2), format);
    Bytes zeroAlign = adpcmFmtData(format);
    // Bytes 12 and 13 hold the block align; the 6 set below is one short of the 7-byte block
    // header.
    zeroAlign[12] = zeroAlign[13] = 0;
    Bytes alignSix = adpcmFmtData(format);
    alignSix[12] = 6;
    alignSix[13] = 0;
    Bytes noData;
    appendText(noData, "RIFF");
    appendLe32(noData, 4);
    appendText(noData, "WAVE");
    append(noData, chunk("fmt ", adpcmFmtData(format)));
    const std::pair<const char*, Bytes> cases[] = {
        {"no data chunk", noData},
        {"data chunk of size 0", waveFile(adpcmFmtData(format), {})},
        {"block align 0", waveFile(zeroAlign, blocks)},
        {"block align below the block header", waveFile(alignSix, blocks)},
        {"before any fmt chunk", waveFile({}, blocks)},
    };
    for (const auto& [what, resource] : cases) {
        // A new set for each case keeps a format from an earlier one out of reach, which the case
        // without a fmt chunk depends on.
        WaveSet set;
        set.add(resource);
        set.volume.pad(3);
        const Bytes before = set.volume.bytes();
        const RunResult result = set.convert(false);
        EXPECT_EQ(result.exitCode, 7) << what;
        EXPECT_EQ(result.output, "Invalid audio in RESOURCE.AUD.\n") << what;
        // A refused run must leave the audio volume byte for byte as it was and no temporary
        // volume behind.
        EXPECT_EQ(readFile(set.dir.file(kAudioVolumeName)), before) << what;
        EXPECT_FALSE(fileExists(set.dir.file(kTemporaryVolumeName))) << what;
    }
}

}  // namespace
}  // namespace velmoran
