#include "audio/wave_conversion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>

#include "audio/adpcm_decoder.h"
#include "audio/convert_resource.h"
#include "audio/resource_walk.h"
#include "audio/sound_header.h"
#include "common/bytes.h"

namespace velmoran {

namespace {

bool hasId(const std::uint8_t* head, const char (&id)[5]) { return std::memcmp(head, id, 4) == 0; }

// Reads a "fmt " chunk of chunkSize bytes, taking only the chunk's own bytes; returns how
// many bytes of the chunk were read.
std::uint64_t readFmtChunk(ReadAhead& reader, FmtChunk& fmt, std::uint32_t chunkSize) {
    const std::size_t fieldsWanted = std::min<std::size_t>(chunkSize, kFmtFieldsSize);
    std::uint64_t consumed = readAudioVolume(reader, fmt.fields.data(), fieldsWanted);
    if (consumed < kFmtFieldsSize || chunkSize < kExtensionSizeOffset + 2) return consumed;

    std::uint8_t sizeBytes[2] = {};
    const std::size_t sizeGot = readAudioVolume(reader, sizeBytes, 2);
    consumed += sizeGot;
    if (sizeGot < 2) return consumed;
    const std::size_t extensionWanted =
        std::min<std::size_t>({readLe16(sizeBytes), chunkSize - (kExtensionSizeOffset + 2), kFmtExtensionSize});
    const std::size_t extensionGot = readAudioVolume(reader, fmt.extension.data(), extensionWanted);
    fmt.extensionFilled = std::max(fmt.extensionFilled, extensionGot);
    return consumed + extensionGot;
}

// What a writing thread needs to decode one piece of a WAVE resource's data.
struct WavePiece {
    AdpcmDecoder decoder;
    std::uint16_t blockAlign = 0;
    bool eightBit = false;
};
static_assert(std::is_trivially_copyable_v<WavePiece> && sizeof(WavePiece) <= WriteBehind::kMaxParameters);

// 16-bit samples of one or more blocks on their way to 8 bits.
constexpr std::size_t kEightBitScratchSize = 32 * 1024;

// Reduced to 8 bits a few blocks at a time through a scratch buffer: the 16-bit samples need
// twice the room reserved for the 8-bit ones (a block of n bytes yields fewer than 4n bytes).
void fillEightBitPiece(const WavePiece& piece, const std::uint8_t* blocks, std::size_t n, std::uint8_t* output) {
    std::array<std::uint8_t, kEightBitScratchSize> scratch;
    const std::size_t groupSize =
        std::max<std::size_t>(1, kEightBitScratchSize / (4 * std::size_t{piece.blockAlign})) * piece.blockAlign;
    for (std::size_t at = 0; at < n; at += groupSize) {
        const std::size_t total =
            decodeWaveBlocks(piece.decoder, blocks + at, std::min(groupSize, n - at), piece.blockAlign, scratch.data());
        reduceToEightBit(scratch.data(), total / 2);
        std::memcpy(output, scratch.data(), total / 2);
        output += total / 2;
    }
}

// The pieces of a buffer are decoded together: a resource's last blocks share the lanes with
// the next resource's first.
void fillWavePieces(const WriteBehind::DeferredPiece* pieces, std::size_t count) {
    AdpcmBatch batch;
    for (const WriteBehind::DeferredPiece& deferred : std::span(pieces, count)) {
        WavePiece piece;
        std::memcpy(&piece, deferred.parameters, sizeof piece);
        if (piece.eightBit) {
            fillEightBitPiece(piece, deferred.input, deferred.inputLength, deferred.output);
        } else {
            batch.add(piece.decoder, deferred.input, deferred.inputLength, piece.blockAlign, deferred.output);
        }
    }
    batch.flush();
}

}  // namespace

std::uint32_t walkRiff(ReadAhead& reader, FmtChunk& fmt) {
    std::uint8_t head[kChunkHeadSize];
    while (readAudioVolume(reader, head, kChunkHeadSize) == kChunkHeadSize) {
        const std::uint32_t chunkSize = readLe32(head + 4);
        const std::uint64_t pad = chunkSize & 1u;
        if (hasId(head, "RIFF")) continue;
        if (hasId(head, "WAVE")) {
            // The form type and the first 4 bytes of the next chunk's head were read.
            reader.seek(-4, SeekOrigin::Current);
            continue;
        }
        if (hasId(head, "data")) return chunkSize;
        std::uint64_t consumed = 0;
        if (hasId(head, "fmt ")) {
            consumed = readFmtChunk(reader, fmt, chunkSize);
            if (consumed == 0) continue;
        }
        reader.seek(static_cast<std::int64_t>(chunkSize + pad - consumed), SeekOrigin::Current);
    }
    return 0;
}

void reduceToEightBit(std::uint8_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(readLe16(samples + 2 * i));
        samples[i] = static_cast<std::uint8_t>(kZeroLevel + sample / 256);
    }
}

