/*
 * Builds sets of game resources for the tests, from single sound headers and WAVE chunks up to
 * whole directories of volumes, maps and an index. The small functions return bytes that the
 * larger ones join, with numbers stored low byte first. A set is made from the inside out:
 * VolumeBuilder::add() gives the offset of each resource, the maps are built from those offsets,
 * and the index from the places where maps were put in RESOURCE.000. The sound comes from
 * testSignal(), where a seed picks the signal, and passes through the ADPCM or DPCM encoder here.
 */
#include "tests/support/fixture_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "common/bytes.h"
#include "maps/map_layout.h"

namespace velmoran::fixtures {

TempDir::TempDir() {
    // A name no other directory has: create_directory refuses one that exists.
    std::random_device random;
    // create_directory() also returns false on an error, so a temporary directory that cannot be
    // written to ends in the exception after 100 tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / ("velmoran-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// The overload with an error code is used because an exception leaving a destructor would end the
// program.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// symlink_status() does not follow a link, so a link whose target is gone still counts as
// existing.
bool fileExists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// Looks at the top level only and keys each file by its bare name; subdirectories are left out.
std::map<std::string, Bytes> snapshot(const std::string& directory) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path().string());
    }
    return files;
}

void appendLe16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low half goes first: 0x11223344 is stored as 44 33 22 11.
void appendLe32(Bytes& out, std::uint32_t value) {
    appendLe16(out, static_cast<std::uint16_t>(value));
    appendLe16(out, static_cast<std::uint16_t>(value >> 16));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// at() throws when the four bytes run past the end, so a test with a wrong offset stops there
// instead of reading stray memory.
std::uint32_t le32At(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset)) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8) |
           (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16) |
           (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24);
}

std::uint16_t le16At(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// Makes the 13 bytes of a header: 6 fixed, 2 for the rate, 1 for the flags and 4 for the size. The
// size is the caller's word and is not held against any samples, so a header can claim more or
// less than follows it.
Bytes soundHeader(std::uint8_t flags, std::uint32_t size) {
    Bytes out = {0x8D, 0x0A, 'Q', 'O', 'X', 0x00};
    appendLe16(out, 22050);
    out.push_back(flags);
    appendLe32(out, size);
    return out;
}

// Here the size is taken from the samples themselves, while byte 1 and bytes 6 to 7 are the
// caller's to vary.
Bytes soundResource(std::uint8_t flags, const Bytes& samples, std::uint8_t byte1, std::uint16_t bytes6to7) {
    Bytes out = {0x8D, byte1, 'Q', 'O', 'X', 0x00};
    appendLe16(out, bytes6to7);
    out.push_back(flags);
    appendLe32(out, static_cast<std::uint32_t>(samples.size()));
    append(out, samples);
    return out;
}

namespace {

// The bytes of an entry around its offset, by the entry's size, the first marked with the
// entry's place: what the conversion must carry unchanged. A size without a row is filled alike.
struct EntryFiller {
    std::size_t size;
    // Place 0 is not used, as entryBytes() sets the first byte itself. The other places are copied
    // and then partly overwritten by the offset.
    std::uint8_t fill[16];
};
constexpr EntryFiller kEntryFillers[] = {
    {6, {0, 0xA1}},
    {10, {0, 0xB1, 0xB2, 0xB3, 0, 0, 0, 0, 0xC1, 0xC2}},
};

Bytes entryBytes(EntryLayout layout, std::size_t index, std::uint32_t offset) {
    Bytes entry(layout.size);
    const EntryFiller* filler = nullptr;
    for (const EntryFiller& row : kEntryFillers) {
        if (row.size == layout.size) filler = &row;
    }
    // Without a row for the size, the byte's own place shows in its value: byte 3 becomes 0xD3.
    for (std::size_t i = 1; i < layout.size; ++i) entry[i] = filler != nullptr ? filler->fill[i] : static_cast<std::uint8_t>(0xD0 + i);
    // The first byte stays between 0x10 and 0x6F, so an entry cannot begin with the 0xFF of the
    // terminating one. Entry 96 starts again at 0x10.
    entry[0] = static_cast<std::uint8_t>(0x10 + index % 0x60);
    // Written last, because the filler has also covered the offset's four bytes.
    writeLe32(entry.data() + layout.offsetField, offset);
    return entry;
}

}  // namespace

// Gives the entries alone; the callers add the terminating entry, which needs the same map number
// to get the same size.
Bytes mapEntries(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets) {
    Bytes out;
    for (std::size_t i = 0; i < offsets.size(); ++i) append(out, entryBytes(entryLayout(mapNumber), i, offsets[i]));
    return out;
}

Bytes terminatingEntry(std::uint16_t mapNumber) { return Bytes(entryLayout(mapNumber).size, 0xFF); }

Bytes numberedMap(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets, const Bytes& headerBytes,
                  const Bytes& trailing) {
    Bytes out;
    out.reserve(2 + headerBytes.size() + entryLayout(mapNumber).size * (offsets.size() + 1) + trailing.size());
    out.push_back(0x90);
    // The length has a single byte, so headerBytes must not be longer than 255.
    out.push_back(static_cast<std::uint8_t>(headerBytes.size()));
    append(out, headerBytes);
    append(out, mapEntries(mapNumber, offsets));
    append(out, terminatingEntry(mapNumber));
    append(out, trailing);
    return out;
}

// The entries are built first because their length, which takes in the terminating entry and the
// trailing bytes, is written ahead of them. Nine header bytes come before the data, and the length
// must fit in 16 bits.
Bytes embeddedMap(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets, const Bytes& trailing) {
    Bytes data = mapEntries(mapNumber, offsets);
    append(data, terminatingEntry(mapNumber));
    append(data, trailing);
    Bytes out = {0x90};
    appendLe16(out, mapNumber);
    out.insert(out.end(), {0x5A, 0x5B});
    appendLe16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), {0x6A, 0x6B});
    append(out, data);
    return out;
}

