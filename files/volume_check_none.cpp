// Processors without the AVX2 lanes take the chunks' digests in the lanes every processor of
// the build's kind has.
#include "files/volume_check.h"

namespace velmoran {

bool avx2ChunkDigestAvailable() { return false; }

Digest128 chunkDigestAvx2(const std::uint8_t* bytes, std::size_t n) { return chunkDigestPortable(bytes, n); }

}  // namespace velmoran
