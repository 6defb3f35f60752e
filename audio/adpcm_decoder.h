#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/adpcm_format.h"
#include "audio/adpcm_lanes_avx2.h"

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
    // Independent blocks are decoded side by side (AdpcmBatch), so their chains of dependent
    // samples overlap.
    std::size_t decodeAdpcmBlocks(const std::uint8_t* blocks, std::size_t count, std::uint16_t length,
                                  std::uint8_t* output, Lanes lanes = Lanes::Best) const;

    // The bytes of samples that decodeAdpcmBlocks stores for these blocks, found from their
    // predictor indexes alone.
    std::size_t decodedBytes(const std::uint8_t* blocks, std::size_t count, std::uint16_t length) const;
    // The bytes of samples n bytes of blocks of length bytes each (the last one perhaps cut
    // short) yield when every block's predictor index is usable, as any encoder writes them.
    std::size_t decodedBytesIfUsable(std::size_t n, std::uint16_t length) const;

    std::uint16_t samplesPerBlock() const { return samplesPerBlock_; }
    // Whether the two decode every block alike: the same samples per block and usable pairs.
    bool decodesLike(const AdpcmDecoder& other) const;

private:
    friend class AdpcmBatch;

    std::uint16_t decodeBlock(const std::uint8_t* block, std::uint8_t* output, std::uint16_t length) const;
    // Samples a block of length bytes with a usable predictor yields.
    std::size_t samplesIn(std::uint16_t length) const;
    bool usable(const std::uint8_t* block) const { return block[0] < usablePairs_; }
    LaneStart laneStart(const std::uint8_t* block, std::uint8_t* output) const {
        return {block, output, coef1_[block[0]], coef2_[block[0]]};
    }

    std::uint16_t samplesPerBlock_ = 0;
    std::size_t usablePairs_ = 0;
    Coefficients coef1_{};
    Coefficients coef2_{};
    const std::uint8_t* block_ = nullptr;
    std::uint8_t* output_ = nullptr;
};

// Decodes blocks of any number of resources side by side: blocks that yield as many samples
// share the lanes whatever their decoder, so that a resource's last few blocks wait for the
// next resource's instead of being decoded one chain at a time. Eight blocks at once in
// vector lanes where the processor has them, three in general registers otherwise (more
// than three spill to memory and run slower); what is left at the end, fewer at a time.
class AdpcmBatch {
public:
    explicit AdpcmBatch(AdpcmDecoder::Lanes lanes = AdpcmDecoder::Lanes::Best);
    AdpcmBatch(const AdpcmBatch&) = delete;
    AdpcmBatch& operator=(const AdpcmBatch&) = delete;

    // Takes n bytes of blocks of length bytes each, the last one possibly shorter, to be
    // decoded with decoder into consecutive samples at output; returns the bytes of samples
    // they store there. The blocks and the output must stay until flush.
    std::size_t add(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n, std::uint16_t length,
                    std::uint8_t* output);
    // Decodes every block taken.
    void flush();

private:
    static constexpr std::size_t kScalarLanes = 3;
    // Groups of blocks that yield as many samples, each waiting for a full set of lanes.
    static constexpr std::size_t kGroups = 8;
    struct Group {
        std::size_t total = 0;  // samples of each block
        std::size_t count = 0;
        LaneStart lanes[2 * kVectorLanes];
    };

    // The group of blocks that yield total samples; where there is none, the emptiest is
    // drained and given to them.
    Group& groupFor(std::size_t total);
    // Decodes a group's blocks, however many, and empties it.
    void drain(Group& group);

    std::size_t width() const { return vector_ ? 2 * kVectorLanes : kScalarLanes; }

    bool vector_;
    Group groups_[kGroups];
};

}  // namespace velmoran