Bytes resourceIndex(const std::vector<std::uint32_t>& offsets) {
    // Three bytes for each record of the directory: one for the other section, one for each offset
    // and the 0xFF record that ends it. Two offsets give 3 * 4 = 12, which is also where the other
    // section's record begins.
    const std::size_t directorySize = 3 * (offsets.size() + 2);
    Bytes out;
    out.push_back(0x80);
    appendLe16(out, static_cast<std::uint16_t>(directorySize));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        out.push_back(0x90);
        // Each offset gets a section with one record of five bytes, after the five of the other
        // section. With two offsets they lie at 12 + 5 = 17 and at 22.
        appendLe16(out, static_cast<std::uint16_t>(directorySize + 5 + 5 * i));
    }
    out.push_back(0xFF);
    appendLe16(out, 0);
    out.insert(out.end(), {0x41, 0x00, 0x00, 0x00, 0x00});  // the other section's record
    for (std::uint32_t offset : offsets) {
        // An offset of 1024 becomes 512 units, stored as 00 02 00. An odd offset would lose its
        // last bit, so maps have to be placed at even positions.
        const std::uint32_t units = offset / 2;
        out.insert(out.end(), {0x41, 0x00, static_cast<std::uint8_t>(units), static_cast<std::uint8_t>(units >> 8),
                               static_cast<std::uint8_t>(units >> 16)});
    }
    return out;
}

// Weights of the last two samples in 256ths: {512, -256} predicts 2 * s1 - s2, the straight line
// through both. A block names its pair by its place here and adpcmFmtData() writes the pairs in
// this order, so the order matters.
const std::int16_t kStandardCoefficients[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64},
                                                  {240, 0}, {460, -208}, {392, -232}};

