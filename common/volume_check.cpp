#include "common/volume_check.h"

#include <memory>

#include "common/bytes.h"

namespace velmoran {

namespace {

constexpr std::size_t kWordSize = 8;
constexpr std::size_t kCheckReadSize = std::size_t{1} << 20;

// An odd weight for each word position, well mixed, so that moved or swapped words change the sum.
inline std::uint64_t positionWeight(std::uint64_t word) {
    std::uint64_t z = (word + 1) * 0x9E3779B97F4A7C15u;
    z ^= z >> 29;
    z *= 0xBF58476D1CE4E5B9u;
    z ^= z >> 32;
    return z | 1;
}

// One byte's part: its value in its place within its word, times the word's weight.
inline std::uint64_t byteDigest(std::uint64_t offset, std::uint8_t byte) {
    return (static_cast<std::uint64_t>(byte) << (8 * (offset % kWordSize))) * positionWeight(offset / kWordSize);
}

}  // namespace

std::uint64_t volumeDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i < n && (offset + i) % kWordSize != 0; ++i) sum += byteDigest(offset + i, bytes[i]);
    for (std::uint64_t word = (offset + i) / kWordSize; n - i >= kWordSize; i += kWordSize, ++word) {
        sum += readLe64(bytes + i) * positionWeight(word);
    }
    for (; i < n; ++i) sum += byteDigest(offset + i, bytes[i]);
    return sum;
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
