#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace velmoran::fuzzing {

using Bytes = std::vector<std::uint8_t>;

// A broken invariant ends the process, so that the fuzzer reports the input.
inline void require(bool condition) {
    if (!condition) std::abort();
}

// Splits fuzz input into a flags byte and length-prefixed parts (16-bit little-endian
// lengths); parts the input does not reach are absent.
class InputParts {
public:
    InputParts(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t flags() {
        if (at_ >= size_) return 0;
        return data_[at_++];
    }
    std::optional<Bytes> part() {
        if (size_ - at_ < 2) return std::nullopt;
        std::size_t length = readLe16(data_ + at_);
        at_ += 2;
        length = std::min(length, size_ - at_);
        Bytes bytes(data_ + at_, data_ + at_ + length);
        at_ += length;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The inverse of InputParts, for writing seeds.
inline Bytes joinParts(std::uint8_t flags, const std::vector<Bytes>& parts) {
    Bytes out = {flags};
    for (const Bytes& part : parts) {
        out.push_back(static_cast<std::uint8_t>(part.size()));
        out.push_back(static_cast<std::uint8_t>(part.size() >> 8));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The journal target's host: bits 1, 2 and 4 of its flags byte give a place in the table of
// host profiles. A place past the table's end stands for no host, so that a profile added at
// the table's end never changes what an input already in the corpus plays on.
inline std::size_t journalHostPlace(std::uint8_t flags) { return ((flags >> 1) & 3u) | ((flags >> 2) & 4u); }
inline std::uint8_t journalHostFlags(std::size_t place) {
    return static_cast<std::uint8_t>(((place & 3u) << 1) | ((place & 4u) << 2));
}

}  // namespace velmoran::fuzzing
