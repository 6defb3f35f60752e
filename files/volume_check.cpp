/*
 * Computes the digests that identify a volume's content and holds a file on disk against them.
 * Chunk digests come either from ChunkDigests, fed by threads while the volume is made, or from
 * checkVolumeAt, which reads a file in order; both cut at the same chunk boundaries and end in
 * combineChunkDigests, so their results can be compared. ChunkDigests::finish must follow the last
 * add, and the ChunkedCheck it returns is what readBackChunks later compares chunk by chunk. The
 * weighted word sum is a separate path that shares only the reading loop.
 */
#include "files/volume_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "common/bytes.h"

// The distribution's xxHash, taken whole from its header.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmoran {

namespace {

// A whole number of chunks, so that each full read in checkVolumeAt ends on a chunk boundary.
// Otherwise a chunk split between two reads would yield two digests and the combined one would no
// longer match that of ChunkDigests.
constexpr std::size_t kCheckReadSize = 16 * kCheckChunkSize;
static_assert(kCheckReadSize % kCheckChunkSize == 0);

// Rounds up, so a shorter last chunk counts too: 65536 bytes make 1 chunk, 65537 make 2, and an
// empty volume has none.
std::uint64_t chunkCountOf(std::uint64_t size) { return (size + kCheckChunkSize - 1) / kCheckChunkSize; }

// The release before's digest: the sum over the volume's 8-byte words, the k-th
// (little-endian) times kBase to the power k, modulo 2^64.
constexpr std::size_t kWordSize = 8;
constexpr std::uint64_t kBase = 0x9E3779B97F4A7C15u;

// Squares and multiplies, one step for each bit of the exponent. For 5, binary 101, the result
// takes in kBase^1 and kBase^4; for 0 it stays 1. Unsigned overflow supplies the reduction modulo
// 2^64.
std::uint64_t power(std::uint64_t exponent) {
    std::uint64_t result = 1;
    std::uint64_t square = kBase;
    for (; exponent != 0; exponent >>= 1) {
        if ((exponent & 1) != 0) result *= square;
        square *= square;
    }
    return result;
}

}  // namespace

Digest128 chunkDigestPortable(const std::uint8_t* bytes, std::size_t n) {
    const XXH128_hash_t digest = XXH3_128bits(bytes, n);
    return {digest.low64, digest.high64};
}

Digest128 chunkDigest(const std::uint8_t* bytes, std::size_t n) {
    // The processor is asked once; initialising a local static is thread-safe, which matters
    // because several threads may hash their first chunks at once.
    static const bool avx2 = avx2ChunkDigestAvailable();
    return avx2 ? chunkDigestAvx2(bytes, n) : chunkDigestPortable(bytes, n);
}

// Defined here so that the header needs no xxHash type.
struct StreamDigest::State {
    XXH3_state_t xxh;
};

StreamDigest::StreamDigest() : state_(std::make_unique<State>()) { XXH3_128bits_reset(&state_->xxh); }
// Defaulted here rather than in the header because unique_ptr can delete State only where the type
// is complete.
StreamDigest::~StreamDigest() = default;

void StreamDigest::add(std::span<const std::uint8_t> bytes) { XXH3_128bits_update(&state_->xxh, bytes.data(), bytes.size()); }

// Taking the digest leaves the xxHash state unchanged, so more bytes may be added afterwards and a
// longer digest taken.
Digest128 StreamDigest::digest() const {
    const XXH128_hash_t digest = XXH3_128bits_digest(&state_->xxh);
    return {digest.low64, digest.high64};
}

Digest128 combineChunkDigests(std::uint64_t size, std::span<const Digest128> chunks) {
    // The hashed list is the size in 8 bytes, then 16 bytes for each chunk, low half first: chunk
    // 1 has its low half at byte 24 and its high half at 32. The byte order is fixed as
    // little-endian so that the digest does not depend on the host.
    std::vector<std::uint8_t> listed(8 + 16 * chunks.size());
    writeLe64(listed.data(), size);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        writeLe64(listed.data() + 8 + 16 * i, chunks[i].low);
        writeLe64(listed.data() + 16 + 16 * i, chunks[i].high);
    }
    return chunkDigest(listed.data(), listed.size());
}

