// The block decoder against a plain form of the same arithmetic, written out step by step.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "audio/adpcm_decoder.h"

using velmoran::AdpcmDecoder;

namespace {

// Joins two bytes, each 0 to 255, low one first, into a signed 16-bit value: 0xFF and 0xFF give
// 65535, returned as -1.
std::int64_t signed16(std::int64_t low, std::int64_t high) {
    const std::int64_t value = low | (high << 8);
    return value >= 32768 ? value - 65536 : value;
}

// Two's complement wrap of a sum to 32 bits, and a shift that rounds toward minus infinity.
std::int64_t wrap32(std::int64_t value) {
    value &= 0xFFFFFFFF;
    return value >= 0x80000000LL ? value - 0x100000000LL : value;
}
// Integer division truncates toward zero, so a negative value is negated and rounded up: -1 gives
// -((1 + 255) / 256) = -1, and -257 gives -2.
std::int64_t floorShift8(std::int64_t value) { return value >= 0 ? value / 256 : -((-value + 255) / 256); }
std::int64_t low16(std::int64_t value) {
    value &= 0xFFFF;
    return value >= 32768 ? value - 65536 : value;
}

// Decodes one block in 64-bit integers, so that each narrowing is a call of its own and no sum
// overflows by itself. An empty result stands for a block that cannot be decoded, for which the
// decoder must store nothing.
std::vector<std::int64_t> referenceDecode(const std::uint8_t* extension, std::size_t extensionLength,
                                          const std::uint8_t* block, std::size_t length) {
    static const std::int64_t adaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                                768, 614, 512, 409, 307, 230, 230, 230};
    std::vector<std::int64_t> out;
    if (length < 7) return out;
    const std::size_t samplesPerBlock = extension[0] | (extension[1] << 8);
    const std::size_t count = extension[2];
    const std::size_t index = block[0];
    // An index of 14 needs 4 + 56 + 4 = 64 bytes, the most an extension has here. The fields above
    // can be read before this test because the caller's buffer holds 64 bytes whatever
    // extensionLength says.
    if (index >= count || index >= 15 || 4 + 4 * index + 4 > extensionLength) return out;
    const std::int64_t coef1 = signed16(extension[4 + 4 * index], extension[5 + 4 * index]);
    const std::int64_t coef2 = signed16(extension[6 + 4 * index], extension[7 + 4 * index]);
    std::int64_t delta = signed16(block[1], block[2]);
    std::int64_t sample1 = signed16(block[3], block[4]);
    std::int64_t sample2 = signed16(block[5], block[6]);
    // The older sample goes out first. Both go out even where samplesPerBlock is below 2.
    out.push_back(sample2);
    out.push_back(sample1);
    std::size_t next = 7;
    bool needByte = true;
    std::uint8_t saved = 0;
    while (out.size() < samplesPerBlock) {
        std::uint8_t nibble;
        if (needByte) {
            // A block may end before samplesPerBlock is reached; the samples so far are then the
            // result.
            if (next == length) break;
            nibble = block[next] >> 4;
            saved = block[next] & 0x0F;
            ++next;
            needByte = false;
        } else {
            nibble = saved;
            needByte = true;
        }
        const std::int64_t code = nibble >= 8 ? nibble - 16 : nibble;
        const std::int64_t oldDelta = delta;
        // The header's delta may be negative and scales the first code as it stands; the minimum
        // of 16 holds from the second code on. The wrap comes before the minimum: 20000 with
        // nibble 7 gives 47968, which wraps to -17568 and becomes 16.
        delta = low16(floorShift8(oldDelta * adaptation[nibble]));
        if (delta < 16) delta = 16;
        // The sum leaves 32 bits only where all four factors are -32768: 2^30 + 2^30 wraps to
        // -2^31.
        const std::int64_t predictor = floorShift8(wrap32(sample1 * coef1 + sample2 * coef2));
        const std::int64_t sample = std::clamp<std::int64_t>(predictor + code * oldDelta, -32768, 32767);
        out.push_back(sample);
        sample2 = sample1;
        sample1 = sample;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t extensionLength = std::min<std::size_t>(data[0] % 65, size - 1);
    std::vector<std::uint8_t> extension(64, 0);
    std::copy(data + 1, data + 1 + extensionLength, extension.begin());
    const std::size_t length = std::min<std::size_t>(size - 1 - extensionLength, 8192);
    // The block in a buffer of its own size, so that a read past it is caught.
    const std::vector<std::uint8_t> block(data + 1 + extensionLength, data + 1 + extensionLength + length);

    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(extension.data(), extensionLength);
    std::vector<std::uint8_t> output(std::max<std::size_t>(4 * length, 4));
    decoder.setAdpcmBlock(block.data(), output.data());
    const std::size_t stored = decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(length));

    const std::vector<std::int64_t> expected = referenceDecode(extension.data(), extensionLength, block.data(), length);
    if (stored != 2 * expected.size() || stored % 2 != 0) std::abort();
    // The 7 header bytes give two samples, 4 bytes, and each later byte at most two more: 4 + 4 *
    // (length - 7) = 4 * length - 24.
    if (length >= 7 && stored > 4 * length - 24) std::abort();
    // The size that a piece's output is given before it is decoded.
    if (decoder.decodedBytes(block.data(), 1, static_cast<std::uint16_t>(length)) != stored) std::abort();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::int64_t sample = signed16(output[2 * i], output[2 * i + 1]);
        if (sample != expected[i]) std::abort();
    }

    // Decoded side by side, copies of the block give the same samples, one copy after
    // another: nine copies fill the vector lanes once and leave one over.
    constexpr std::size_t kCopies = 9;
    std::vector<std::uint8_t> copies;
    for (std::size_t c = 0; c < kCopies; ++c) copies.insert(copies.end(), block.begin(), block.end());
    for (const auto lanes : {AdpcmDecoder::Lanes::Best, AdpcmDecoder::Lanes::Scalar}) {
        // A fresh buffer for each kind of lanes, so that samples left by the first cannot pass for
        // the second's.
        std::vector<std::uint8_t> together(kCopies * output.size());
        const std::size_t storedTogether =
            decoder.decodeAdpcmBlocks(copies.data(), kCopies, static_cast<std::uint16_t>(length), together.data(), lanes);
        if (storedTogether != kCopies * stored) std::abort();
        for (std::size_t c = 0; c < kCopies; ++c) {
            if (!std::equal(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(stored),
                            together.begin() + static_cast<std::ptrdiff_t>(c * stored))) {
                std::abort();
            }
        }
    }
    return 0;
}
