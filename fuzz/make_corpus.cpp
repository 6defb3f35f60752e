// Writes the seed corpus of the fuzz targets from the test fixtures.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/run.h"
#include "files/resource_set.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/host_profiles.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/memory_file_system.h"

using namespace velmoran::fixtures;
using velmoran::kAudioVolumeName;
using velmoran::kJournalName;
using velmoran::kResourceVolumeName;
using velmoran::makePath;
namespace stdfs = std::filesystem;

namespace {

// Truncates a file of the same name, so a second run into the same corpus replaces its seeds
// instead of adding to them.
void seed(const stdfs::path& directory, const std::string& name, const Bytes& bytes) {
    stdfs::create_directories(directory);
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keeps at most the first 6000 bytes. A longer file is cut wherever that falls, while its RIFF
// sizes still tell of the full length.
Bytes small(const Bytes& wave) { return Bytes(wave.begin(), wave.begin() + std::min<std::size_t>(wave.size(), 6000)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const stdfs::path corpus = argv[1];
    const std::string goldenDirectory = argv[2];

    // Whole runs: the sample set in both layouts and with -8, and a few small sets.
    TempDir set;
    writeSampleSet(set.path());
    const Bytes audio = readFile(set.file(kAudioVolumeName));
    // The small sets below keep this order of parts: the audio volume, two numbered maps, the
    // resource index, the resource volume.
    const std::vector<Bytes> sampleParts = {audio, readFile(set.file("100.MAP")), readFile(set.file("65535.MAP")),
                                            readFile(set.file("RESOURCE.MAP")), readFile(set.file(kResourceVolumeName))};
    // Eight seeds of the same parts, one for each setting of the three lowest flag bits.
    for (std::uint8_t flags = 0; flags < 8; ++flags) {
        seed(corpus / "fuzz_run", "sample-" + std::to_string(flags), velmoran::fuzzing::joinParts(flags, sampleParts));
    }
    VolumeBuilder volume;
    const std::uint32_t a = volume.add(soundResource(0x05, {0x12, 0x34, 0x77, 0x88}));
    const std::uint32_t b = volume.add(soundResource(0x00, {1, 2, 3}));
    const AdpcmFormat format{8000, 64};
    const std::uint32_t c = volume.add(waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(300, 1), format)));
    // The map lies at offset 8, the offset given to resourceIndex below. std::copy does not grow
    // its target, so the map must fit in the 56 bytes left after that offset.
    const Bytes resource = [&] {
        Bytes bytes(64, 0);
        const Bytes map = embeddedMap(30, {c, a});
        std::copy(map.begin(), map.end(), bytes.begin() + 8);
        return bytes;
    }();
    // Map 7 names the same resource twice, and c is reached only through the embedded map.
    seed(corpus / "fuzz_run", "small-embedded",
         velmoran::fuzzing::joinParts(0, {volume.bytes(), numberedMap(100, {a, b}), numberedMap(7, {b, b}),
                                          resourceIndex({8}), resource}));
    seed(corpus / "fuzz_run", "small-numbered",
         velmoran::fuzzing::joinParts(4, {volume.bytes(), numberedMap(100, {c}), numberedMap(65535, {a, c})}));

    // Single resources: real encoded speech, fixture WAVE files, sound resources.
    for (const char* rate : {"8000", "22050", "44100"}) {
        const Bytes wave = readFile(goldenDirectory + "/speech-" + rate + ".wav");
        // The leading byte is the option byte of fuzz_wave: 0 leaves -8 off.
        Bytes input = {0};
        append(input, small(wave));
        seed(corpus / "fuzz_wave", std::string("speech-") + rate, input);
        // Blocks with the file's extension for the decoder.
        const std::size_t align = le16At(wave, 20 + 12);
        Bytes blockInput = {32};
        // The extension follows the 18 fixed bytes of the fmt data, so it runs from 20 + 18 = 38
        // to 70, the 32 bytes that the first byte counts. One block is then taken from byte 90.
        // These offsets hold only for files laid out this way, and nothing here checks the file's
        // length.
        blockInput.insert(blockInput.end(), wave.begin() + 38, wave.begin() + 70);
        blockInput.insert(blockInput.end(), wave.begin() + 90, wave.begin() + 90 + static_cast<std::ptrdiff_t>(align));
        seed(corpus / "fuzz_adpcm", std::string("speech-block-") + rate, blockInput);
    }
    for (std::uint16_t align : {7, 9, 64, 256}) {
        const AdpcmFormat f{22050, align};
        // The odd block sizes, 7 and 9, run with -8, the even ones without.
        Bytes input = {static_cast<std::uint8_t>(align % 2)};
        // Three samples more than two full blocks hold, so the signal does not end with the second
        // block.
        append(input, waveFile(adpcmFmtData(f), encodeAdpcm(testSignal(2 * f.samplesPerBlock() + 3, align), f)));
        seed(corpus / "fuzz_wave", "fixture-" + std::to_string(align), input);
        Bytes blockInput = {32};
        const Bytes fmt = adpcmFmtData(f);
        blockInput.insert(blockInput.end(), fmt.begin() + 18, fmt.end());
        append(blockInput, encodeAdpcm(testSignal(f.samplesPerBlock(), align), f));
        seed(corpus / "fuzz_adpcm", "fixture-block-" + std::to_string(align), blockInput);
    }
    Bytes sound = {1};
    append(sound, soundResource(0x01, {0x7F, 0x88, 0x01}));
    seed(corpus / "fuzz_wave", "dpcm", sound);

    // Journals as killed runs of a small set leave them, with the files beside them, each on
    // one of the hosts the recovery meets.
    const std::map<std::string, Bytes> smallSet = {{"100.MAP", numberedMap(100, {a, b})},
                                                   {"7.MAP", numberedMap(7, {b, c})},
                                                   {"RESOURCE.MAP", resourceIndex({8})},
                                                   {"RESOURCE.000", resource},
                                                   {"RESOURCE.AUD", volume.bytes()}};
    const char* const setFiles[] = {"100.MAP", "7.MAP", "RESOURCE.MAP", "RESOURCE.000",
                                    "RESOURCE.AUD", "VELMORAN.AUD", "VELMORAN.BAK"};
    // Each pass starts from a fresh copy of the set and moves the crash point on by one. The loop
    // ends at the first run that returns without a simulated crash.
    for (long k = 1;; ++k) {
        velmoran::MemoryFileSystem memory;
        for (const auto& [name, content] : smallSet) memory.put("/res/" + name, content);
        velmoran::FaultyFileSystem faulty(memory);
        faulty.crashAt(k);
        std::ostringstream out;
        try {
            velmoran::runConverter(faulty, {"/res/"}, out);
            break;
        } catch (const velmoran::SimulatedCrash&) {
        }
        // Read from the memory below the faulty layer, which still holds what the crashed run
        // left.
        const std::map<std::string, Bytes> files = memory.files();
        const auto journal = files.find(makePath("/res/", kJournalName));
        // A crash that leaves no journal gives no seed, so the numbers in the seed names may have
        // gaps.
        if (journal == files.end()) continue;
        std::vector<Bytes> parts = {journal->second};
        for (const char* name : setFiles) {
            const auto file = files.find(std::string("/res/") + name);
            // A file that is absent still takes its place as an empty part, so each later part
            // keeps its position. VELMORAN.AUD and VELMORAN.BAK are not in the small set and have
            // content only if the run made them.
            parts.push_back(file == files.end() ? Bytes{} : file->second);
        }
        // The crash number modulo the number of profiles takes the hosts in turn.
        const std::size_t host = static_cast<std::size_t>(k) % std::size(velmoran::kHostProfiles);
        seed(corpus / "fuzz_journal", "killed-" + std::to_string(k),
             velmoran::fuzzing::joinParts(velmoran::fuzzing::journalHostFlags(host), parts));
    }
    return 0;
}
