#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/adpcm_format.h"

namespace velmoran {

inline constexpr std::size_t kVectorLanes = 8;

// True when this build has the vector decoder and the host's processor can run it.
bool vectorDecoderAvailable();

// Decodes eight blocks (lanes[0..7]), or sixteen, each yielding total samples, one block in each
// lane of the processor's vector registers. The samples equal those of the one-block decoder to
// the bit.
void decodeEightBlocks(const LaneStart* lanes, std::size_t total);
void decodeSixteenBlocks(const LaneStart* lanes, std::size_t total);

}  // namespace velmoran
