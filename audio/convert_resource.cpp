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
    std::uint8_t header[kSoundHeaderSize];
    const std::size_t got = readAudioVolume(state, header, kSoundHeaderSize);
    // Too few bytes to tell the kind: nothing of an earlier resource may stand in for them.
    if (got < kSoundHeaderSize) throw Failure(ExitCode::InvalidAudio);
    if (isSoundHeader(header)) {
        convertSoundResource(state, header);
    } else {
        seekAudioVolume(state, -static_cast<std::int64_t>(kSoundHeaderSize), SeekOrigin::Current);
        convertWaveResource(state);
    }
}

void convertSoundResource(RunState& state, const std::uint8_t* soundHeader) {
    std::array<std::uint8_t, kSoundHeaderSize> header{};
    std::memcpy(header.data(), soundHeader, kSoundHeaderSize);
    const bool decode = (header[kSoundFlagsOffset] & kDpcmFlag) != 0;
    if (decode) header[kSoundFlagsOffset] &= static_cast<std::uint8_t>(~kDpcmFlag);

    const std::uint64_t start = state.outputPosition;
    appendToTemporaryVolume(state, header.data(), header.size());

    state.resourceSize = 0;
    std::uint8_t accumulator = kDpcmStart;
    std::uint32_t remaining = readLe32(header.data() + kSoundSizeOffset);
    while (remaining != 0) {
        const std::size_t piece = std::min<std::uint32_t>(remaining, kPieceSize);
        remaining -= static_cast<std::uint32_t>(piece);
        const std::uint8_t* codes = nullptr;
        const std::size_t got = viewAudioVolume(state, piece, codes);
        if (decode) {
            // Each code byte gives two samples.
            accumulator = decodeDpcm(codes, got, reserveInTemporaryVolume(state, 2 * got), accumulator);
            commitToTemporaryVolume(state, 2 * got);
            state.resourceSize += static_cast<std::uint32_t>(2 * got);
        } else {
            emitBytes(state, codes, got);
        }
        // The volume ended: further reads would deliver nothing.
        if (got < piece) break;
        checkStopSignal(state);
    }

    // The pad is the remainder itself, not the distance to the next multiple.
    const std::size_t pad = static_cast<std::size_t>(state.outputPosition % kPadModulus);
    appendToTemporaryVolume(state, state.silenceFiller.data(), pad);

    writeLe32(header.data() + kSoundSizeOffset, static_cast<std::uint32_t>(state.resourceSize + pad));
    rewriteInTemporaryVolume(state, start, header.data(), header.size());
}

}  // namespace velmoran
