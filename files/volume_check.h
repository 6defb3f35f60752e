#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "files/file_system.h"

namespace velmoran {

// What tells one volume's content from any other's, wherever it was copied or whatever
// the host numbers it: its size and a digest of all its bytes.
//
// The digest is a sum over the file's 8-byte words, the k-th (little-endian) times an odd
// constant to the power k, modulo 2^64: a polynomial in that constant. A sum can be taken
// over any pieces in any order, by the threads that make them, and a few bytes replaced
// later are accounted for by the difference of the two digests at their offset. It tells
// content apart that a copy, a cut or a stray write changed, not content made to collide.
struct VolumeCheck {
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    friend bool operator==(const VolumeCheck&, const VolumeCheck&) = default;
};

// The digest's part for n bytes that lie at offset in the file.
std::uint64_t volumeDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

// The digest's sum of count whole words, the t-th weighted by the base to the power t: in
// general registers, and in vector registers where vectorDigestAvailable(). Both give the
// same value; volumeDigest takes the faster the processor has.
std::uint64_t wordsDigestPortable(const std::uint8_t* bytes, std::size_t count);
std::uint64_t wordsDigestVector(const std::uint8_t* bytes, std::size_t count);

// The check of the file a path names, read from its start to its end; nothing when it
// cannot be opened or read.
std::optional<VolumeCheck> checkVolumeAt(FileSystem& fs, const std::string& path);

}  // namespace velmoran