namespace {

// Factors for the step in 256ths, looked up by the unsigned nibble. Codes near zero shrink the
// step to 230/256, while code -8, which is nibble 8, triples it.
constexpr std::int32_t kAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

// Encodes one block with one pair; returns the squared error and appends the block.
double encodeBlock(const std::int16_t* pcm, std::size_t count, std::size_t pair, std::size_t blockAlign, Bytes& out) {
    const std::int32_t c1 = kStandardCoefficients[pair][0];
    const std::int32_t c2 = kStandardCoefficients[pair][1];
    // The first two samples are stored whole in the block's header, s2 being the older. A block
    // with one sample uses it for both.
    std::int32_t s2 = count > 0 ? pcm[0] : 0;
    std::int32_t s1 = count > 1 ? pcm[1] : s2;
    std::int32_t delta = 16;
    // The step starts at a quarter of the jump to the first coded sample: from 1000 to 1400 gives
    // 100. It is never below 16.
    if (count > 2) delta = std::max(16, std::abs(pcm[2] - pcm[1]) / 4);
    delta = std::min(delta, 32767);
    Bytes block = {static_cast<std::uint8_t>(pair)};
    appendLe16(block, static_cast<std::uint16_t>(delta));
    appendLe16(block, static_cast<std::uint16_t>(s1));
    appendLe16(block, static_cast<std::uint16_t>(s2));
    double error = 0;
    std::uint8_t pendingHigh = 0;
    bool high = true;
    // The header takes 7 bytes and holds two samples, and each byte after it holds two more: a
    // block of 256 bytes has 2 + 2 * 249 = 500. Past the end of the input zeros are coded, so the
    // last block is full length too.
    for (std::size_t i = 2; i < 2 + 2 * (blockAlign - 7); ++i) {
        const std::int32_t target = i < count ? pcm[i] : 0;
        const std::int32_t predicted = (s1 * c1 + s2 * c2) >> 8;
        // With a step of 100, a prediction of 1000 and a target of 1250, 2.5 rounds to code 3. The
        // sample becomes 1300, and the next step is 100 * 230 / 256, cut to 89.
        std::int32_t code = static_cast<std::int32_t>(std::lround(double(target - predicted) / delta));
        code = std::clamp(code, -8, 7);
        const std::int32_t sample = std::clamp(predicted + code * delta, -32768, 32767);
        const auto nibble = static_cast<std::uint8_t>(code & 0x0F);
        // A step that outgrows 16 bits turns negative in the cast and is then raised to 16: 16000
        // * 768 / 256 = 48000 becomes -17536.
        const std::int32_t adapted = static_cast<std::int16_t>((delta * kAdapt[nibble]) >> 8);
        delta = adapted < 16 ? 16 : adapted;
        s2 = s1;
        // The rebuilt sample is carried on, not the target, so the next prediction starts from
        // what a decoder has and the rounding errors do not pile up.
        s1 = sample;
        error += double(target - sample) * double(target - sample);
        // The earlier sample goes in the high half of the byte. The loop runs an even number of
        // times, so no half byte is left over.
        if (high) {
            pendingHigh = static_cast<std::uint8_t>(nibble << 4);
        } else {
            block.push_back(static_cast<std::uint8_t>(pendingHigh | nibble));
        }
        high = !high;
    }
    append(out, block);
    return error;
}

}  // namespace

// Tries all seven coefficient pairs on each block and keeps the one with the least squared error.
// That can be done block by block, because each header restarts the samples and the step.
Bytes encodeAdpcm(const std::vector<std::int16_t>& pcm, const AdpcmFormat& format) {
    Bytes out;
    const std::size_t perBlock = format.samplesPerBlock();
    for (std::size_t start = 0; start < pcm.size(); start += perBlock) {
        const std::size_t count = std::min(perBlock, pcm.size() - start);
        Bytes best;
        double bestError = 0;
        for (std::size_t pair = 0; pair < 7; ++pair) {
            Bytes candidate;
            const double error = encodeBlock(pcm.data() + start, count, pair, format.blockAlign, candidate);
            // The first candidate is taken whatever its error; on a tie the earlier pair stays.
            if (best.empty() || error < bestError) {
                best = candidate;
                bestError = error;
            }
        }
        append(out, best);
    }
    return out;
}

Bytes adpcmFmtData(const AdpcmFormat& format) {
    Bytes out;
    appendLe16(out, 2);  // Microsoft ADPCM
    appendLe16(out, 1);
    appendLe32(out, format.sampleRate);
    // Average bytes per second, multiplied before dividing to lose less: 22050 * 512 / 1012 gives
    // 11155 for blocks of 1012 samples.
    appendLe32(out, format.sampleRate * format.blockAlign / format.samplesPerBlock());
    appendLe16(out, format.blockAlign);
    appendLe16(out, 4);
    // The bytes that follow in the format: 2 for the samples per block, 2 for the number of pairs
    // and 7 * 4 for the pairs.
    appendLe16(out, 32);
    appendLe16(out, format.samplesPerBlock());
    appendLe16(out, 7);
    for (const auto& pair : kStandardCoefficients) {
        appendLe16(out, static_cast<std::uint16_t>(pair[0]));
        appendLe16(out, static_cast<std::uint16_t>(pair[1]));
    }
    return out;
}

