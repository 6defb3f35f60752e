#include "inspect/extract.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "audio/adpcm_decoder.h"
#include "audio/conversion.h"
#include "audio/dpcm.h"
#include "audio/sound_header.h"
#include "audio/volume_io.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"
#include "common/resource_set.h"
#include "inspect/audio_volume_reading.h"
#include "inspect/inspect.h"

namespace velmoran {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Samples {
    Bytes bytes;
    unsigned bitsPerSample = 8;
    std::uint32_t rate = 0;
};

Bytes readExactly(ReadAhead& reader, std::size_t n) {
    Bytes bytes(n);
    bytes.resize(readAudioVolume(reader, bytes.data(), n));
    return bytes;
}

// A sound resource's samples as it holds them: DPCM decoded, without the pad a conversion
// would add (a converted one holds its pad already).
Samples soundSamples(AudioVolumeReading& audio, std::uint32_t offset) {
    audio.reader.seek(offset, SeekOrigin::Start);
    Bytes header = readExactly(audio.reader, kSoundHeaderSize);
    // The form built for a WAVE file: its samples begin one byte later.
    const bool waveForm = header[kSoundMarkOffset] == kWaveHeaderMark;
    if (waveForm) readExactly(audio.reader, kWaveHeaderSize - kSoundHeaderSize);
    Samples samples;
    samples.rate = readLe16(header.data() + kSoundRateOffset);
    // A size field past the volume's end holds what is there, as the conversion reads it.
    const std::uint64_t start = offset + (waveForm ? kWaveHeaderSize : kSoundHeaderSize);
    const std::uint64_t present = audio.size > start ? audio.size - start : 0;
    const Bytes stored = readExactly(
        audio.reader, static_cast<std::size_t>(std::min<std::uint64_t>(readLe32(header.data() + kSoundSizeOffset), present)));
    if ((header[kSoundFlagsOffset] & kDpcmFlag) != 0) {
        samples.bytes.resize(2 * stored.size());
        decodeDpcm(stored.data(), stored.size(), samples.bytes.data(), kDpcmStart);
    } else {
        samples.bytes = stored;
        if (waveForm && header[kSoundFlagsOffset] == kFlags16Bit) samples.bitsPerSample = 16;
    }
    if (samples.bitsPerSample == 16 && samples.bytes.size() % 2 != 0) samples.bytes.pop_back();
    return samples;
}

// A WAVE resource decoded as the conversion decodes it.
Samples waveSamples(AudioVolumeReading& audio, std::uint32_t offset, bool eightBit) {
    audio.reader.seek(offset, SeekOrigin::Start);
    const std::uint32_t dataSize = walkRiff(audio.reader, audio.fmt);
    const std::uint16_t blockAlign = readLe16(audio.fmt.fields.data() + kBlockAlignOffset);
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(audio.fmt.extension.data(), audio.fmt.extensionFilled);
    Samples samples;
    samples.rate = readLe32(audio.fmt.fields.data() + kSampleRateOffset);
    samples.bitsPerSample = eightBit ? 8 : 16;
    const std::size_t pieceSize = (kPieceSize / blockAlign) * blockAlign;
    for (std::uint32_t remaining = dataBytesToRead(dataSize); remaining > 0;) {
        const std::size_t wanted = std::min<std::size_t>(pieceSize, remaining);
        const std::uint8_t* blocks = nullptr;
        const std::size_t got = viewAudioVolume(audio.reader, wanted, blocks);
        remaining -= static_cast<std::uint32_t>(got);
        const std::size_t at = samples.bytes.size();
        // Room for what any block could yield; the decoder says what it stored.
        samples.bytes.resize(at + 4 * got);
        const std::size_t stored = decodeWaveBlocks(decoder, blocks, got, blockAlign, samples.bytes.data() + at);
        samples.bytes.resize(at + stored);
        if (got < wanted) break;
    }
    if (eightBit) {
        reduceToEightBit(samples.bytes.data(), samples.bytes.size() / 2);
        samples.bytes.resize(samples.bytes.size() / 2);
    }
    return samples;
}

// A standard mono PCM WAVE file of the samples: the 44-byte header of a "fmt " chunk of
// 16 bytes and a "data" chunk, then the samples, with a pad byte after an odd count.
Bytes waveFileOf(const Samples& samples) {
    constexpr std::size_t kHeaderSize = 44;
    const auto blockAlign = static_cast<std::uint16_t>(samples.bitsPerSample / 8);
    const auto dataSize = static_cast<std::uint32_t>(samples.bytes.size());
    std::array<std::uint8_t, kHeaderSize> header{};
    std::memcpy(header.data(), "RIFF", 4);
    writeLe32(header.data() + 4, static_cast<std::uint32_t>(kHeaderSize - 8) + dataSize + (dataSize % 2));
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    writeLe32(header.data() + 16, 16);
    writeLe16(header.data() + 20, 1);  // PCM
    writeLe16(header.data() + 22, 1);  // mono
    writeLe32(header.data() + 24, samples.rate);
    writeLe32(header.data() + 28, samples.rate * blockAlign);
    writeLe16(header.data() + 32, blockAlign);
    writeLe16(header.data() + 34, static_cast<std::uint16_t>(samples.bitsPerSample));
    std::memcpy(header.data() + 36, "data", 4);
    writeLe32(header.data() + 40, dataSize);
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), samples.bytes.begin(), samples.bytes.end());
    if (dataSize % 2 != 0) file.push_back(0);
    return file;
}

