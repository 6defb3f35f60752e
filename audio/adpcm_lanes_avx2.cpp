// Built with AVX2 code generation; only called where the processor has AVX2.
#include "audio/adpcm_lanes_avx2.h"

#include <immintrin.h>

#include <cstring>

namespace velmoran {

namespace {

// The single lookup of a code's adaptation below rests on the table's symmetry.
constexpr bool adaptationFollowsTheMagnitude() {
    for (std::uint32_t nibble = 0; nibble < kAdaptation.size(); ++nibble) {
        const std::uint32_t magnitude = nibble < kFirstNegativeCode ? nibble : 2 * kFirstNegativeCode - nibble;
        if (kAdaptation[nibble] != kAdaptation[magnitude == 0 ? 1 : magnitude]) return false;
    }
    return true;
}
static_assert(adaptationFollowsTheMagnitude());

// Codes decoded per lane between two passes over the blocks' bytes and the outputs.
constexpr std::size_t kChunkBytes = 64;

// Every lane's two coefficients and its last two samples as pairs of 16-bit halves, the
// first of each pair in the low half: one multiply-add of pairs then gives the prediction's
// sum of products in five cycles, where two 32-bit multiplies took ten. Each fits: the
// coefficients are 16-bit fields, the samples are clamped to 16 bits, and a delta is a
// 16-bit field or adapted to a 16-bit value.
struct VectorState {
    __m256i coefs, delta, samples;
};

// The pairs' low halves from low, their high halves from high.
inline __m256i pairs(__m256i low, __m256i high) {
    return _mm256_blend_epi16(_mm256_slli_epi32(high, 16), low, 0x55);
}

// One code of every lane: the sample from the delta before the code's update, then the
// update; exactly the arithmetic of the one-block decoder, 32 bits wide, wrapping. The
// chain from one sample to the next is what the decoding waits on.
inline __m256i decodeCodes(VectorState& st, __m256i nibbles) {
    const __m256i negative = _mm256_set1_epi32(kFirstNegativeCode);
    const __m256i code = _mm256_sub_epi32(_mm256_xor_si256(nibbles, negative), negative);
    // The adaptation table's entry for a code is its entry for the code's magnitude, and
    // magnitudes 0 and 1 share theirs, so eight of its entries, from the second on, serve
    // every code: one lookup, at the magnitude less one (0 staying 0).
    const __m256i table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAdaptation.data() + 1));
    const __m256i magnitudeLessOne = _mm256_subs_epu8(_mm256_abs_epi32(code), _mm256_set1_epi32(1));
    const __m256i adaptation = _mm256_permutevar8x32_epi32(table, magnitudeLessOne);
    // The sum of products wraps where the one-block decoder's does: only -32768 everywhere
    // reaches 2^31.
    const __m256i predicted = _mm256_srai_epi32(_mm256_madd_epi16(st.samples, st.coefs), 8);
    // Products of the delta with numbers whose high half is zero (the code's cleared), so
    // that only the delta's low half, which holds all of it, takes part.
    const __m256i step = _mm256_madd_epi16(st.delta, _mm256_and_si256(code, _mm256_set1_epi32(0xFFFF)));
    const __m256i sample = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_add_epi32(predicted, step), _mm256_set1_epi32(-32768)), _mm256_set1_epi32(32767));
    // Of the product shifted right by 8 the low 16 bits, read as a signed number, at least 16.
    const __m256i product = _mm256_madd_epi16(st.delta, adaptation);
    st.delta = _mm256_max_epi32(_mm256_srai_epi32(_mm256_slli_epi32(product, 8), 16), _mm256_set1_epi32(kMinDelta));
    st.samples = pairs(sample, st.samples);
    return sample;
}

// Eight bytes of each lane's block, from byte `from` on, become eight rows of eight bytes,
// one byte of each lane in a row.
void gatherBytes(const std::uint8_t* const (&blocks)[kVectorLanes], std::size_t from, std::uint8_t (*rows)[kVectorLanes]) {
    __m128i lane[kVectorLanes];
    for (std::size_t k = 0; k < kVectorLanes; ++k) {
        lane[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(blocks[k] + from));
    }
    const __m128i p0 = _mm_unpacklo_epi8(lane[0], lane[1]);
    const __m128i p1 = _mm_unpacklo_epi8(lane[2], lane[3]);
    const __m128i p2 = _mm_unpacklo_epi8(lane[4], lane[5]);
    const __m128i p3 = _mm_unpacklo_epi8(lane[6], lane[7]);
    const __m128i q0 = _mm_unpacklo_epi16(p0, p1);
    const __m128i q1 = _mm_unpackhi_epi16(p0, p1);
    const __m128i q2 = _mm_unpacklo_epi16(p2, p3);
    const __m128i q3 = _mm_unpackhi_epi16(p2, p3);
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[0]), _mm_unpacklo_epi32(q0, q2));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[2]), _mm_unpackhi_epi32(q0, q2));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[4]), _mm_unpacklo_epi32(q1, q3));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows[6]), _mm_unpackhi_epi32(q1, q3));
}

