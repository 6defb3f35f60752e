#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/adpcm_format.h"
#include "audio/conversion.h"

namespace velmoran {

inline constexpr std::size_t kChunkHeadSize = 8;
// Offsets in the fmt fields.
inline constexpr std::size_t kSampleRateOffset = 4;
inline constexpr std::size_t kBlockAlignOffset = 12;
inline constexpr std::size_t kExtensionSizeOffset = 16;  // cbSize follows the 16 fmt fields
inline constexpr std::uint16_t kMinBlockAlign = kBlockHeaderSize;  // a whole block header
// The largest block a converter of 8192-byte input pieces could take whole.
inline constexpr std::uint16_t kMaxBlockAlign = 8192;

// Walks RIFF chunks from the audio volume's position, keeping the fmt fields and extension
// of every "fmt " chunk read; returns the size of the first "data" chunk, with the volume
// at its first byte, or 0 when the volume ends first.
std::uint32_t walkRiff(ReadAhead& reader, FmtChunk& fmt);

class AdpcmDecoder;

// Whether WAVE data can be converted: a data chunk of non-zero size, and blocks that hold
// their header and fit the largest block.
bool isConvertibleWave(std::uint32_t dataSize, std::uint16_t blockAlign);
// The data bytes the conversion reads: a size with its top bit set counts as negative, so none.
std::uint32_t dataBytesToRead(std::uint32_t dataSize);
// The bytes of 16-bit samples that n bytes of blocks yield, whole blocks and a shorter last
// one, found from their predictors as the decoder would store them.
std::size_t decodedWaveBytes(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n,
                             std::uint16_t blockAlign);

// Decodes n bytes of blocks into 16-bit samples, whole blocks and a shorter last one;
// returns the bytes stored (decodedWaveBytes of the same blocks).
std::size_t decodeWaveBlocks(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n,
                             std::uint16_t blockAlign, std::uint8_t* samples);

// The WAVE branch of the conversion: Microsoft ADPCM data becomes a sound resource with a
// 14-byte header and 16-bit samples, or 8-bit ones when eightBitOutput is set.
void convertWaveResource(Conversion& conversion);

// The bytes a WAVE resource's 16-bit samples take in the new volume: half of them with -8.
template <typename Count>
constexpr Count waveOutputBytes(Count sixteenBitBytes, bool eightBitOutput) {
    return eightBitOutput ? sixteenBitBytes / 2 : sixteenBitBytes;
}

// Reduces count signed 16-bit little-endian samples to unsigned 8-bit ones in place:
// 128 plus the sample divided by 256, rounded toward zero.
void reduceToEightBit(std::uint8_t* samples, std::size_t count);

}  // namespace velmoran
