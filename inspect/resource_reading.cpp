/*
 * Reads one resource of the audio volume and reports what it is, how long it plays and how many
 * bytes of samples its conversion yields; given a sink, it hands over the samples too.
 * readResource checks the offset, reads the header and chooses the path: a sound header goes to
 * readSound, anything else to readWave. Both fill the same report and pass samples on piece by
 * piece. They share the reader's position and the fmt chunk in audio, so the seeks and the order
 * of the reads matter.
 */
#include "inspect/resource_reading.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "audio/adpcm_decoder.h"
#include "audio/convert_resource.h"
#include "audio/dpcm.h"
#include "audio/resource_walk.h"
#include "audio/sound_header.h"
#include "common/bytes.h"

namespace velmoran {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatAdpcm = 2;

// The format fields are read after findWaveData, because the search settles which fmt chunk is in
// force, perhaps one kept from an earlier resource. The kind is set only past both refusals, so a
// refused resource leaves with a problem and without the WAVE kind.
void readWave(AudioVolumeReading& audio, ResourceReport& report, SampleSink* sink, bool eightBit) {
    const WaveData data = findWaveData(audio.reader, audio.fmt);
    const std::uint8_t* fields = audio.fmt.fields.data();
    report.formatTag = readLe16(fields);
    report.channels = readLe16(fields + 2);
    report.rate = data.sampleRate;
    report.blockAlign = data.blockAlign;
    report.bytes = data.dataSize;
    if (data.dataSize == 0) {
        report.problem = "no data chunk";
        return;
    }
    if (!data.convertible()) {
        const std::string blockAlign = "block align " + std::to_string(data.blockAlign) + " outside " +
                                       std::to_string(kMinBlockAlign) + ".." + std::to_string(kMaxBlockAlign);
        // What the file is comes first: that is what a user can act on.
        if (report.formatTag == kFormatAdpcm) {
            report.problem = blockAlign;
        } else {
            // A refused file of format 1 with block align 2 reads "PCM, not Microsoft ADPCM (block
            // align 2 outside ...)"; other tags are given by number.
            report.problem = (report.formatTag == kFormatPcm ? std::string("PCM")
                                                             : "format " + std::to_string(report.formatTag)) +
                             ", not Microsoft ADPCM (" + blockAlign + ")";
        }
        return;
    }
    report.kind = ResourceKind::Wave;
    // One warning at most: a file with several channels that is not ADPCM either gets the channel
    // warning alone.
    if (report.channels > 1) {
        report.warning = "the converter decodes one channel: this " + std::to_string(report.channels) +
                         "-channel file becomes noise";
    } else if (report.formatTag != kFormatAdpcm) {
        report.warning = "format " + std::to_string(report.formatTag) +
                         " is not Microsoft ADPCM: the converter decodes it as such";
    }
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(audio.fmt.extension.data(), audio.fmt.extensionFilled);
    std::uint64_t sampleBytes = 0;
    // A piece of n bytes of blocks yields fewer than 4n bytes of 16-bit samples.
    if (sink && !sink->begin(ResourceKind::Wave, eightBit ? 8 : 16, data.sampleRate)) return;
    std::unique_ptr<std::uint8_t[]> decoded = sink ? std::make_unique<std::uint8_t[]>(4 * kPieceSize) : nullptr;
    walkWavePieces(audio.reader, data, [&](const std::uint8_t* blocks, std::size_t got) {
        if (!sink) {
            // Counted as the conversion counts them, from the blocks' predictors.
            sampleBytes += decodedWaveBytes(decoder, blocks, got, data.blockAlign);
            return;
        }
        std::size_t stored = decodeWaveBlocks(decoder, blocks, got, data.blockAlign, decoded.get());
        sampleBytes += stored;
        // The reduction works in place and halves the bytes handed over. sampleBytes has already
        // counted the 16-bit form, so the report is the same with or without eightBit.
        if (eightBit) {
            reduceToEightBit(decoded.get(), stored / 2);
            stored /= 2;
        }
        sink->take(decoded.get(), stored);
    });
    report.samples = sampleBytes / 2;
    report.convertedBytes = sampleBytes;
}

void readSound(AudioVolumeReading& audio, const std::uint8_t* header, std::size_t headerBytes, std::uint32_t offset,
               ResourceReport& report, SampleSink* sink) {
    const SoundSamplesLayout layout = soundSamplesLayout(header, headerBytes);
    report.kind = layout.dpcm ? ResourceKind::DpcmSound : ResourceKind::PlainSound;
    report.bytes = readLe32(header + kSoundSizeOffset);
    report.rate = readLe16(header + kSoundRateOffset);
    report.sixteenBit = layout.sixteenBit;
    // Added in 64 bits, so an offset close to 4 GB does not wrap round.
    const std::uint64_t first = std::uint64_t{offset} + layout.first;
    // The size field may claim more than the volume holds. With 1000 bytes claimed and 600 left,
    // present is 600: 1200 samples as DPCM, 300 as plain 16-bit, 600 as plain 8-bit. The inner min
    // keeps the unsigned subtraction at zero when the samples would start past the end.
    const std::uint64_t present = std::min<std::uint64_t>(report.bytes, audio.size - std::min(audio.size, first));
    report.samples = layout.dpcm ? 2 * present : (layout.sixteenBit ? present / 2 : present);
    // The conversion copies or decodes what follows the 13-byte header, whatever the form.
    report.convertedBytes = soundResourceLayout(header, offset, audio.size, 0).samples;
    if (!sink) return;

    if (!sink->begin(report.kind, layout.sixteenBit ? 16 : 8, report.rate)) return;
    audio.reader.seek(static_cast<std::int64_t>(first), SeekOrigin::Start);
    std::vector<std::uint8_t> decoded(layout.dpcm ? 2 * kPieceSize : 0);
    // Each DPCM piece goes on from the value the piece before it ended with, so the accumulator
    // lives outside the walk.
    std::uint8_t accumulator = kDpcmStart;
    // An odd last byte is half a 16-bit sample and is dropped, as present / 2 drops it from the
    // count. The result is at most the 32-bit size field, so the cast below loses nothing.
    std::uint64_t left = layout.sixteenBit ? present & ~std::uint64_t{1} : present;
    walkSoundPieces(audio.reader, static_cast<std::uint32_t>(left), [&](const std::uint8_t* bytes, std::size_t got) {
        if (layout.dpcm) {
            accumulator = decodeDpcm(bytes, got, decoded.data(), accumulator);
            sink->take(decoded.data(), 2 * got);
        } else {
            sink->take(bytes, got);
        }
    });
}

}  // namespace

ResourceReport readResource(AudioVolumeReading& audio, std::uint32_t offset, SampleSink* sink, bool eightBit) {
    ResourceReport report;
    report.offset = offset;
    if (offset >= audio.size) {
        report.problem = "offset past end of volume";
        return report;
    }
    audio.reader.seek(offset, SeekOrigin::Start);
    std::uint8_t header[kWaveHeaderSize];
    // The read asks for the longer WAVE header, but a short result is accepted near the end of the
    // volume as long as a sound header fits. readSound is told how many bytes came.
    const std::size_t got = readAudioVolume(audio.reader, header, sizeof header);
    if (got < kSoundHeaderSize) {
        report.problem = "fewer than 13 bytes at the offset";
        return report;
    }
    if (isSoundHeader(header)) {
        readSound(audio, header, got, offset, report, sink);
    } else {
        // The header read moved the position, and the search for the WAVE's chunks has to start at
        // the resource itself.
        audio.reader.seek(offset, SeekOrigin::Start);
        readWave(audio, report, sink, eightBit);
    }
    // A rate of zero would divide by zero, so the length is then left as it was.
    if (report.rate > 0) report.seconds = static_cast<double>(report.samples) / report.rate;
    return report;
}

}  // namespace velmoran