// Eight rows of samples, one of each lane in a row, become eight samples in a row of each
// lane, stored at its output.
void scatterSamples(const std::int16_t (*rows)[kVectorLanes], std::uint8_t* const (&out)[kVectorLanes], std::size_t at) {
    __m128i row[kVectorLanes];
    for (std::size_t j = 0; j < kVectorLanes; ++j) row[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(rows[j]));
    const __m128i t0 = _mm_unpacklo_epi16(row[0], row[1]);
    const __m128i t1 = _mm_unpackhi_epi16(row[0], row[1]);
    const __m128i t2 = _mm_unpacklo_epi16(row[2], row[3]);
    const __m128i t3 = _mm_unpackhi_epi16(row[2], row[3]);
    const __m128i t4 = _mm_unpacklo_epi16(row[4], row[5]);
    const __m128i t5 = _mm_unpackhi_epi16(row[4], row[5]);
    const __m128i t6 = _mm_unpacklo_epi16(row[6], row[7]);
    const __m128i t7 = _mm_unpackhi_epi16(row[6], row[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    const __m128i lanes[kVectorLanes] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                                         _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                                         _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                                         _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
    for (std::size_t k = 0; k < kVectorLanes; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + at), lanes[k]);
    }
}

}  // namespace

bool vectorDecoderAvailable() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

namespace {

// Groups blocks, eight lanes each, decoded side by side: each sample waits on the one before it
// in its lane, and a second group's chain fills the cycles the first waits (10% fewer per sample).
template <std::size_t Groups>
void decodeBlockGroups(const LaneStart* start, std::size_t total) {
    const std::uint8_t* blocks[Groups][kVectorLanes];
    std::uint8_t* out[Groups][kVectorLanes];
    VectorState st[Groups];
    for (std::size_t g = 0; g < Groups; ++g) {
        alignas(32) std::int32_t lanes[5][kVectorLanes];
        for (std::size_t k = 0; k < kVectorLanes; ++k) {
            const LaneStart& lane = start[g * kVectorLanes + k];
            blocks[g][k] = lane.block;
            out[g][k] = lane.out;
            lanes[0][k] = lane.coef1;
            lanes[1][k] = lane.coef2;
            lanes[2][k] = blockHeaderField(lane.block, kDeltaOffset);
            lanes[3][k] = blockHeaderField(lane.block, kSample1Offset);
            lanes[4][k] = blockHeaderField(lane.block, kSample2Offset);
            storeSample(out[g][k], lanes[4][k]);
            storeSample(out[g][k] + 2, lanes[3][k]);
        }
        auto load = [](const std::int32_t* values) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(values)); };
        st[g] = VectorState{pairs(load(lanes[0]), load(lanes[1])), load(lanes[2]), pairs(load(lanes[3]), load(lanes[4]))};
    }

    const std::size_t codes = total - 2;
    const std::size_t bytes = (codes + 1) / 2;  // a last byte whose low code is not decoded counts
    alignas(32) std::uint8_t nibbleBytes[Groups][kChunkBytes][kVectorLanes];
    alignas(32) std::int16_t samples[Groups][2 * kChunkBytes][kVectorLanes];
    for (std::size_t first = 0; first < bytes; first += kChunkBytes) {
        const std::size_t chunk = std::min(kChunkBytes, bytes - first);
        // Whole groups of eight bytes are turned around in vector registers; the rest of a
        // block (never read past) a byte at a time.
        for (std::size_t g = 0; g < Groups; ++g) {
            std::size_t i = 0;
            for (; i + kVectorLanes <= chunk; i += kVectorLanes) {
                gatherBytes(blocks[g], kBlockHeaderSize + first + i, nibbleBytes[g] + i);
            }
            for (std::size_t k = 0; k < kVectorLanes; ++k) {
                const std::uint8_t* source = blocks[g][k] + kBlockHeaderSize + first;
                for (std::size_t rest = i; rest < chunk; ++rest) nibbleBytes[g][rest][k] = source[rest];
            }
        }
        for (std::size_t i = 0; i < chunk; ++i) {
            __m256i high[Groups], low[Groups], byte[Groups];
            for (std::size_t g = 0; g < Groups; ++g) {
                byte[g] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(nibbleBytes[g][i])));
            }
            for (std::size_t g = 0; g < Groups; ++g) high[g] = decodeCodes(st[g], _mm256_srli_epi32(byte[g], 4));
            for (std::size_t g = 0; g < Groups; ++g) low[g] = decodeCodes(st[g], _mm256_and_si256(byte[g], _mm256_set1_epi32(0x0F)));
            for (std::size_t g = 0; g < Groups; ++g) {
                // Both samples of every lane, packed to 16 bits: lanes 0..3 and 4..7 of each.
                const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(high[g], low[g]), 0xD8);
                _mm_store_si128(reinterpret_cast<__m128i*>(samples[g][2 * i]), _mm256_castsi256_si128(packed));
                _mm_store_si128(reinterpret_cast<__m128i*>(samples[g][2 * i + 1]), _mm256_extracti128_si256(packed, 1));
            }
        }
        // Codes past the block's last are decoded above but never stored.
        const std::size_t stored = std::min(2 * chunk, codes - 2 * first);
        for (std::size_t g = 0; g < Groups; ++g) {
            std::size_t j = 0;
            for (; j + kVectorLanes <= stored; j += kVectorLanes) scatterSamples(samples[g] + j, out[g], 4 + 4 * first + 2 * j);
            for (std::size_t k = 0; k < kVectorLanes; ++k) {
                std::uint8_t* target = out[g][k] + 4 + 4 * first;
                for (std::size_t rest = j; rest < stored; ++rest) std::memcpy(target + 2 * rest, &samples[g][rest][k], 2);
            }
        }
    }
}

}  // namespace

void decodeEightBlocks(const LaneStart* lanes, std::size_t total) { decodeBlockGroups<1>(lanes, total); }

void decodeSixteenBlocks(const LaneStart* lanes, std::size_t total) { decodeBlockGroups<2>(lanes, total); }

}  // namespace velmoran
