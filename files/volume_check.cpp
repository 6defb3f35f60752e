#include "files/volume_check.h"

#include <algorithm>
#include <array>
#include <memory>

#include "common/bytes.h"
#include "files/volume_check_avx512.h"

namespace velmoran {

namespace {

constexpr std::size_t kWordSize = 8;
constexpr std::size_t kCheckReadSize = std::size_t{1} << 20;
// The base of the weights: odd, so that every weight is odd and no word's change is lost.
constexpr std::uint64_t kBase = 0x9E3779B97F4A7C15u;
constexpr std::size_t kLanes = 8;

// kBase to the power of exponent, modulo 2^64.
std::uint64_t power(std::uint64_t exponent) {
    std::uint64_t result = 1;
    std::uint64_t square = kBase;
    for (; exponent != 0; exponent >>= 1) {
        if ((exponent & 1) != 0) result *= square;
        square *= square;
    }
    return result;
}

// The part of bytes that share one word, starting at offset: each in its place within the
// word, all times the word's one weight.
std::uint64_t partialWordDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * ((offset + i) % kWordSize));
    return word * power(offset / kWordSize);
}

// The weights of the vector sum's lanes and of its steps.
struct VectorWeights {
    std::uint64_t step = power(kVectorDigestWords);
    std::uint64_t lanes[kVectorDigestWords] = {};
    VectorWeights() {
        for (std::size_t lane = 0; lane < kVectorDigestWords; ++lane) lanes[lane] = power(lane);
    }
};

}  // namespace

std::uint64_t wordsDigestPortable(const std::uint8_t* bytes, std::size_t count) {
    // Horner's rule in eight lanes, each a chain of its own in a register, so that the
    // multiplications overlap: fewer lanes wait on each lane's chain, not on the multiplier.
    constexpr std::size_t kBlock = kLanes * kWordSize;
    const std::size_t blocks = count / kLanes;
    const std::uint64_t step = power(kLanes);
    std::array<std::uint64_t, kLanes> lanes{};
    for (const std::uint8_t* block = bytes + blocks * kBlock; block != bytes;) {
        block -= kBlock;
        for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] = lanes[lane] * step + readLe64(block + lane * kWordSize);
    }
    std::uint64_t sum = 0;
    for (std::size_t lane = kLanes; lane-- > 0;) sum = sum * kBase + lanes[lane];
    std::uint64_t weight = power(blocks * kLanes);
    for (std::size_t word = blocks * kLanes; word < count; ++word, weight *= kBase) {
        sum += readLe64(bytes + word * kWordSize) * weight;
    }
    return sum;
}

std::uint64_t wordsDigestVector(const std::uint8_t* bytes, std::size_t count) {
    static const VectorWeights weights;
    const std::size_t blocks = count / kVectorDigestWords;
    const std::size_t done = blocks * kVectorDigestWords;
    return vectorWordsDigest(bytes, blocks, weights.step, weights.lanes) +
           power(done) * wordsDigestPortable(bytes + done * kWordSize, count - done);
}

std::uint64_t volumeDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    // The bytes before the first whole word, the whole words, and the bytes after them.
    const std::size_t head = std::min<std::size_t>(n, (kWordSize - offset % kWordSize) % kWordSize);
    const std::size_t words = (n - head) / kWordSize;
    const std::size_t tail = head + words * kWordSize;
    return partialWordDigest(offset, bytes, head) +
           power((offset + head) / kWordSize) * (vectorDigestAvailable() ? wordsDigestVector(bytes + head, words)
                                                                   : wordsDigestPortable(bytes + head, words)) +
           partialWordDigest(offset + tail, bytes + tail, n - tail);
}

std::optional<VolumeCheck> checkVolumeAt(FileSystem& fs, const std::string& path) {
    const File file = fs.openReadOnly(path);
    if (!file.isOpen()) return std::nullopt;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCheckReadSize);
    VolumeCheck check;
    for (;;) {
        const std::optional<std::size_t> got = file.read(buffer.get(), kCheckReadSize);
        if (!got) return std::nullopt;
        check.digest += volumeDigest(check.size, buffer.get(), *got);
        check.size += *got;
        if (*got < kCheckReadSize) return check;
    }
}

}  // namespace velmoran
