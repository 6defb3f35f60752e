#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "files/file_system.h"

namespace velmoran {

// Reads one file through a buffer, so that a walk over it by many small reads and short
// seeks (headers, chunk heads) costs one read of the host. A read of the host takes what is
// asked, and never less than a small span, which holds a record's headers: records read out
// of order, each once, so cost the host their own bytes and little more. Told where the
// records the file holds begin, a read takes instead all the bytes up to the next one's start
// when they fit the buffer, so that a record costs one read of the host. It keeps the position
// itself and tells the host where each read begins: while attached, nothing else reads the
// file, and its position is left untold.
class ReadAhead {
public:
    static constexpr std::size_t kSmallestRead = 1024;

    explicit ReadAhead(std::size_t capacity)
        : capacity_(capacity), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

    // Starts reading file from its first byte; the file outlives the attachment. Where the
    // records begin is forgotten.
    void attach(const File& file);
    // The file's size when it was attached (0 where the host could not tell it).
    std::uint64_t fileSize() const { return fileSize_; }
    // The offsets at which the file's records begin, sorted, each once; they outlive the
    // attachment, and may be shared by readers on other threads.
    void expectRecordsAt(std::span<const std::uint32_t> starts) { recordStarts_ = starts; }

    // As File::read: up to n bytes, fewer only at the end of the file, nothing on a read error.
    std::optional<std::size_t> read(void* buffer, std::size_t n);
    // The next n bytes (at most the capacity) in place, valid until the next call; fewer
    // only at the end of the file, nothing on a read error.
    std::optional<std::size_t> view(std::size_t n, const std::uint8_t*& bytes);
    // As FileSystem::seek: a position before the start of the file is refused.
    void seek(std::int64_t offset, SeekOrigin origin);

    std::size_t capacity() const { return capacity_; }
    std::uint64_t position() const { return position_; }
    // Why the last read that failed did, in the host's words.
    std::string failureReason() const { return file_ ? file_->failureReason() : std::string(); }

private:
    // Bytes held from the position on.
    std::size_t held() const;
    // Holds at least wanted bytes from the position on, or all the file has; false when
    // even those cannot be read.
    bool hold(std::size_t wanted);

    const File* file_ = nullptr;
    std::uint64_t fileSize_ = 0;
    std::size_t capacity_;
    std::span<const std::uint32_t> recordStarts_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // never read before it is filled
    std::uint64_t bufferStart_ = 0;  // the file offset of the buffer's first byte
    std::size_t bufferLength_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace velmoran