std::size_t decodeWaveBlocks(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n,
                             std::uint16_t blockAlign, std::uint8_t* samples) {
    AdpcmBatch batch;
    const std::size_t total = batch.add(decoder, blocks, n, blockAlign, samples);
    batch.flush();
    return total;
}

// Every piece holds at least one whole block of the largest kind.
static_assert(kPieceSize >= kMaxBlockAlign);

bool isConvertibleWave(std::uint32_t dataSize, std::uint16_t blockAlign) {
    return dataSize != 0 && blockAlign >= kMinBlockAlign && blockAlign <= kMaxBlockAlign;
}

std::uint32_t dataBytesToRead(std::uint32_t dataSize) { return dataSize >= 0x80000000u ? 0 : dataSize; }

std::size_t decodedWaveBytes(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n,
                             std::uint16_t blockAlign) {
    const std::size_t rest = n % blockAlign;
    return decoder.decodedBytes(blocks, n / blockAlign, blockAlign) +
           decoder.decodedBytes(blocks + (n - rest), rest > 0 ? 1 : 0, static_cast<std::uint16_t>(rest));
}

void convertWaveResource(Conversion& conversion) {
    ReadAhead& reader = conversion.audioReader;
    const std::uint64_t offset = reader.position();
    const WaveData data = findWaveData(reader, conversion.fmt);
    if (!data.convertible()) refuseUnknownResource(offset);

    WavePiece piece;
    piece.decoder.setAdpcmParameters(conversion.fmt.extension.data(), conversion.fmt.extensionFilled);
    piece.blockAlign = data.blockAlign;
    piece.eightBit = conversion.eightBitOutput;
    const auto samplesOf = [&](const std::uint8_t* blocks, std::size_t n) {
        return waveOutputBytes(decodedWaveBytes(piece.decoder, blocks, n, data.blockAlign), conversion.eightBitOutput);
    };
    // The samples' size is known from the blocks' predictors: it is found first, so that the
    // header is written once, with it. A resource that fits the reader is read once.
    const std::uint64_t dataStart = reader.position();
    std::uint64_t size = 0;
    walkWavePieces(reader, data, [&](const std::uint8_t* blocks, std::size_t got) {
        size += samplesOf(blocks, got);
        conversion.stop.check();
    });
    reader.seek(static_cast<std::int64_t>(dataStart), SeekOrigin::Start);

    std::uint8_t header[kWaveHeaderSize] = {kSoundResourceType, kWaveHeaderMark, 'Q', 'O', 'X', 0};
    // The header's rate field is 16 bits wide: a higher rate loses its upper bits.
    writeLe16(header + kSoundRateOffset, static_cast<std::uint16_t>(data.sampleRate));
    header[kSoundFlagsOffset] = conversion.eightBitOutput ? kFlags8Bit : kFlags16Bit;
    checkNewVolumeRoom(conversion.outputPosition(), convertedSize(ConvertedFrom::WaveFile, size, conversion.outputPosition()));
    writeLe32(header + kSoundSizeOffset, static_cast<std::uint32_t>(size));
    conversion.append(header, kWaveHeaderSize);

    std::uint64_t made = 0;
    walkWavePieces(reader, data, [&](const std::uint8_t* blocks, std::size_t got) {
        // The decoding itself is left to the threads that write the new volume.
        const std::size_t pieceTotal = samplesOf(blocks, got);
        made += pieceTotal;
        if (made > size) audioVolumeChanged();
        conversion.appendDeferred(pieceTotal, fillWavePieces, &piece, sizeof piece, blocks, got);
        conversion.betweenPieces();
    });
    if (made != size) audioVolumeChanged();
}

}  // namespace velmoran
