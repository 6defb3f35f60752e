#pragma once

#include <cstddef>
#include <cstdint>

namespace velmoran {

// The volume digest's sum of whole words in the processor's 512-bit registers, where it has
// them: four registers of eight 64-bit lanes, each lane a chain of its own, one multiply
// for every eight words.
inline constexpr std::size_t kVectorDigestWords = 32;

// True when this build has the vector sum and the host's processor can run it.
bool vectorDigestAvailable();

// The sum of blocks * kVectorDigestWords words, the t-th (little-endian) weighted by
// step^(t / kVectorDigestWords) * weights[t % kVectorDigestWords]: with step and weights the
// digest's base to the powers kVectorDigestWords and 0..31, the same value as the sum in
// general registers.
std::uint64_t vectorWordsDigest(const std::uint8_t* bytes, std::size_t blocks, std::uint64_t step,
                                const std::uint64_t (&weights)[kVectorDigestWords]);

}  // namespace velmoran