std::string fileNameOf(const MapReport& map, std::size_t entry) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04u-entry%03zu.wav", map.embedded ? "embedded" : "map",
                  static_cast<unsigned>(map.number), entry);
    return name;
}

}  // namespace

int extractResources(FileSystem& fs, const std::string& resdir, const std::string& auddir,
                     const ExtractOptions& options, std::ostream& out, std::ostream& err) {
    const Inspection inspection = inspectResourceSet(fs, resdir, auddir);
    std::string directory = options.directory;
    if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) directory += '/';
    const std::optional<FileId> target = fs.makeDirectories(directory) ? fs.identityAt(directory) : std::nullopt;
    if (!target) {
        err << "Can not create the directory " << options.directory << ".\n";
        return 1;
    }
    const ResourceSetDirectories directories{resdir, auddir};
    for (const std::string& source : {directories.resdir, directories.audioDirectory()}) {
        if (fs.identityAt(source) == target) {
            err << "The directory " << options.directory << " holds the resource set: choose another.\n";
            return 1;
        }
    }
    const File audioVolume = fs.openReadOnly(inspection.audioVolume);
    const std::optional<std::uint64_t> audioSize = audioVolume.size();
    if (!audioSize) {
        err << formatMessage(ExitCode::CannotOpenAudioVolume);
        return 1;
    }
    AudioVolumeReading audio;
    audio.size = *audioSize;
    audio.reader.attach(audioVolume);
    std::map<std::uint32_t, std::string> written;  // by offset in the audio volume
    int status = 0;
    for (const MapReport& map : inspection.maps) {
        for (std::size_t i = 0; i < map.entries.size() && status == 0; ++i) {
            const ResourceReport& entry = map.entries[i];
            const std::string name = fileNameOf(map, i);
            if (entry.kind == ResourceKind::Invalid) continue;
            if (const auto earlier = written.find(entry.offset); earlier != written.end()) {
                out << name << ": the same resource as " << earlier->second << '\n';
                continue;
            }
            try {
                Samples samples = entry.kind == ResourceKind::Wave ? waveSamples(audio, entry.offset, options.eightBit)
                                                                   : soundSamples(audio, entry.offset);
                if (samples.rate == 0) samples.rate = options.rate != 0 ? options.rate : kDefaultRate;
                const Bytes bytes = waveFileOf(samples);
                const std::string path = makePath(directory, name);
                const File file = fs.createExclusive(path);
                if (!file.write(bytes.data(), bytes.size())) {
                    if (!file.isOpen() && fs.lookUp(path).presence == Presence::Found) {
                        err << directory << name << " exists already: no file is replaced.\n";
                    } else {
                        err << "Can not write " << directory << name << ".\n";
                    }
                    status = 1;
                    break;
                }
                written[entry.offset] = name;
                out << name << '\n';
            } catch (const Failure& failure) {
                err << name << ": " << failure.what();
                status = 1;
            }
        }
    }
    return status;
}

}  // namespace velmoran
