#include "audio/convert_resource.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/dpcm.h"
#include "audio/volume_io.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"

namespace velmoran {

bool isSoundHeader(const std::uint8_t* header) {
    return header[0] == kSoundResourceType && header[2] == 'Q' && header[3] == 'O' && header[4] == 'X' &&
           header[5] == 0;
}

void convertResource(RunState& state) {
    const std::size_t got = readAudioVolume(state, state.inputBuffer.data(), kSoundHeaderSize);
    // Too few bytes to tell the kind: nothing of an earlier resource may stand in for them.
    if (got < kSoundHeaderSize) throw Failure(ExitCode::InvalidAudio);
    if (isSoundHeader(state.inputBuffer.data())) {
        convertSoundResource(state);
    } else {
        state.fs.seek(state.volumes.audio, -static_cast<std::int64_t>(kSoundHeaderSize), SeekOrigin::Current);
        convertWaveResource(state);
    }
}

namespace {

// Decodes one piece straight into the byte output buffer, written out each time it fills.
std::uint8_t emitDecodedPiece(RunState& state, const std::uint8_t* codes, std::size_t n, std::uint8_t accumulator) {
    while (n > 0) {
        // Each code byte gives two samples and the buffer fills in pairs, so room is whole.
        const std::size_t taken = std::min(n, (kOutputBufferSize - state.pendingBytes) / 2);
        accumulator = decodeDpcm(codes, taken, state.outputBuffer.data() + state.pendingBytes, accumulator);
        state.pendingBytes += static_cast<std::uint32_t>(2 * taken);
        state.resourceSize += static_cast<std::uint32_t>(2 * taken);
        codes += taken;
        n -= taken;
        if (state.pendingBytes == kOutputBufferSize) flushOutputBuffer(state);
    }
    return accumulator;
}

}  // namespace

void convertSoundResource(RunState& state) {
    std::array<std::uint8_t, kSoundHeaderSize> header{};
    std::memcpy(header.data(), state.inputBuffer.data(), kSoundHeaderSize);
    const bool decode = (header[kSoundFlagsOffset] & kDpcmFlag) != 0;
    if (decode) header[kSoundFlagsOffset] &= static_cast<std::uint8_t>(~kDpcmFlag);

    const std::uint64_t start = state.outputPosition;
    appendToTemporaryVolume(state, header.data(), header.size());

    state.resourceSize = 0;
    std::uint8_t accumulator = kDpcmStart;
    std::uint32_t remaining = readLe32(header.data() + kSoundSizeOffset);
    while (remaining != 0) {
        const std::size_t piece = std::min<std::uint32_t>(remaining, kInputBufferSize);
        remaining -= static_cast<std::uint32_t>(piece);
        const std::size_t got = readAudioVolume(state, state.inputBuffer.data(), piece);
        if (decode) {
            accumulator = emitDecodedPiece(state, state.inputBuffer.data(), got, accumulator);
        } else {
            emitBytes(state, state.inputBuffer.data(), got);
        }
        // The volume ended: further reads would deliver nothing.
        if (got < piece) break;
        checkStopSignal(state);
    }
    flushOutputBuffer(state);

    // The pad is the remainder itself, not the distance to the next multiple.
    const std::size_t pad = static_cast<std::size_t>(state.outputPosition % kPadModulus);
    appendToTemporaryVolume(state, state.silenceFiller.data(), pad);

    writeLe32(header.data() + kSoundSizeOffset, static_cast<std::uint32_t>(state.resourceSize + pad));
    rewriteInTemporaryVolume(state, start, header.data(), header.size());
}

}  // namespace velmoran