void ChunkDigests::keep(std::uint64_t chunk, const Digest128& digest) {
    // Chunks may finish in any order, so the list grows to the highest one seen; lower entries
    // hold default digests until their own arrive.
    if (digests_.size() <= chunk) digests_.resize(static_cast<std::size_t>(chunk + 1));
    digests_[static_cast<std::size_t>(chunk)] = digest;
}

// The piece must lie within one chunk, which add ensures by cutting at the boundaries; the copy
// would otherwise run past the buffer.
void ChunkDigests::gather(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    const std::uint64_t chunk = offset / kCheckChunkSize;
    Gathered& gathered = gathered_[chunk];
    if (!gathered.bytes) {
        // A chunk gathered before leaves its bytes for the next.
        if (spare_.empty()) {
            gathered.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kCheckChunkSize);
        } else {
            gathered.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    std::memcpy(gathered.bytes.get() + offset % kCheckChunkSize, bytes, n);
    // Counts bytes without noting where they lie, so a chunk is known to be whole only because no
    // byte is given twice.
    gathered.filled += n;
    if (gathered.filled == kCheckChunkSize) {
        keep(chunk, chunkDigest(gathered.bytes.get(), kCheckChunkSize));
        // The buffer is moved out before the entry is erased, or it would be freed with the entry
        // instead of being reused.
        spare_.push_back(std::move(gathered.bytes));
        gathered_.erase(chunk);
    }
}

void ChunkDigests::add(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    const std::uint64_t end = offset + n;
    // Cuts the run at chunk boundaries. For offset 60000 and n 80000 the pieces are 60000 to
    // 65536, which is gathered, 65536 to 131072, hashed directly as a whole chunk, and 131072 to
    // 140000, gathered again. When n is 0 nothing happens.
    for (std::uint64_t at = offset; at < end;) {
        const std::uint64_t chunkStart = at / kCheckChunkSize * kCheckChunkSize;
        const std::uint64_t pieceEnd = std::min(end, chunkStart + kCheckChunkSize);
        const std::uint8_t* piece = bytes + (at - offset);
        if (at == chunkStart && pieceEnd == chunkStart + kCheckChunkSize) {
            // Hashed before the lock is taken, so that threads wait for each other only while a
            // digest is stored.
            const Digest128 digest = chunkDigest(piece, kCheckChunkSize);
            const MutexLock lock(mutex_);
            keep(at / kCheckChunkSize, digest);
        } else {
            const MutexLock lock(mutex_);
            gather(at, piece, static_cast<std::size_t>(pieceEnd - at));
        }
        at = pieceEnd;
    }
}

ChunkedCheck ChunkDigests::finish(std::uint64_t size) {
    const MutexLock lock(mutex_);
    const std::uint64_t chunks = chunkCountOf(size);
    // A short last chunk never reaches kCheckChunkSize, so gather leaves it waiting and it is
    // hashed here at its true length. For a size of 100000, chunk 1 must hold exactly 34464 bytes.
    if (size % kCheckChunkSize != 0) {
        const auto last = gathered_.find(size / kCheckChunkSize);
        if (last == gathered_.end() || last->second.filled != size % kCheckChunkSize) {
            throw std::logic_error("the volume's last chunk is not whole");
        }
        keep(last->first, chunkDigest(last->second.bytes.get(), last->second.filled));
        gathered_.erase(last);
    }
    // With the last chunk taken out, anything still being gathered is incomplete, and a list of
    // another length does not fit the size given.
    if (!gathered_.empty() || digests_.size() != chunks) throw std::logic_error("a chunk of the volume was not given whole");
    // Braced initialisers are evaluated from left to right, so the digests are combined before the
    // list is moved away.
    ChunkedCheck check{{size, combineChunkDigests(size, digests_), DigestKind::Chunked}, std::move(digests_)};
    digests_.clear();
    return check;
}

ChunkedCheck checkOfBytes(const std::uint8_t* bytes, std::size_t n) {
    ChunkDigests digests;
    digests.add(0, bytes, n);
    return digests.finish(n);
}

// The sum is additive: the results for adjoining ranges, added modulo 2^64, give the digest of the
// joined range, even where the cut falls inside a word. For offset 5 and n 20, head is 3, then
// come 2 whole words starting at word 1, and the tail is the single byte at index 19.
std::uint64_t weightedWordsDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    // The bytes before the first whole word and after the last one, each in its place within
    // its word; the whole words between them.
    const auto partialWord = [](std::uint64_t at, const std::uint8_t* part, std::size_t count) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(part[i]) << (8 * ((at + i) % kWordSize));
        return word * power(at / kWordSize);
    };
    const std::size_t head = std::min<std::size_t>(n, (kWordSize - offset % kWordSize) % kWordSize);
    const std::size_t words = (n - head) / kWordSize;
    const std::size_t tail = head + words * kWordSize;
    std::uint64_t sum = partialWord(offset, bytes, head) + partialWord(offset + tail, bytes + tail, n - tail);
    std::uint64_t weight = power((offset + head) / kWordSize);
    for (std::size_t word = 0; word < words; ++word, weight *= kBase) sum += readLe64(bytes + head + word * kWordSize) * weight;
    return sum;
}

