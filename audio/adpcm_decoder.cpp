#include "audio/adpcm_decoder.h"

#include <algorithm>

#include "audio/adpcm_lanes_avx2.h"

namespace velmoran {

void AdpcmDecoder::setAdpcmParameters(const std::uint8_t* extension, std::size_t filledBytes) {
    samplesPerBlock_ = readLe16(extension);
    const std::size_t coefficientCount = extension[2];  // the low byte of the 16-bit count
    const std::size_t pairsHeld = filledBytes >= 4 ? std::min((filledBytes - 4) / 4, kMaxCoefficientPairs) : 0;
    usablePairs_ = std::min(coefficientCount, pairsHeld);
    for (std::size_t k = 0; k < usablePairs_; ++k) {
        coef1_[k] = static_cast<std::int16_t>(readLe16(extension + 4 + 4 * k));
        coef2_[k] = static_cast<std::int16_t>(readLe16(extension + 6 + 4 * k));
    }
}

bool AdpcmDecoder::decodesLike(const AdpcmDecoder& other) const {
    const auto pairs = static_cast<std::ptrdiff_t>(usablePairs_);
    return samplesPerBlock_ == other.samplesPerBlock_ && usablePairs_ == other.usablePairs_ &&
           std::equal(coef1_.begin(), coef1_.begin() + pairs, other.coef1_.begin()) &&
           std::equal(coef2_.begin(), coef2_.begin() + pairs, other.coef2_.begin());
}

void AdpcmDecoder::setAdpcmBlock(const std::uint8_t* block, std::uint8_t* output) {
    block_ = block;
    output_ = output;
}

namespace {

// Limits a value to -32768..32767 with one test on the path of the result: the bound is
// chosen from the sign beside it.
inline std::int32_t clampToSample(std::int32_t value) {
    const std::int32_t bound = (value >> 31) ^ 32767;  // -32768 below zero, 32767 above
    return static_cast<std::uint32_t>(value + 32768) > 65535u ? bound : value;
}

// The state of one block while it is decoded.
struct Lane {
    std::int32_t coef1;
    std::int32_t coef2;
    std::int32_t delta;
    std::int32_t sample1;
    std::int32_t sample2;
    const std::uint8_t* nibbles;
    std::uint8_t* out;
};

Lane startLane(const std::uint8_t* block, std::uint8_t* out, const Coefficients& coef1, const Coefficients& coef2) {
    Lane lane{coef1[block[0]],
              coef2[block[0]],
              blockHeaderField(block, kDeltaOffset),
              blockHeaderField(block, kSample1Offset),
              blockHeaderField(block, kSample2Offset),
              block + kBlockHeaderSize,
              out};
    storeSample(out, lane.sample2);
    storeSample(out + 2, lane.sample1);
    return lane;
}

// One code: the sample from the delta before the code's update, then the update.
inline std::int32_t decodeCode(Lane& lane, std::uint32_t nibble) {
    const std::int32_t code =
        static_cast<std::int32_t>(nibble ^ kFirstNegativeCode) - static_cast<std::int32_t>(kFirstNegativeCode);
    // The sum of the two products reaches 2^31 only for -32768 everywhere; it wraps as
    // 32-bit two's complement, through unsigned arithmetic where wrapping is defined.
    const auto sum =
        static_cast<std::uint32_t>(lane.sample1 * lane.coef1) + static_cast<std::uint32_t>(lane.sample2 * lane.coef2);
    const std::int32_t predicted = static_cast<std::int32_t>(sum) >> 8;
    const std::int32_t sample = clampToSample(predicted + code * lane.delta);
    const std::int32_t adapted = static_cast<std::int16_t>((lane.delta * kAdaptation[nibble]) >> 8);
    lane.delta = adapted < kMinDelta ? kMinDelta : adapted;
    lane.sample2 = lane.sample1;
    lane.sample1 = sample;
    return sample;
}

// Decodes the codes of a whole block for each lane, the lanes' dependent chains side by
// side; bytes of samples are stored after all reads of the byte, so that the stores
// cannot force the state to be read again.
template <typename... Lanes>
void decodeSideBySide(std::size_t codes, Lanes&... lanes) {
    std::size_t at = 4;
    for (std::size_t i = 0; i < codes / 2; ++i, at += 4) {
        (
            [&](Lane& lane) {
                const std::uint32_t byte = lane.nibbles[i];
                const std::int32_t high = decodeCode(lane, byte >> 4);
                const std::int32_t low = decodeCode(lane, byte & 0x0Fu);
                storeSample(lane.out + at, high);
                storeSample(lane.out + at + 2, low);
            }(lanes),
            ...);
    }
    if (codes % 2 != 0) {
        ([&](Lane& lane) { storeSample(lane.out + at, decodeCode(lane, lane.nibbles[codes / 2] >> 4)); }(lanes), ...);
    }
}

}  // namespace

std::size_t AdpcmDecoder::samplesIn(std::uint16_t length) const {
    // The block ends at samples per block or when its own nibble bytes run out.
    const std::size_t nibbleBytes = length - kBlockHeaderSize;
    return samplesPerBlock_ > 2 ? std::min<std::size_t>(samplesPerBlock_, 2 + 2 * nibbleBytes) : 2;
}

std::size_t AdpcmDecoder::decodedBytes(const std::uint8_t* blocks, std::size_t count, std::uint16_t length) const {
    if (length < kBlockHeaderSize) return 0;
    std::size_t usable = 0;
    for (std::size_t b = 0; b < count; ++b) usable += blocks[b * length] < usablePairs_ ? 1 : 0;
    return usable * 2 * samplesIn(length);
}

std::uint16_t AdpcmDecoder::decodeBlock(const std::uint8_t* block, std::uint8_t* output, std::uint16_t length) const {
    if (length < kBlockHeaderSize || block[0] >= usablePairs_) return 0;
    const std::size_t total = samplesIn(length);
    Lane lane = startLane(block, output, coef1_, coef2_);
    decodeSideBySide(total - 2, lane);
    return static_cast<std::uint16_t>(2 * total);
}

std::uint16_t AdpcmDecoder::decodeAdpcmBlock(std::uint16_t length) { return decodeBlock(block_, output_, length); }

void AdpcmDecoder::decodeThree(const std::uint8_t* const* blocks, std::uint8_t* const* output, std::size_t total) const {
    Lane first = startLane(blocks[0], output[0], coef1_, coef2_);
    Lane second = startLane(blocks[1], output[1], coef1_, coef2_);
    Lane third = startLane(blocks[2], output[2], coef1_, coef2_);
    decodeSideBySide(total - 2, first, second, third);
}

std::size_t AdpcmDecoder::decodeAdpcmBlocks(const std::uint8_t* blocks, std::size_t count, std::uint16_t length,
                                            std::uint8_t* output, Lanes lanes) const {
    if (length < kBlockHeaderSize) return 0;
    // Eight blocks in vector lanes where the processor has them; three chains side by side
    // in general registers otherwise, and for what is left over (more than three spill to
    // memory and run slower).
    const bool vector = lanes == Lanes::Best && vectorDecoderAvailable();
    const std::size_t width = vector ? kVectorLanes : kScalarLanes;
    const std::size_t total = samplesIn(length);
    const std::uint8_t* laneBlocks[kVectorLanes];
    std::uint8_t* laneOutput[kVectorLanes];
    std::size_t filled = 0;
    std::size_t produced = 0;
    // A block with an unusable predictor yields nothing, so the next one's samples follow
    // on where its would have gone.
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint8_t* block = blocks + b * length;
        if (block[0] >= usablePairs_) continue;
        laneBlocks[filled] = block;
        laneOutput[filled] = output + produced;
        produced += 2 * total;
        if (++filled < width) continue;
        filled = 0;
        if (vector) {
            decodeEightBlocks(laneBlocks, laneOutput, coef1_, coef2_, total);
        } else {
            decodeThree(laneBlocks, laneOutput, total);
        }
    }
    std::size_t k = 0;
    for (; k + kScalarLanes <= filled; k += kScalarLanes) decodeThree(laneBlocks + k, laneOutput + k, total);
    for (; k < filled; ++k) decodeBlock(laneBlocks[k], laneOutput[k], length);
    return produced;
}

}  // namespace velmoran
