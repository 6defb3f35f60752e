// Processors without the vector decoder decode in general registers.
#include "audio/adpcm_lanes_avx2.h"

namespace velmoran {

bool vectorDecoderAvailable() { return false; }

void decodeEightBlocks(const LaneStart (&)[kVectorLanes], std::size_t) {}

}  // namespace velmoran