Bytes chunk(const std::string& id, const Bytes& data) {
    Bytes out;
    appendText(out, id);
    appendLe32(out, static_cast<std::uint32_t>(data.size()));
    append(out, data);
    // Chunks start at even positions. The padding byte is not part of the stored size: 3 bytes of
    // data give size 3 and a chunk of 12 bytes.
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
}

Bytes riffWave(const Bytes& chunks) {
    Bytes out;
    appendText(out, "RIFF");
    // Counts the four letters of WAVE and the chunks, but not the eight bytes up to and including
    // this size.
    appendLe32(out, static_cast<std::uint32_t>(4 + chunks.size()));
    appendText(out, "WAVE");
    append(out, chunks);
    return out;
}

Bytes waveFile(const Bytes& fmtData, const Bytes& data) {
    Bytes chunks;
    // Empty format data leaves the chunk out altogether, which gives a file without a format.
    if (!fmtData.empty()) append(chunks, chunk("fmt ", fmtData));
    // Another chunk before the data makes a reader walk the chunks: with the 50 bytes of
    // adpcmFmtData() the samples begin at byte 90, not 44.
    append(chunks, chunk("fact", {0x10, 0x20, 0x30, 0x40}));
    append(chunks, chunk("data", data));
    return riffWave(chunks);
}

std::vector<std::int16_t> testSignal(std::size_t count, std::uint32_t seed) {
    std::vector<std::int16_t> samples(count);
    std::uint32_t noise = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < count; ++i) {
        // The multiplication wraps at 32 bits, which the generator relies on. The top 12 bits,
        // less 2048, become noise from -2048 to 2047.
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i);
        const double swell = 0.5 + 0.5 * std::sin(t / (900.0 + seed));
        // Two tones that swell and fade, at most 9000 + 6000 high before the noise. The first
        // tone's pitch depends on seed % 5, so seeds 1 and 6 share it.
        const double value = swell * (9000 * std::sin(t * 0.031 * (1 + seed % 5)) + 6000 * std::sin(t * 0.173)) +
                             static_cast<double>(static_cast<std::int32_t>(noise >> 20) - 2048);
        samples[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
    return samples;
}

// Takes the volume as little-endian words of 8 bytes and adds them up modulo 2^64, the first times
// 1, the second times the constant, the third times its square. A short last word is filled with
// zeros, so zeros added at the end leave the sum as it was.
std::uint64_t weightedWordsByDefinition(const Bytes& volume) {
    std::uint64_t sum = 0;
    std::uint64_t weight = 1;
    for (std::size_t word = 0; word * 8 < volume.size(); ++word, weight *= 0x9E3779B97F4A7C15u) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8 && word * 8 + i < volume.size(); ++i) value |= std::uint64_t{volume[word * 8 + i]} << (8 * i);
        sum += value * weight;
    }
    return sum;
}

Bytes pcmBytes(const std::vector<std::int16_t>& samples) {
    Bytes out;
    for (std::int16_t sample : samples) appendLe16(out, static_cast<std::uint16_t>(sample));
    return out;
}

// Codes each sample as one of 16 changes to a running value that starts at 0x80, two codes to a
// byte with the first in the high half. Samples 150, 150 give code 7 (128 + 21 = 149) and then
// code 1 (150), so the byte 0x71. With an odd count the last low half stays 0, a change of
// nothing.
Bytes encodeDpcm(const Bytes& samples) {
    static const int kChange[16] = {0, 1, 2, 3, 6, 10, 15, 21, -21, -15, -10, -6, -3, -2, -1, 0};
    Bytes codes((samples.size() + 1) / 2, 0);
    int accumulator = 0x80;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int best = 0;
        int bestError = 1 << 30;
        for (int code = 0; code < 16; ++code) {
            // The running value wraps within a byte; adding 256 keeps the left side of % from
            // being negative.
            const int next = (accumulator + kChange[code] + 256) % 256;
            const int error = std::abs(next - samples[i]);
            if (error < bestError) {
                best = code;
                bestError = error;
            }
        }
        // Goes on from the value reached, not from the sample, so what one code misses the next
        // can make up.
        accumulator = (accumulator + kChange[best] + 256) % 256;
        codes[i / 2] = static_cast<std::uint8_t>(codes[i / 2] | (i % 2 == 0 ? best << 4 : best));
    }
    return codes;
}

