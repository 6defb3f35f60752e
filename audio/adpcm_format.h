#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace velmoran {

// Mono Microsoft ADPCM as the one-block decoder and the vector lanes both decode it. A
// block is a header and then 4-bit codes, two to a byte, the high nibble first:
//
//   offset  size  field
//   0       1     predictor index: which coefficient pair predicts the samples
//   1       2     delta, signed
//   3       2     sample1, the second sample, signed
//   5       2     sample2, the first sample, signed
//   7             codes
inline constexpr std::size_t kBlockHeaderSize = 7;
inline constexpr std::size_t kDeltaOffset = 1;
inline constexpr std::size_t kSample1Offset = 3;
inline constexpr std::size_t kSample2Offset = 5;
inline constexpr std::size_t kMaxCoefficientPairs = 15;  // what a 64-byte fmt extension can hold
using Coefficients = std::array<std::int32_t, kMaxCoefficientPairs>;

// The adaptation table, indexed by a code's four bits.
inline constexpr std::array<std::int32_t, 16> kAdaptation = {230, 230, 230, 230, 307, 409, 512, 614,
                                                             768, 614, 512, 409, 307, 230, 230, 230};
// A code's four bits are a signed number: codes from this one on are negative.
inline constexpr std::uint32_t kFirstNegativeCode = 8;
// The delta never adapts below this.
inline constexpr std::int32_t kMinDelta = 16;

// A block about to be decoded: where it starts, where its samples go, and the coefficient
// pair its predictor index chose.
struct LaneStart {
    const std::uint8_t* block = nullptr;
    std::uint8_t* out = nullptr;
    std::int32_t coef1 = 0;
    std::int32_t coef2 = 0;
};

inline std::int32_t blockHeaderField(const std::uint8_t* block, std::size_t offset) {
    return static_cast<std::int16_t>(readLe16(block + offset));
}

// Samples are stored little-endian: as they stand in memory on such a host, in one store.
inline void storeSample(std::uint8_t* out, std::int32_t sample) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto value = static_cast<std::int16_t>(sample);
        std::memcpy(out, &value, sizeof value);
    } else {
        out[0] = static_cast<std::uint8_t>(sample);
        out[1] = static_cast<std::uint8_t>(sample >> 8);
    }
}

}  // namespace velmoran
