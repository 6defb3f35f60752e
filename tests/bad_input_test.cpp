/*
 * Runs the converter on damaged or extreme resource sets held in memory and checks how each run
 * ends. badInputs builds the table by patching fields of sound files and maps that are otherwise
 * well formed, and putSet places one case in a fresh file system. The first test compares exit
 * codes, then either the untouched files or the converted size; the second asks the inspector
 * about the same set and expects the converter's own answer.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/bytes.h"
#include "driver/run.h"
#include "host/host_process.h"
#include "inspect/inspect.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;

// Works on its own copy, so the shared constants below stay intact for the next case. at() throws
// if an offset lies outside the bytes, rather than letting a wrongly built case pass unnoticed.
Bytes withLe16(Bytes bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
    return bytes;
}

Bytes withLe32(Bytes bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

const AdpcmFormat kFormat{22050, 256};
const Bytes kFmt = adpcmFmtData(kFormat);
// Three full blocks of signal, so a complete conversion gives 2 * 3 * samplesPerBlock bytes, the
// size many cases expect.
const Bytes kBlocks = encodeAdpcm(testSignal(3 * kFormat.samplesPerBlock(), 7), kFormat);

// Inputs that decoders of these formats are known to have been bitten by.
struct BadInput {
    const char* what;
    Bytes audio;
    Bytes map;
    // When this is not 0, resourceSize is not looked at.
    int exitCode;
    std::uint32_t resourceSize;  // on success, the size field of the only converted resource
    std::vector<std::pair<std::string, Bytes>> extraFiles = {};
};

std::vector<BadInput> badInputs() {
    std::vector<BadInput> cases;
    // A block header takes 7 bytes, so alignments 0 to 6 cannot hold one.
    for (std::uint16_t align = 0; align < 7; ++align) {
        cases.push_back({"block align below a block header", waveFile(withLe16(kFmt, 12, align), kBlocks),
                         numberedMap(1, {0}), 7, 0});
    }
    // Having no pairs is not a failure: the run succeeds, but every block is refused and the
    // resource has no samples.
    cases.push_back({"coefficient count 0", waveFile(withLe16(kFmt, 20, 0), kBlocks), numberedMap(1, {0}), 0, 0});
    // Too high a count does no harm as long as the blocks name pairs that are really there, so the
    // full size is expected.
    cases.push_back({"coefficient count 255", waveFile(withLe16(kFmt, 20, 255), kBlocks), numberedMap(1, {0}), 0,
                     2u * 3 * kFormat.samplesPerBlock()});
    cases.push_back({"extension size larger than the chunk", waveFile(withLe16(kFmt, 16, 0xFFFF), kBlocks),
                     numberedMap(1, {0}), 0, 2u * 3 * kFormat.samplesPerBlock()});
    // 14 bytes end just after the block align at bytes 12 and 13, leaving no extension and so no
    // pairs.
    cases.push_back({"fmt chunk of 14 bytes", waveFile(Bytes(kFmt.begin(), kFmt.begin() + 14), kBlocks),
                     numberedMap(1, {0}), 0, 0});
    Bytes farData = waveFile(kFmt, kBlocks);
    // The data chunk's size field is the 4 bytes directly before the blocks, which end the file.
    farData = withLe32(farData, farData.size() - kBlocks.size() - 4, 0x7FFFFFF0);
    cases.push_back({"data size far past the end of the volume", farData, numberedMap(1, {0}), 0,
                     2u * 3 * kFormat.samplesPerBlock()});
    Bytes hugeChunk;
    append(hugeChunk, chunk("junk", {1, 2}));
    hugeChunk = withLe32(hugeChunk, 4, 0xFFFFFFFF);
    append(hugeChunk, waveFile(kFmt, kBlocks));
    cases.push_back({"chunk size 0xFFFFFFFF", hugeChunk, numberedMap(1, {0}), 7, 0});
    cases.push_back({"map entry past the end of the volume", soundResource(0, {1}), numberedMap(1, {0x10000000}), 7, 0});
    cases.push_back({"entry offset inside the last 12 bytes", soundResource(0, {1}), numberedMap(1, {4}), 7, 0});
    Bytes noTerminator = numberedMap(1, {0});
    // Cuts the map's end off, so a reader looking for the terminating entry runs out of bytes
    // first.
    noTerminator.resize(noTerminator.size() - 10);
    cases.push_back({"map without its terminating entry", soundResource(0, {1}), noTerminator, 6, 0});
    Bytes largest = numberedMap(1, {0});
    // The terminating entry stays in front of the filler, so the map is still complete at this
    // size.
    largest.resize(8192, 0x44);
    cases.push_back({"map of exactly 8192 bytes", soundResource(0, {1, 2}), largest, 0, 2 + 15});
    Bytes huge = embeddedMap(5, {0});
    huge = withLe16(huge, 5, 0xFFFF);
    cases.push_back({"embedded map data length 0xFFFF", soundResource(0, {1}), numberedMap(1, {0}), 5, 0,
                     {{"RESOURCE.MAP", resourceIndex({2})}, {"RESOURCE.000", [&] {
                           // The two leading bytes put the embedded map at offset 2, the position
                           // given to resourceIndex.
                           Bytes volume(2, 0);
                           append(volume, huge);
                           return volume;
                       }()}}});
    cases.push_back({"location record cut off", soundResource(0, {1}), numberedMap(1, {0}), 5, 0,
                     {{"RESOURCE.MAP", {0x90, 0x06, 0x00, 0xFF, 0x00, 0x00, 0x41, 0x00, 0x01}}}});
    cases.push_back({"sound size field 0xFFFFFFFF", withLe32(soundResource(0, {1, 2, 3}), 9, 0xFFFFFFFF),
                     numberedMap(1, {0}), 0, 3 + 16});

    // The formats' bounds, each on both sides.
    const auto resourceVolumeWith = [](std::size_t dataLength) {
        Bytes volume(2, 0);
        // dataLength must be at least 20, or the unsigned subtraction would wrap to a huge size.
        append(volume, embeddedMap(5, {0}, Bytes(dataLength - 20, 0x44)));
        return volume;
    };
    // Data of 8183 bytes fits and 8184 does not, so 9 bytes of the 8192 are not available to it.
    cases.push_back({"embedded map data filling the map buffer", soundResource(0, {1}), numberedMap(1, {0}), 0, 1 + 14,
                     {{"RESOURCE.MAP", resourceIndex({2})}, {"RESOURCE.000", resourceVolumeWith(8192 - 9)}}});
    cases.push_back({"embedded map data a byte past the map buffer", soundResource(0, {1}), numberedMap(1, {0}), 5, 0,
                     {{"RESOURCE.MAP", resourceIndex({2})}, {"RESOURCE.000", resourceVolumeWith(8192 - 8)}}});
    Bytes largestData = waveFile(kFmt, kBlocks);
    // As a signed 32-bit number this is the largest size, and reading stops at the end of the
    // volume; the next value up, used below, is negative and gives no samples.
    largestData = withLe32(largestData, largestData.size() - kBlocks.size() - 4, 0x7FFFFFFF);
    cases.push_back({"data size 0x7FFFFFFF", largestData, numberedMap(1, {0}), 0, 2u * 3 * kFormat.samplesPerBlock()});
    Bytes negativeData = waveFile(kFmt, kBlocks);
    negativeData = withLe32(negativeData, negativeData.size() - kBlocks.size() - 4, 0x80000000);
    cases.push_back({"data size 0x80000000, negative", negativeData, numberedMap(1, {0}), 0, 0});
    for (const std::uint16_t align : {std::uint16_t{8192}, std::uint16_t{8193}}) {
        const AdpcmFormat large{22050, align};
        const Bytes oneBlock = encodeAdpcm(testSignal(large.samplesPerBlock(), 5), large);
        cases.push_back({align == 8192 ? "block align 8192" : "block align 8193", waveFile(adpcmFmtData(large), oneBlock),
                         numberedMap(1, {0}), align == 8192 ? 0 : 7, 2u * large.samplesPerBlock()});
    }
    // Two pairs counted, but the extension ends in the middle of the second: blocks that name it
    // yield nothing, as the pair is not there.
    Bytes halfPair(kFmt.begin(), kFmt.begin() + 16);
    // 10 bytes are two 2-byte fields, one whole pair of 4 bytes and the first half of another.
    appendLe16(halfPair, 10);
    appendLe16(halfPair, kFormat.samplesPerBlock());
    appendLe16(halfPair, 2);
    append(halfPair, Bytes(kFmt.begin() + 22, kFmt.begin() + 28));
    Bytes secondPair = kBlocks;
    // The first byte of each block is its predictor index, so every block now names the half pair.
    for (std::size_t block = 0; block < secondPair.size(); block += kFormat.blockAlign) secondPair[block] = 1;
    cases.push_back({"a pair the extension holds half of", waveFile(halfPair, secondPair), numberedMap(1, {0}), 0, 0});
    return cases;
}

// The set of one bad input, in resdir /r/.
void putSet(MemoryFileSystem& fs, const BadInput& c) {
    fs.put(makePath("/r/", kAudioVolumeName), c.audio);
    fs.put("/r/1.MAP", c.map);
    fs.put(makePath("/r/", kResourceVolumeName), Bytes(8, 0));
    // Extra files go in last, so a case can supply its own file under a name already put above.
    for (const auto& [name, content] : c.extraFiles) fs.put("/r/" + name, content);
}

TEST(BadInput, EndsWithTheExpectedCodeAndChangesNothingOnFailure) {
    for (const BadInput& c : badInputs()) {
        MemoryFileSystem fs;
        putSet(fs, c);
        // A copy, not a reference, or the comparison after the run would hold the files against
        // themselves.
        const auto before = fs.files();
        std::ostringstream out;
        const RunOutcome outcome = runConverter(fs, {"/r/"}, out);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what << ": " << out.str();
        if (c.exitCode != 0) {
            EXPECT_EQ(fs.files(), before) << c.what;
            continue;
        }
        const Bytes volume = fs.files().at(makePath("/r/", kAudioVolumeName));
        // The size field read below takes bytes 9 to 12 of the volume.
        ASSERT_GE(volume.size(), 13u) << c.what;
        EXPECT_EQ(readLe32(volume.data() + 9), c.resourceSize) << c.what;
    }
}

// The inspector's verdict on each of these sets is the converter's own exit code and message.
TEST(BadInput, TheInspectorPredictsEachEnding) {
    for (const BadInput& c : badInputs()) {
        MemoryFileSystem fs;
        putSet(fs, c);
        // The inspection has to come first, as a successful conversion changes the set in the same
        // file system.
        const Inspection inspection = inspectResourceSet(fs, "/r/", "", shownPath);
        std::ostringstream out;
        const RunOutcome outcome = runConverter(fs, {"/r/"}, out);
        EXPECT_EQ(inspection.verdict.exitCode, outcome.exitCode) << c.what;
        // On failure the converter ends its message with a line break that the verdict does not
        // carry.
        EXPECT_EQ(inspection.verdict.message + (outcome.exitCode == 0 ? "" : "\n"), out.str()) << c.what;
    }
}

}  // namespace
}  // namespace velmoran