Bytes eightBitSamples(const std::vector<std::int16_t>& samples) {
    Bytes out;
    // Moves the signed range to an unsigned one centred on 128: -32768 gives 0 and 32767 gives
    // 255. The division cuts toward zero, so -255 to 255 all give 128.
    for (std::int16_t sample : samples) out.push_back(static_cast<std::uint8_t>(128 + sample / 256));
    return out;
}

namespace {

// Where the sample set's resources lie in its audio volume.
struct SampleResources {
    std::uint32_t speech, plain, waveWide, waveNarrow, chirp;
};

// The volume is built before the maps, since their entries are the offsets add() returned. The
// resources cover DPCM and plain sound as well as ADPCM files at two rates.
SampleResources writeSampleVolumeAndMapFiles(const std::string& directory) {
    VolumeBuilder audio;
    SampleResources at{};
    at.speech = audio.add(soundResource(0x05, encodeDpcm(eightBitSamples(testSignal(6000, 1)))));
    at.plain = audio.add(soundResource(0x00, eightBitSamples(testSignal(2500, 2))));
    const AdpcmFormat wide{22050, 512};
    at.waveWide = audio.add(waveFile(adpcmFmtData(wide), encodeAdpcm(testSignal(22050, 3), wide)));
    const AdpcmFormat narrow{11025, 256};
    at.waveNarrow = audio.add(waveFile(adpcmFmtData(narrow), encodeAdpcm(testSignal(5000, 4), narrow)));
    at.chirp = audio.add(soundResource(0x01, encodeDpcm(eightBitSamples(testSignal(900, 5)))));
    // Leaves seven bytes after the last resource that belong to none of them.
    audio.pad(7);
    writeFile(directory + "/RESOURCE.AUD", audio.bytes());

    writeFile(directory + "/100.MAP", numberedMap(100, {at.speech, at.waveWide}));
    writeFile(directory + "/65535.MAP", numberedMap(65535, {at.plain, at.waveNarrow}, {}));
    return at;
}

}  // namespace

// Adds two embedded maps to the numbered files. Number 100 then exists twice, as 100.MAP and
// embedded with another entry, while 300 exists only in RESOURCE.000.
void writeSampleSet(const std::string& directory) {
    const SampleResources at = writeSampleVolumeAndMapFiles(directory);
    Bytes resource(1400, 0x2A);
    const Bytes first = embeddedMap(300, {at.chirp, at.speech, at.waveNarrow}, {0x01, 0x02});
    const Bytes replaced = embeddedMap(100, {at.plain});
    // std::copy() does not make resource grow, so each map must fit between its position and what
    // follows. Both positions are even, as the index requires.
    std::copy(first.begin(), first.end(), resource.begin() + 256);
    std::copy(replaced.begin(), replaced.end(), resource.begin() + 1024);
    writeFile(directory + "/RESOURCE.000", resource);
    writeFile(directory + "/RESOURCE.MAP", resourceIndex({256, 1024}));
}

// Maps 1 to 30 all list the same five resources, which makes 32 maps with 100 and 65535. No index
// is written, and RESOURCE.000 is only filler.
void writeSetWithManyMaps(const std::string& directory) {
    const SampleResources at = writeSampleVolumeAndMapFiles(directory);
    for (std::uint16_t number = 1; number <= 30; ++number) {
        writeFile(directory + "/" + std::to_string(number) + ".MAP",
                  numberedMap(number, {at.speech, at.plain, at.waveWide, at.waveNarrow, at.chirp}));
    }
    writeFile(directory + "/RESOURCE.000", Bytes(600, 0x2A));
}

void writeSetWithMapsInOneSector(const std::string& directory) {
    const SampleResources at = writeSampleVolumeAndMapFiles(directory);
    Bytes resource(600, 0x2A);
    const Bytes first = embeddedMap(300, {at.chirp, at.speech});
    const Bytes second = embeddedMap(400, {at.plain, at.waveNarrow});
    // Index offsets count in units of two bytes.
    const std::uint32_t secondAt = (64 + static_cast<std::uint32_t>(first.size()) + 16) & ~1u;
    std::copy(first.begin(), first.end(), resource.begin() + 64);
    std::copy(second.begin(), second.end(), resource.begin() + secondAt);
    writeFile(directory + "/RESOURCE.000", resource);
    writeFile(directory + "/RESOURCE.MAP", resourceIndex({64, secondAt}));
}

