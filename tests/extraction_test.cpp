#include <gtest/gtest.h>

#include <sstream>

#include "driver/run.h"
#include "tests/support/extraction_check.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;

struct ExtractionCase {
    const char* what;
    Bytes audio;
    std::vector<std::uint32_t> offsets;
};

std::vector<ExtractionCase> extractionCases() {
    const AdpcmFormat wide{11025, 64};
    const AdpcmFormat narrow{22050, 32};
    std::vector<ExtractionCase> cases;
    {
        // Entry 0's walk finds entry 1's data; entry 1 is decoded with entry 0's fmt chunk.
        VolumeBuilder audio;
        // A RIFF file that holds only its "fmt " chunk: its walk runs on into what follows.
        const std::uint32_t riff = audio.add(riffWave(chunk("fmt ", adpcmFmtData(wide))));
        const std::uint32_t data = audio.add(chunk("data", encodeAdpcm(testSignal(300, 1), wide)));
        cases.push_back({"a RIFF file without data, then a bare data chunk", audio.bytes(), {riff, data}});
    }
    {
        // The fourth entry has no fmt chunk: it takes the one read last, A's read again.
        VolumeBuilder audio;
        const std::uint32_t a = audio.add(waveFile(adpcmFmtData(wide), encodeAdpcm(testSignal(200, 2), wide)));
        const std::uint32_t b = audio.add(waveFile(adpcmFmtData(narrow), encodeAdpcm(testSignal(90, 3), narrow)));
        const std::uint32_t d = audio.add(chunk("data", encodeAdpcm(testSignal(100, 4), wide)));
        cases.push_back({"a WAVE resource without a fmt chunk after a repeated one", audio.bytes(), {a, b, a, d}});
    }
    {
        // Byte 1 is the mark of the form built for a WAVE file, the other bytes are not.
        VolumeBuilder audio;
        const std::uint32_t plain = audio.add(soundResource(0x00, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89}, 0x0C));
        cases.push_back({"a sound resource whose byte 1 is 0x0C, last in the volume", audio.bytes(), {plain}});
    }
    {
        // Every fixed byte of that form: it is read as the form, before and after a conversion.
        VolumeBuilder audio;
        const std::uint32_t looksConverted = audio.add(soundResource(0x00, {0x00, 0x90, 0xA0, 0xB0, 0xC0}, 0x0C));
        const std::uint32_t after = audio.add(soundResource(0x01, {0x12, 0x34}));
        cases.push_back({"a sound resource in the form built for a WAVE file", audio.bytes(), {looksConverted, after, looksConverted}});
    }
    return cases;
}

// Each set extracted before the conversion, at 16 and at 8 bits, against what the
// conversion makes of it.
TEST(Extraction, HoldsTheSamplesTheConversionMakesOfEachEntry) {
    for (const ExtractionCase& c : extractionCases()) {
        for (const bool eightBit : {false, true}) {
            MemoryFileSystem fs;
            fs.put(makePath("/r/", kAudioVolumeName), c.audio);
            fs.put("/r/100.MAP", numberedMap(100, c.offsets));
            fs.put(makePath("/r/", kResourceVolumeName), Bytes(16, 0));
            const extraction_check::Extraction extraction = extraction_check::extract(fs, "/r/", "", eightBit);
            std::ostringstream out;
            std::vector<std::string> arguments = {"/r/"};
            if (eightBit) arguments.push_back("-8");
            ASSERT_EQ(runConverter(fs, arguments, out).exitCode, 0) << c.what << ": " << out.str();
            EXPECT_EQ(extraction_check::differenceFromConversion(extraction, fs, "/r/", eightBit), "")
                << c.what << (eightBit ? ", 8-bit" : "");
        }
    }
}

// The listing and the extraction read a resource alike: the same sample count.
TEST(Extraction, CountsWhatTheListingCounts) {
    for (const ExtractionCase& c : extractionCases()) {
        MemoryFileSystem fs;
        fs.put(makePath("/r/", kAudioVolumeName), c.audio);
        fs.put("/r/100.MAP", numberedMap(100, c.offsets));
        const extraction_check::Extraction extraction = extraction_check::extract(fs, "/r/", "", false);
        ASSERT_EQ(extraction.status, 0) << c.what << ": " << extraction.messages;
        const std::vector<ResourceReport>& entries = extraction.before.maps.at(0).entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string name = extraction.names[0][i];
            if (extraction.sameAs.count(name) != 0) name = extraction.sameAs.at(name);
            const extraction_check::ExtractedFile& file = extraction.files.at(name);
            const std::uint64_t samples =
                entries[i].kind == ResourceKind::DpcmSound || file.bits == 8 ? file.samples.size() : file.samples.size() / 2;
            EXPECT_EQ(samples, entries[i].samples) << c.what << ", entry " << i;
        }
    }
}

// The data chunk of a PCM WAVE file the extraction wrote, and its sample width.
struct PcmData {
    Bytes samples;
    unsigned bits = 0;
};

PcmData pcmData(const Bytes& file) {
    PcmData data;
    if (file.size() < 44) return data;
    data.bits = le16At(file, 34);
    const std::uint32_t size = le32At(file, 40);
    data.samples.assign(file.begin() + 44, file.begin() + 44 + std::min<std::size_t>(size, file.size() - 44));
    return data;
}

// What a user hears: every resource of a set as a WAVE file any player opens; before the
// conversion, the WAVE resources exactly as the converter decodes them, the sound
// resources as the beginning of what the conversion makes of them.
TEST(Extraction, GivesTheSamplesOfTheConversionAsWaveFiles) {
    TempDir set;
    TempDir before;
    TempDir after;
    writeSampleSet(set.path());
    const RunResult first = runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", before.path() + "/new", set.path()}, {});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("embedded0300-entry001.wav: the same resource as map0100-entry000.wav"), std::string::npos)
        << first.output;
    ASSERT_EQ(runBinary({set.argument()}).exitCode, 0);
    const RunResult second = runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", after.path(), set.path()}, {});
    ASSERT_EQ(second.exitCode, 0) << second.output;

    const auto extracted = snapshot(before.path() + "/new");
    EXPECT_EQ(extracted.size(), 5u);
    const auto converted = snapshot(after.path());
    const bool haveSox = std::system("command -v sox >/dev/null 2>&1") == 0;
    for (const auto& [name, file] : extracted) {
        ASSERT_EQ(converted.count(name), 1u) << name;
        const PcmData old = pcmData(file);
        const PcmData now = pcmData(converted.at(name));
        EXPECT_EQ(old.bits, now.bits) << name;
        if (old.bits == 16) {
            EXPECT_EQ(old.samples, now.samples) << name;
        } else {
            ASSERT_LE(old.samples.size(), now.samples.size()) << name;
            EXPECT_TRUE(std::equal(old.samples.begin(), old.samples.end(), now.samples.begin())) << name;
        }
        if (haveSox) {
            const std::string read = "sox '" + before.path() + "/new/" + name + "' -n stat >/dev/null 2>&1";
            EXPECT_EQ(std::system(read.c_str()), 0) << "sox cannot read " << name;
        }
    }

    // Never a file replaced, never a file written into the set.
    const RunResult again = runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", after.path(), set.path()}, {});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(snapshot(after.path()), converted);
    const auto setBefore = snapshot(set.path());
    const RunResult intoSet = runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", set.path(), set.path()}, {});
    EXPECT_EQ(intoSet.exitCode, 1);
    EXPECT_EQ(snapshot(set.path()), setBefore);
}

}  // namespace
}  // namespace velmoran
