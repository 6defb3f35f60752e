#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "audio/conversion.h"
#include "audio/sound_header.h"
#include "buffers/read_ahead.h"
#include "common/failure.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"

namespace velmoran {

// A read of the disk that failed is told as such, not as audio the converter does not know.
[[noreturn]] inline void audioVolumeReadFailed(const ReadAhead& reader) {
    throw Failure(ExitCode::InvalidAudio).because("the disk could not be read (" + reader.failureReason() + ")");
}

// Reads up to n bytes of the audio volume; fewer only where the volume ends.
inline std::size_t readAudioVolume(ReadAhead& reader, std::uint8_t* buffer, std::size_t n) {
    const std::optional<std::size_t> got = reader.read(buffer, n);
    if (!got) audioVolumeReadFailed(reader);
    return *got;
}

// The next n bytes of the audio volume (at most a piece) in place, valid until the next
// read; fewer only where the volume ends.
inline std::size_t viewAudioVolume(ReadAhead& reader, std::size_t n, const std::uint8_t*& bytes) {
    const std::optional<std::size_t> got = reader.view(n, bytes);
    if (!got) audioVolumeReadFailed(reader);
    return *got;
}

// How a resource's samples are read from the audio volume, one piece at a time: the walk
// the conversion, the listing and the extraction share, so that they read the same bytes
// with the same state carried from one resource to the next.

// The data chunk a WAVE resource's RIFF chunks lead to, read with the fmt fields in force
// for it (its own "fmt " chunk, or the last one read before it).
struct WaveData {
    std::uint32_t dataSize = 0;  // 0: no data chunk before the volume ends
    std::uint16_t blockAlign = 0;
    std::uint32_t sampleRate = 0;
    bool convertible() const { return isConvertibleWave(dataSize, blockAlign); }
};

// Walks the RIFF chunks from the audio volume's position to the data chunk, updating fmt
// with every "fmt " chunk read; the volume is left at the data's first byte.
inline WaveData findWaveData(ReadAhead& reader, FmtChunk& fmt) {
    WaveData data;
    data.dataSize = walkRiff(reader, fmt);
    data.blockAlign = readLe16(fmt.fields.data() + kBlockAlignOffset);
    data.sampleRate = readLe32(fmt.fields.data() + kSampleRateOffset);
    return data;
}

// Hands a convertible WAVE resource's data to onPiece(blocks, n) in pieces of whole blocks,
// each at most a piece, the last one shorter where the data or the volume ends.
template <typename OnPiece>
void walkWavePieces(ReadAhead& reader, const WaveData& data, OnPiece&& onPiece) {
    const std::size_t pieceSize = (kPieceSize / data.blockAlign) * data.blockAlign;
    std::uint32_t remaining = dataBytesToRead(data.dataSize);
    while (remaining > 0) {
        const std::size_t wanted = std::min<std::size_t>(pieceSize, remaining);
        const std::uint8_t* blocks = nullptr;
        const std::size_t got = viewAudioVolume(reader, wanted, blocks);
        remaining -= static_cast<std::uint32_t>(got);
        onPiece(blocks, got);
        // The volume ended before the declared size: what was read is kept.
        if (got < wanted) break;
    }
}

// Hands the stored bytes of a sound resource (size of them, from the audio volume's
// position) to onPiece(bytes, n), a piece at a time, fewer where the volume ends.
template <typename OnPiece>
void walkSoundPieces(ReadAhead& reader, std::uint32_t size, OnPiece&& onPiece) {
    std::uint32_t remaining = size;
    while (remaining != 0) {
        const std::size_t piece = std::min<std::uint32_t>(remaining, kPieceSize);
        remaining -= static_cast<std::uint32_t>(piece);
        const std::uint8_t* bytes = nullptr;
        const std::size_t got = viewAudioVolume(reader, piece, bytes);
        onPiece(bytes, got);
        if (got < piece) break;
    }
}

}  // namespace velmoran
