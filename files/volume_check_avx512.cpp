// Built with AVX-512 code generation; only called where the processor has AVX-512 F and DQ.
#include "files/volume_check_avx512.h"

#include <immintrin.h>

namespace velmoran {

bool vectorDigestAvailable() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return available;
}

std::uint64_t vectorWordsDigest(const std::uint8_t* bytes, std::size_t blocks, std::uint64_t step,
                                const std::uint64_t (&weights)[kVectorDigestWords]) {
    constexpr std::size_t kBlockBytes = kVectorDigestWords * 8;
    const __m512i steps = _mm512_set1_epi64(static_cast<long long>(step));
    __m512i lanes0 = _mm512_setzero_si512();
    __m512i lanes1 = _mm512_setzero_si512();
    __m512i lanes2 = _mm512_setzero_si512();
    __m512i lanes3 = _mm512_setzero_si512();
    // Horner's rule from the last block back: each lane's multiplies wait only on its own.
    for (const std::uint8_t* block = bytes + blocks * kBlockBytes; block != bytes;) {
        block -= kBlockBytes;
        lanes0 = _mm512_add_epi64(_mm512_mullo_epi64(lanes0, steps), _mm512_loadu_si512(block));
        lanes1 = _mm512_add_epi64(_mm512_mullo_epi64(lanes1, steps), _mm512_loadu_si512(block + 64));
        lanes2 = _mm512_add_epi64(_mm512_mullo_epi64(lanes2, steps), _mm512_loadu_si512(block + 128));
        lanes3 = _mm512_add_epi64(_mm512_mullo_epi64(lanes3, steps), _mm512_loadu_si512(block + 192));
    }
    const auto weighted = [&weights](__m512i lanes, std::size_t first) {
        return _mm512_mullo_epi64(lanes, _mm512_loadu_si512(weights + first));
    };
    const __m512i sum = _mm512_add_epi64(_mm512_add_epi64(weighted(lanes0, 0), weighted(lanes1, 8)),
                                         _mm512_add_epi64(weighted(lanes2, 16), weighted(lanes3, 24)));
    // Added up in unsigned words: the sum wraps modulo 2^64 by design.
    alignas(64) std::uint64_t parts[8];
    _mm512_store_si512(parts, sum);
    std::uint64_t total = 0;
    for (const std::uint64_t part : parts) total += part;
    return total;
}

}  // namespace velmoran
