// Processors without the vector sum take the digest in general registers.
#include "files/volume_check_avx512.h"

namespace velmoran {

bool vectorDigestAvailable() { return false; }

std::uint64_t vectorWordsDigest(const std::uint8_t*, std::size_t, std::uint64_t, const std::uint64_t (&)[kVectorDigestWords]) {
    return 0;
}

}  // namespace velmoran
