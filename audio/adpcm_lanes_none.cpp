// Processors without the vector decoder decode in general registers.
#include "audio/adpcm_lanes_avx2.h"

namespace velmoran {

bool vectorDecoderAvailable() { return false; }

void decodeEightBlocks(const LaneStart*, std::size_t) {}
void decodeSixteenBlocks(const LaneStart*, std::size_t) {}

}  // namespace velmoran
