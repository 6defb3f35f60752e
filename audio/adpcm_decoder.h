#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/adpcm_format.h"

namespace velmoran {

// Decodes mono Microsoft ADPCM blocks into signed 16-bit little-endian samples.
class AdpcmDecoder {
public:
    // Takes samples per block, the coefficient count and the pairs from the fmt extension,
    // of which only the first filledBytes bytes hold coefficients.
    void setAdpcmParameters(const std::uint8_t* extension, std::size_t filledBytes);
    // Names the block to decode next and where its first sample goes.
    void setAdpcmBlock(const std::uint8_t* block, std::uint8_t* output);
    // Decodes a block of length bytes; returns the bytes of samples stored, never more than
    // 4 * length - 24 (and 0 for a block shorter than its header or with an unusable
    // predictor index).
    std::uint16_t decodeAdpcmBlock(std::uint16_t length);

    enum class Lanes {
        Best,    // vector lanes where the processor has them
        Scalar,  // general registers only
    };

    // Decodes count consecutive blocks of length bytes each into consecutive samples, as
    // setAdpcmBlock and decodeAdpcmBlock would block by block; returns the bytes stored.
    // Independent blocks are decoded side by side, so their chains of dependent samples overlap.
    std::size_t decodeAdpcmBlocks(const std::uint8_t* blocks, std::size_t count, std::uint16_t length,
                                  std::uint8_t* output, Lanes lanes = Lanes::Best) const;

    // The bytes of samples that decodeAdpcmBlocks stores for these blocks, found from their
    // predictor indexes alone.
    std::size_t decodedBytes(const std::uint8_t* blocks, std::size_t count, std::uint16_t length) const;

    std::uint16_t samplesPerBlock() const { return samplesPerBlock_; }
    // Whether the two decode every block alike: the same samples per block and usable pairs.
    bool decodesLike(const AdpcmDecoder& other) const;

private:
    static constexpr std::size_t kScalarLanes = 3;

    std::uint16_t decodeBlock(const std::uint8_t* block, std::uint8_t* output, std::uint16_t length) const;
    // Three blocks with usable predictors, each yielding total samples, side by side.
    void decodeThree(const std::uint8_t* const* blocks, std::uint8_t* const* output, std::size_t total) const;
    // Samples a block of length bytes with a usable predictor yields.
    std::size_t samplesIn(std::uint16_t length) const;

    std::uint16_t samplesPerBlock_ = 0;
    std::size_t usablePairs_ = 0;
    Coefficients coef1_{};
    Coefficients coef2_{};
    const std::uint8_t* block_ = nullptr;
    std::uint8_t* output_ = nullptr;
};

}  // namespace velmoran
