// The chunks' XXH3-128 digests in the processor's 256-bit lanes; built with -mavx2 and taken
// only where the processor has them. The digest is the same in any lanes.
#include "files/volume_check.h"

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace velmoran {

bool avx2ChunkDigestAvailable() { return __builtin_cpu_supports("avx2"); }

Digest128 chunkDigestAvx2(const std::uint8_t* bytes, std::size_t n) {
    const XXH128_hash_t digest = XXH3_128bits(bytes, n);
    return {digest.low64, digest.high64};
}

}  // namespace velmoran