namespace {

// RESOURCE.000 with one embedded map of these entries, and the index that lists it.
void writeOneEmbeddedMap(const std::string& directory, std::uint16_t number, const std::vector<std::uint32_t>& entries) {
    // The embedded map starts at 64, so with its nine header bytes it has to fit in the remaining
    // 536.
    Bytes resource(600, 0x2A);
    const Bytes embedded = embeddedMap(number, entries);
    std::copy(embedded.begin(), embedded.end(), resource.begin() + 64);
    writeFile(directory + "/RESOURCE.000", resource);
    writeFile(directory + "/RESOURCE.MAP", resourceIndex({64}));
}

}  // namespace

void writeMillionEntrySet(const std::string& directory) {
    constexpr std::size_t kResources = 10000, kMaps = 1250, kEntriesPerMap = 800;
    VolumeBuilder audio;
    std::vector<std::uint32_t> resources;
    for (std::size_t r = 0; r < kResources; ++r) {
        // Only five different signals are used, so many resources hold the same bytes at different
        // offsets.
        resources.push_back(audio.add(soundResource(0x01, encodeDpcm(eightBitSamples(testSignal(200, 7 + r % 5))))));
    }
    writeFile(directory + "/RESOURCE.AUD", audio.bytes());
    writeFile(directory + "/RESOURCE.000", Bytes(600, 0x2A));
    writeFile(directory + "/RESOURCE.MAP", resourceIndex({}));
    for (std::size_t m = 0; m < kMaps; ++m) {
        std::vector<std::uint32_t> offsets;
        // The maps run through the resources in order and start over at the end: map 12 begins at
        // resource 9600 and is back at resource 0 after 400 entries. Over 1250 * 800 entries each
        // resource is listed 100 times.
        for (std::size_t e = 0; e < kEntriesPerMap; ++e) offsets.push_back(resources[(m * kEntriesPerMap + e) % kResources]);
        const auto number = static_cast<std::uint16_t>(100 + m);
        writeFile(directory + "/" + std::to_string(number) + ".MAP", numberedMap(number, offsets));
    }
}

// Each of the three long resources is listed by two different maps, one of those maps being
// embedded.
void writeLargeSet(const std::string& directory) {
    VolumeBuilder audio;
    const AdpcmFormat wide{22050, 1024};
    const std::uint32_t long1 = audio.add(waveFile(adpcmFmtData(wide), encodeAdpcm(testSignal(300000, 11), wide)));
    const AdpcmFormat narrow{11025, 256};
    const std::uint32_t long2 = audio.add(waveFile(adpcmFmtData(narrow), encodeAdpcm(testSignal(150000, 12), narrow)));
    const std::uint32_t speech = audio.add(soundResource(0x01, encodeDpcm(eightBitSamples(testSignal(200000, 13)))));
    writeFile(directory + "/RESOURCE.AUD", audio.bytes());
    writeFile(directory + "/1.MAP", numberedMap(1, {long1, speech}));
    writeFile(directory + "/2.MAP", numberedMap(2, {long2, long1}));
    writeOneEmbeddedMap(directory, 7, {speech, long2});
}

void writeSpanningSet(const std::string& directory) {
    VolumeBuilder audio;
    const AdpcmFormat wide{22050, 1024};
    const Bytes wave = waveFile(adpcmFmtData(wide), encodeAdpcm(testSignal(300000, 11), wide));
    std::vector<std::uint32_t> offsets;
    // Forty copies of 600 KB each once decoded: 24 MB of new volume.
    for (int i = 0; i < 40; ++i) offsets.push_back(audio.add(wave));
    writeFile(directory + "/RESOURCE.AUD", audio.bytes());
    writeFile(directory + "/1.MAP", numberedMap(1, std::vector<std::uint32_t>(offsets.begin(), offsets.end() - 1)));
    writeOneEmbeddedMap(directory, 7, {offsets.back()});
}

// Returns where the resource begins, which is the size before it is added, so the first one is at
// 0. Nothing is aligned, and the volume must stay small enough for a 32-bit offset.
std::uint32_t VolumeBuilder::add(const Bytes& resource) {
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    append(bytes_, resource);
    return offset;
}

void VolumeBuilder::pad(std::size_t n, std::uint8_t value) { bytes_.insert(bytes_.end(), n, value); }

}  // namespace velmoran::fixtures
