#include "audio/adpcm_decoder.h"

#include <algorithm>

#include "common/bytes.h"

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

void AdpcmDecoder::setAdpcmBlock(const std::uint8_t* block, std::uint8_t* output) {
    block_ = block;
    output_ = output;
}

std::uint16_t AdpcmDecoder::decodeAdpcmBlock(std::uint16_t length) {
    if (length < kBlockHeaderSize) return 0;
    const std::uint8_t* block = block_;
    const std::size_t predictor = block[0];
    if (predictor >= usablePairs_) return 0;
    const std::int32_t coef1 = coef1_[predictor];
    const std::int32_t coef2 = coef2_[predictor];
    std::int32_t delta = static_cast<std::int16_t>(readLe16(block + 1));
    std::int32_t sample1 = static_cast<std::int16_t>(readLe16(block + 3));
    std::int32_t sample2 = static_cast<std::int16_t>(readLe16(block + 5));

    std::uint8_t* out = output_;
    auto store = [&out](std::int32_t sample) {
        out[0] = static_cast<std::uint8_t>(sample);
        out[1] = static_cast<std::uint8_t>(sample >> 8);
        out += 2;
    };
    store(sample2);
    store(sample1);

    // The block ends at samples per block or when its own nibble bytes run out.
    const std::size_t nibbleBytes = length - kBlockHeaderSize;
    const std::size_t total = samplesPerBlock_ > 2 ? std::min<std::size_t>(samplesPerBlock_, 2 + 2 * nibbleBytes) : 2;
    const std::size_t codes = total - 2;

    auto decode = [&](std::uint32_t nibble) {
        const std::int32_t code = static_cast<std::int32_t>(nibble ^ 8u) - 8;
        // The sum of the two products reaches 2^31 only for -32768 everywhere; it wraps
        // as 32-bit two's complement, through unsigned arithmetic where wrapping is defined.
        const auto sum = static_cast<std::uint32_t>(sample1 * coef1) + static_cast<std::uint32_t>(sample2 * coef2);
        const std::int32_t predicted = static_cast<std::int32_t>(sum) >> 8;
        const std::int32_t sample = std::clamp(predicted + code * delta, -32768, 32767);
        const std::int32_t adapted = static_cast<std::int16_t>((delta * kAdaptation[nibble]) >> 8);
        delta = adapted < 16 ? 16 : adapted;
        sample2 = sample1;
        sample1 = sample;
        store(sample);
    };

    const std::uint8_t* nibbles = block + kBlockHeaderSize;
    const std::size_t wholeBytes = codes / 2;
    for (std::size_t i = 0; i < wholeBytes; ++i) {
        decode(nibbles[i] >> 4);
        decode(nibbles[i] & 0x0Fu);
    }
    if (codes % 2 != 0) decode(nibbles[wholeBytes] >> 4);
    return static_cast<std::uint16_t>(2 * total);
}

}  // namespace velmoran
