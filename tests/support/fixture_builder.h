#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::fixtures {

using Bytes = std::vector<std::uint8_t>;

// A directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The directory as a converter argument: a host path ending in a separator.
    std::string argument() const { return path_ + "/"; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A small, fast, repeatable source of test input (xorshift): a seed gives one sequence on
// every host.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(next());
        return out;
    }
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);
// Every regular file of a directory by name, with its content.
std::map<std::string, Bytes> snapshot(const std::string& directory);

void appendLe16(Bytes& out, std::uint16_t value);
void appendLe32(Bytes& out, std::uint32_t value);
void append(Bytes& out, const Bytes& more);
void appendText(Bytes& out, const std::string& text);
std::uint32_t le32At(const Bytes& bytes, std::size_t offset);
std::uint16_t le16At(const Bytes& bytes, std::size_t offset);

// A sound resource: the 13-byte header (type 0x8D, magic "QOX\0", flags, size) and its
// sample bytes; byte 1 and bytes 6..7 take the given values.
Bytes soundResource(std::uint8_t flags, const Bytes& samples, std::uint8_t byte1 = 0x0A, std::uint16_t bytes6to7 = 22050);
// A sound header whose size field says size, followed by no samples.
Bytes soundHeader(std::uint8_t flags, std::uint32_t size);

// Map entries and maps, each entry laid out as the converter lays out its map's number; the
// bytes around each offset are filled from the entry's index so that they can be checked to
// be carried unchanged.
Bytes mapEntries(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets);
Bytes terminatingEntry(std::uint16_t mapNumber);
// A numbered map file: 0x90, N, N header bytes, the entries, the terminating entry, trailing bytes.
Bytes numberedMap(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets, const Bytes& headerBytes = {0x11, 0x22},
                  const Bytes& trailing = {});
// An embedded map: the 9-byte header (0x90, number, 2 bytes, L, 2 bytes) and its map data.
Bytes embeddedMap(std::uint16_t mapNumber, const std::vector<std::uint32_t>& offsets, const Bytes& trailing = {});
// A resource index whose directory lists one map section per offset (offsets must be even),
// after a section of another type.
Bytes resourceIndex(const std::vector<std::uint32_t>& offsets);

// Microsoft ADPCM.
struct AdpcmFormat {
    std::uint32_t sampleRate = 22050;
    std::uint16_t blockAlign = 256;
    std::uint16_t samplesPerBlock() const { return static_cast<std::uint16_t>(2 + 2 * (blockAlign - 7)); }
};
// The standard seven coefficient pairs.
extern const std::int16_t kStandardCoefficients[7][2];
// Encodes mono 16-bit samples block by block, choosing for each block the pair that fits best.
Bytes encodeAdpcm(const std::vector<std::int16_t>& pcm, const AdpcmFormat& format);
// The "fmt " chunk data of the format: 16 fields, extension size 32, the extension.
Bytes adpcmFmtData(const AdpcmFormat& format);
// A RIFF WAVE file: "fmt " (when fmtData is not empty), "fact", then "data".
Bytes waveFile(const Bytes& fmtData, const Bytes& data);
// A RIFF WAVE file of the chunks given, in order.
Bytes riffWave(const Bytes& chunks);
Bytes chunk(const std::string& id, const Bytes& data);
// A test signal: a few mixed tones with a slow swell, so every code and predictor is used.
std::vector<std::int16_t> testSignal(std::size_t count, std::uint32_t seed);

// Encodes unsigned 8-bit samples as DPCM codes, two per byte, choosing each code greedily.
Bytes encodeDpcm(const Bytes& samples);
// Unsigned 8-bit samples of a signal.
Bytes eightBitSamples(const std::vector<std::int16_t>& samples);

// Writes a small resource set into directory: DPCM and plain sound resources and
// Microsoft ADPCM WAVE files in RESOURCE.AUD, numbered map files of both layouts, and a
// resource index with embedded maps in RESOURCE.000 (one of them passed over, since a
// numbered map file has its number).
void writeSampleSet(const std::string& directory);
// The sample set with two embedded maps in one 512-byte sector of RESOURCE.000.
void writeSetWithMapsInOneSector(const std::string& directory);
// The sample set's audio volume and numbered map files, and 30 more numbered map files: a
// journal of several sectors; RESOURCE.000 holds no map.
void writeSetWithManyMaps(const std::string& directory);

// Writes a resource set whose new volume spans several write buffers, with ADPCM pieces
// for the writing threads to decode, into directory: two numbered map files and one embedded map.
void writeLargeSet(const std::string& directory);

// Writes a set of a million map entries into directory: 1,250 numbered map files of 800
// entries each, every entry its own copy of one of 10,000 short DPCM sound resources.
void writeMillionEntrySet(const std::string& directory);

// Writes a resource set whose new volume is larger than the spans the writer syncs on the
// way (24 MB), into directory: one numbered map file and one embedded map.
void writeSpanningSet(const std::string& directory);

// Little-endian 16-bit samples as bytes.
Bytes pcmBytes(const std::vector<std::int16_t>& samples);

// The digest journals of the release before hold, by its definition: the sum of a volume's
// 8-byte little-endian words, the k-th times 0x9E3779B97F4A7C15 to the power k, modulo 2^64.
std::uint64_t weightedWordsByDefinition(const Bytes& volume);

// Builds an audio volume from resources laid one after another.
class VolumeBuilder {
public:
    // Returns the offset at which the resource begins.
    std::uint32_t add(const Bytes& resource);
    void pad(std::size_t n, std::uint8_t value = 0);
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace velmoran::fixtures
