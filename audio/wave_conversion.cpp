#include "audio/wave_conversion.h"

#include <algorithm>
#include <cstring>

#include "audio/adpcm_decoder.h"
#include "audio/convert_resource.h"
#include "audio/volume_io.h"
#include "common/bytes.h"

namespace velmoran {

namespace {

bool hasId(const std::uint8_t* head, const char (&id)[5]) { return std::memcmp(head, id, 4) == 0; }

// Reads a "fmt " chunk of chunkSize bytes, taking only the chunk's own bytes; returns how
// many bytes of the chunk were read.
std::uint64_t readFmtChunk(RunState& state, std::uint32_t chunkSize) {
    const std::size_t fieldsWanted = std::min<std::size_t>(chunkSize, kFmtFieldsSize);
    std::uint64_t consumed = readAudioVolume(state, state.fmtFields.data(), fieldsWanted);
    if (consumed < kFmtFieldsSize || chunkSize < kExtensionSizeOffset + 2) return consumed;

    std::uint8_t sizeBytes[2] = {};
    const std::size_t sizeGot = readAudioVolume(state, sizeBytes, 2);
    consumed += sizeGot;
    if (sizeGot < 2) return consumed;
    const std::size_t extensionWanted =
        std::min<std::size_t>({readLe16(sizeBytes), chunkSize - (kExtensionSizeOffset + 2), kFmtExtensionSize});
    const std::size_t extensionGot = readAudioVolume(state, state.fmtExtension.data(), extensionWanted);
    state.fmtExtensionFilled = std::max(state.fmtExtensionFilled, extensionGot);
    return consumed + extensionGot;
}

}  // namespace

std::uint32_t walkRiff(RunState& state) {
    std::uint8_t head[kChunkHeadSize];
    while (readAudioVolume(state, head, kChunkHeadSize) == kChunkHeadSize) {
        const std::uint32_t chunkSize = readLe32(head + 4);
        const std::uint64_t pad = chunkSize & 1u;
        if (hasId(head, "RIFF")) continue;
        if (hasId(head, "WAVE")) {
            // The form type and the first 4 bytes of the next chunk's head were read.
            state.fs.seek(state.volumes.audio, -4, SeekOrigin::Current);
            continue;
        }
        if (hasId(head, "data")) return chunkSize;
        std::uint64_t consumed = 0;
        if (hasId(head, "fmt ")) {
            consumed = readFmtChunk(state, chunkSize);
            if (consumed == 0) continue;
        }
        state.fs.seek(state.volumes.audio, static_cast<std::int64_t>(chunkSize + pad - consumed), SeekOrigin::Current);
    }
    return 0;
}

void reduceToEightBit(std::uint8_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
        samples[i] = static_cast<std::uint8_t>(128 + sample / 256);
    }
}

void convertWaveResource(RunState& state) {
    const std::uint32_t dataSize = walkRiff(state);
    const std::uint16_t blockAlign = readLe16(state.fmtFields.data() + kBlockAlignOffset);
    // No data, or blocks that could not hold their header or fit the input buffer.
    if (dataSize == 0 || blockAlign < kMinBlockAlign || blockAlign > kMaxBlockAlign) {
        throw Failure(ExitCode::InvalidAudio);
    }

    const std::uint64_t start = state.outputPosition;
    std::uint8_t header[kWaveHeaderSize] = {kSoundResourceType, 0x0C, 'Q', 'O', 'X', 0};
    // The header's rate field is 16 bits wide: a higher rate loses its upper bits.
    writeLe16(header + 6, static_cast<std::uint16_t>(readLe32(state.fmtFields.data() + kSampleRateOffset)));
    header[8] = state.eightBitOutput ? kFlags8Bit : kFlags16Bit;
    appendToTemporaryVolume(state, header, kWaveHeaderSize);

    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(state.fmtExtension.data(), state.fmtExtensionFilled);
    state.resourceSize = 0;

    const std::size_t pieceSize = (kInputBufferSize / blockAlign) * blockAlign;
    // A size with its top bit set counts as negative: nothing is read.
    auto remaining = static_cast<std::int32_t>(dataSize);
    while (remaining > 0) {
        const std::size_t wanted = std::min<std::size_t>(pieceSize, static_cast<std::size_t>(remaining));
        const std::size_t got = readAudioVolume(state, state.inputBuffer.data(), wanted);
        remaining -= static_cast<std::int32_t>(got);

        // Whole blocks, then a shorter last one where the data ends inside a block.
        std::size_t pieceTotal =
            decoder.decodeAdpcmBlocks(state.inputBuffer.data(), got / blockAlign, blockAlign, state.outputBuffer.data());
        if (const std::size_t rest = got % blockAlign; rest > 0) {
            decoder.setAdpcmBlock(state.inputBuffer.data() + (got - rest), state.outputBuffer.data() + pieceTotal);
            pieceTotal += decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(rest));
        }
        if (state.eightBitOutput) {
            reduceToEightBit(state.outputBuffer.data(), pieceTotal / 2);
            pieceTotal /= 2;
        }
        appendToTemporaryVolume(state, state.outputBuffer.data(), pieceTotal);
        state.resourceSize += static_cast<std::uint32_t>(pieceTotal);
        // The volume ended before the declared size: keep what was decoded.
        if (got < wanted) break;
        checkStopSignal(state);
    }

    std::uint8_t sizeField[4];
    writeLe32(sizeField, state.resourceSize);
    rewriteInTemporaryVolume(state, start + 9, sizeField, sizeof sizeField);
}

}  // namespace velmoran
