#include "buffers/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace velmoran {

void ReadAhead::attach(const File& file) {
    file_ = &file;
    fileSize_ = file.size().value_or(0);
    recordStarts_ = {};
    bufferStart_ = 0;
    bufferLength_ = 0;
    position_ = 0;
}

std::size_t ReadAhead::held() const {
    if (position_ < bufferStart_ || position_ > bufferStart_ + bufferLength_) return 0;
    return static_cast<std::size_t>(bufferStart_ + bufferLength_ - position_);
}

bool ReadAhead::hold(std::size_t wanted) {
    const std::size_t kept = held();
    if (kept >= wanted) return true;
    const std::uint64_t next = position_ + kept;
    if (kept > 0) std::memmove(buffer_.get(), buffer_.get() + (position_ - bufferStart_), kept);
    bufferStart_ = position_;
    bufferLength_ = kept;
    // Up to where the next record begins, when the buffer holds that much: no byte of it
    // is read twice, and the rest of this one comes in the same call.
    std::size_t span = std::max(kSmallestRead, wanted);
    const auto following = std::upper_bound(recordStarts_.begin(), recordStarts_.end(), position_);
    if (following != recordStarts_.end() && *following - position_ <= capacity_) {
        span = std::max<std::size_t>(wanted, *following - position_);
    }
    const std::size_t ahead = std::min(span, capacity_) - kept;
    std::optional<std::size_t> got = file_->readAt(next, buffer_.get() + kept, ahead);
    // Bytes ahead of what was asked may be unreadable where the asked ones are not: a run
    // fails only on bytes it needs.
    if (!got && ahead > wanted - kept) got = file_->readAt(next, buffer_.get() + kept, wanted - kept);
    if (!got) return false;
    bufferLength_ += *got;
    return true;
}

std::optional<std::size_t> ReadAhead::read(void* buffer, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    while (total < n) {
        const std::uint8_t* bytes = nullptr;
        const std::size_t wanted = std::min(n - total, capacity_);
        const std::optional<std::size_t> got = view(wanted, bytes);
        if (!got) return std::nullopt;
        std::memcpy(out + total, bytes, *got);
        total += *got;
        if (*got < wanted) break;
    }
    return total;
}

std::optional<std::size_t> ReadAhead::view(std::size_t n, const std::uint8_t*& bytes) {
    n = std::min(n, capacity_);
    if (!hold(n)) return std::nullopt;
    const std::size_t got = std::min(n, held());
    bytes = buffer_.get() + (position_ - bufferStart_);
    position_ += got;
    return got;
}

void ReadAhead::seek(std::int64_t offset, SeekOrigin origin) {
    const std::int64_t target = origin == SeekOrigin::Start ? offset : static_cast<std::int64_t>(position_) + offset;
    if (target >= 0) position_ = static_cast<std::uint64_t>(target);
}

}  // namespace velmoran