std::optional<VolumeCheck> checkVolumeAt(FileSystem& fs, const std::string& path, DigestKind kind,
                                         const StopSignal& stop) {
    const File file = fs.openReadOnly(path);
    if (!file.isOpen()) return std::nullopt;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCheckReadSize);
    std::vector<Digest128> chunks;
    std::uint64_t size = 0;
    std::uint64_t weighted = 0;
    for (;;) {
        const std::optional<std::size_t> got = file.read(buffer.get(), kCheckReadSize);
        stop.check();
        if (!got) return std::nullopt;
        if (kind == DigestKind::WeightedWords) {
            weighted += weightedWordsDigest(size, buffer.get(), *got);
        } else {
            // A read of 0 bytes adds no chunk, so a file whose length is an exact multiple of the
            // buffer gets no extra digest from its final, empty read.
            for (std::size_t at = 0; at < *got; at += kCheckChunkSize) {
                chunks.push_back(chunkDigest(buffer.get() + at, std::min(kCheckChunkSize, *got - at)));
            }
        }
        size += *got;
        // A short read is taken as the end of the file; going on after one could also put the next
        // chunk off its boundary.
        if (*got < kCheckReadSize) break;
    }
    if (kind == DigestKind::WeightedWords) return VolumeCheck{size, {weighted, 0}, kind};
    return VolumeCheck{size, combineChunkDigests(size, chunks), kind};
}

std::vector<std::uint64_t> chunksToReadBack(std::uint64_t chunkCount) {
    std::vector<std::uint64_t> chunks;
    if (chunkCount <= kChunksReadBack + 2) {
        for (std::uint64_t chunk = 0; chunk < chunkCount; ++chunk) chunks.push_back(chunk);
        return chunks;
    }
    // Spaces the indices evenly with both ends included: i = 0 gives chunk 0 and the last i gives
    // chunkCount - 1. For 131 chunks the step is 130 / 65 = 2, so chunks 0, 2, 4 and so on up to
    // 130 are read.
    for (std::uint64_t i = 0; i <= kChunksReadBack + 1; ++i) chunks.push_back(i * (chunkCount - 1) / (kChunksReadBack + 1));
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    return chunks;
}

ReadBack readBackChunks(const File& file, const ChunkedCheck& made) {
    const std::optional<std::uint64_t> size = file.size();
    if (!size) return ReadBack::Unreadable;
    // Tested before any chunk is read, because the loop takes its offsets and its indices into
    // made.chunks from these two sizes.
    if (*size != made.volume.size || made.chunks.size() != chunkCountOf(*size)) return ReadBack::Differs;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCheckChunkSize);
    for (const std::uint64_t chunk : chunksToReadBack(made.chunks.size())) {
        const std::uint64_t offset = chunk * kCheckChunkSize;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCheckChunkSize, *size - offset));
        // Only the chunk's own cached pages go: letting the whole volume's go costs the processor
        // as much again as the sync.
        file.releaseCache(offset, n);
        const std::optional<std::size_t> got = file.readAt(offset, buffer.get(), n);
        if (!got) return ReadBack::Unreadable;
        // A read that ends early means the content differs; Unreadable is kept for a size or a
        // read that fails.
        if (*got != n || !(chunkDigest(buffer.get(), n) == made.chunks[static_cast<std::size_t>(chunk)])) {
            return ReadBack::Differs;
        }
    }
    return ReadBack::Matches;
}

}  // namespace velmoran
