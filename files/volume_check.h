#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/stop_signal.h"
#include "common/thread_safety.h"
#include "files/file_system.h"

namespace velmoran {

// What tells one volume's content from any other's, wherever it was copied or whatever the
// host numbers it: its size and a digest of all its bytes.
//
// The digest is XXH3-128 of the volume's size and of the XXH3-128 digests of its chunks, the
// kCheckChunkSize bytes at each multiple of kCheckChunkSize (the last one shorter), in the
// order of their offsets. Each chunk's digest is made by whichever thread makes its bytes, so
// that the workers hash their own runs; the chunks' digests are kept, so that any chunk of the
// volume read back from the disk can be held to what was written.
//
// A journal of the release before holds a digest of another kind: a weighted sum of the
// volume's 8-byte words, blind to some pairs of changes. It is only ever recomputed, to finish
// or undo the run that wrote that journal.
inline constexpr std::size_t kCheckChunkSize = 64 * 1024;

struct Digest128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const Digest128&, const Digest128&) = default;
};

enum class DigestKind { Chunked, WeightedWords };

struct VolumeCheck {
    std::uint64_t size = 0;
    Digest128 digest;
    DigestKind kind = DigestKind::Chunked;
    friend bool operator==(const VolumeCheck&, const VolumeCheck&) = default;
};

// XXH3-128 of n bytes, in the processor's AVX2 lanes where it has them (chunk_digest_avx2.cpp),
// else in the lanes every processor of the build's kind has; both give the same digest.
Digest128 chunkDigest(const std::uint8_t* bytes, std::size_t n);
Digest128 chunkDigestPortable(const std::uint8_t* bytes, std::size_t n);
Digest128 chunkDigestAvx2(const std::uint8_t* bytes, std::size_t n);
bool avx2ChunkDigestAvailable();

// XXH3-128 of bytes given a piece at a time: the digest of their concatenation.
class StreamDigest {
public:
    StreamDigest();
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    void add(std::span<const std::uint8_t> bytes);
    Digest128 digest() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The volume's digest from its size and its chunks' digests, in the order of their offsets.
Digest128 combineChunkDigests(std::uint64_t size, std::span<const Digest128> chunks);

// The check of a volume and the digest of each of its chunks, as they were made.
struct ChunkedCheck {
    VolumeCheck volume;
    std::vector<Digest128> chunks;
};

// Takes the digests of a volume's chunks as its bytes are made, from any thread and in any
// order: a chunk whose bytes come in one piece is hashed where it lies, one whose bytes come
// in several is gathered first. Each byte of the volume is given once.
class ChunkDigests {
public:
    void add(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) EXCLUDES(mutex_);
    // Once every byte of a volume of size bytes was given.
    ChunkedCheck finish(std::uint64_t size) EXCLUDES(mutex_);

private:
    struct Gathered {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t filled = 0;
    };
    void keep(std::uint64_t chunk, const Digest128& digest) REQUIRES(mutex_);
    void gather(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) REQUIRES(mutex_);

    Mutex mutex_;
    std::vector<Digest128> digests_ GUARDED_BY(mutex_);
    std::map<std::uint64_t, Gathered> gathered_ GUARDED_BY(mutex_);  // by chunk
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_ GUARDED_BY(mutex_);
};

// The whole check of n bytes in memory.
ChunkedCheck checkOfBytes(const std::uint8_t* bytes, std::size_t n);

// The check of the file a path names, of the kind given, read from its start to its end; a
// stop is heeded between reads. Nothing when it cannot be opened or read.
std::optional<VolumeCheck> checkVolumeAt(FileSystem& fs, const std::string& path, DigestKind kind,
                                         const StopSignal& stop = StopSignal());

// Whether an open file holds the volume that was made, as far as reading back its first and
// last chunks and a spread of others tells (all of them, up to a few dozen): its size and each
// chunk read match the check. The host is told to let the file's cached content go first, so
// that, on a file freshly opened after its sync, a medium that lost writes is caught.
enum class ReadBack { Matches, Differs, Unreadable };
ReadBack readBackChunks(const File& file, const ChunkedCheck& made);

// The chunks read back: every one where there are this many or fewer, else the first, the
// last and this many spread between them.
inline constexpr std::size_t kChunksReadBack = 64;
std::vector<std::uint64_t> chunksToReadBack(std::uint64_t chunkCount);

// The release before's digest of n bytes at offset: their words' weighted sum.
std::uint64_t weightedWordsDigest(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

}  // namespace velmoran
