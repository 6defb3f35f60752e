#include "buffers/write_behind.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/failure.h"


namespace velmoran {

namespace {

// The disk is set to work on what was written this much at a time, while the run goes on,
// so that little is left for the sync that makes the new volume durable.
constexpr std::uint64_t kWritebackSpan = 16 * 1024 * 1024;
// How far past the writes the file's room is set aside, when it is: as far as they have come,
// within these bounds, so that a small file is given little more than it holds. More is set
// aside once the writes come within half of it.
constexpr std::uint64_t kLeastRoomAhead = 64 * 1024;
constexpr std::uint64_t kMostRoomAhead = 64 * 1024 * 1024;

}  // namespace

WriteBehind::WriteBehind(std::size_t bufferSize, std::size_t writers)
    : bufferSize_(bufferSize),
      inputSize_(bufferSize / 4),
      writerCount_(writers),
      buffers_(writerCount_ + kSpareBuffers) {
    queued_.reserve(buffers_.size());
    made_.reserve(buffers_.size());
    free_.reserve(buffers_.size());
}

WriteBehind::~WriteBehind() { abandon(); }

void WriteBehind::attach(const File& file, const Attachment& attachment) {
    abandon();
    const std::uint64_t start = attachment.start;
    file_ = &file;
    writeTurn_ = attachment.writeTurn;
    digests_ = attachment.digests;
    syncOnTheWay_ = attachment.syncOnTheWay;
    progress_ = attachment.progress;
    roomAside_ = start;
    roomAhead_ = false;
    roomAsked_ = false;
    written_ = start;
    writebackAsked_ = start;
    nextSequence_ = 0;
    {
        // No other thread runs yet.
        const MutexLock lock(mutex_);
        stopping_ = false;
        failure_ = nullptr;
        turn_ = 0;
        outstanding_ = 0;
        queued_.clear();
        made_.clear();
        free_.clear();
        writing_ = false;
        for (Buffer& buffer : buffers_) free_.push_back(&buffer);
        current_ = free_.back();
        free_.pop_back();
    }
    startBuffer(*current_, start);
    writersStarted_ = false;
}

void WriteBehind::startWriters() {
    writersStarted_ = true;
    try {
        while (writers_.size() < writerCount_) writers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads only make the run slower; with none, the run writes itself.
    }
}

void WriteBehind::startBuffer(Buffer& buffer, std::uint64_t start) {
    // Taken when first used, so that a small run does not take the memory of a large one.
    if (!buffer.bytes) {
        buffer.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize_);
        buffer.input = std::make_unique_for_overwrite<std::uint8_t[]>(inputSize_);
    }
    buffer.length = 0;
    buffer.inputLength = 0;
    buffer.start = start;
    buffer.sequence = nextSequence_++;
    buffer.deferredCount = 0;
    buffer.deferredMade = false;
}

void WriteBehind::throwFailure() const {
    if (failure_) std::rethrow_exception(failure_);
}

void WriteBehind::setRoomAsideAhead() {
    roomAhead_ = true;
    setRoomAsideBeyond(appended());
}

void WriteBehind::setRoomAsideBeyond(std::uint64_t position) {
    const std::uint64_t ahead = std::clamp(position, kLeastRoomAhead, kMostRoomAhead);
    if (!roomAhead_ || position + ahead / 2 <= roomAside_) return;
    roomAside_ = position + ahead;
    roomAsked_ = true;
    // A host that sets no more aside (a disk nearly full) leaves the writes to find room.
    roomAhead_ = file_->reserveSpace(roomAside_);
}

void WriteBehind::rotate() {
    if (!writersStarted_) startWriters();
    const std::uint64_t next = appended();
    setRoomAsideBeyond(next);
    MutexLock lock(mutex_);
    throwFailure();
    if (writers_.empty()) {
        failure_ = complete(*current_);
        throwFailure();
        written_.store(next, std::memory_order_release);
        startBuffer(*current_, next);
        lock.unlock();
        // Without writing threads too, the disk takes the volume while it is made, not all at
        // the final sync.
        startWriteback();
        return;
    }
    if (!queued_.empty()) {
        // The writers are behind: the run makes this buffer's deferred bytes itself, from input
        // still in its own processor's caches, and leaves the digest and the write to them.
        lock.unlock();
        const std::exception_ptr makeFailure = failureOf([this] { makeDeferred(*current_); });
        lock.lock();
        if (makeFailure && !failure_) failure_ = makeFailure;
    }
    // Every other buffer queued means the writers are busy: rather than wait for a free one,
    // the run makes (and, when its turn has come, writes) a queued buffer itself.
    helpUntil([this]() REQUIRES(mutex_) { return !free_.empty(); });
    throwFailure();
    queued_.push_back(current_);
    ++outstanding_;
    current_ = free_.back();
    free_.pop_back();
    startBuffer(*current_, next);
    queuedChanged_.notify_one();
    lock.unlock();
    startWriteback();
}

void WriteBehind::startWriteback() {
    if (!syncOnTheWay_) return;
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    if (written < writebackAsked_ + kWritebackSpan) return;
    const std::uint64_t from = writebackAsked_;
    writebackAsked_ = written;
    // Setting the disk to work on a span is processor work. With writing threads it is left to
    // the syncing thread, off the run's own thread, which paces the run; with none there is no
    // processor to spare, and handing it over would only add a switch.
    const bool syncing = syncing_.start(*file_, progress_);
    if (syncing && !writers_.empty()) {
        syncing_.ask(from, written);
        return;
    }
    file_->startWriteback(from, written - from);
    if (syncing) syncing_.ask(written, written);
}

std::uint8_t* WriteBehind::reserve(std::size_t n) {
    if (n > bufferSize_) throw std::length_error("reservation larger than a buffer");
    if (bufferSize_ - current_->length < n) rotate();
    return current_->bytes.get() + current_->length;
}

void WriteBehind::commit(std::size_t n) { current_->length += n; }

void WriteBehind::append(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        if (current_->length == bufferSize_) rotate();
        const std::size_t taken = std::min(n, bufferSize_ - current_->length);
        std::memcpy(current_->bytes.get() + current_->length, bytes, taken);
        current_->length += taken;
        bytes += taken;
        n -= taken;
    }
}

void WriteBehind::appendDeferred(std::size_t outputLength, Fill fill, const void* parameters,
                                 std::size_t parametersSize, const std::uint8_t* input, std::size_t inputLength) {
    if (outputLength > bufferSize_ || inputLength > inputSize_ || parametersSize > kMaxParameters) {
        throw std::length_error("deferred piece larger than a buffer");
    }
    if (bufferSize_ - current_->length < outputLength || inputSize_ - current_->inputLength < inputLength ||
        current_->deferredCount == kMaxDeferred) {
        rotate();
    }
    Buffer& buffer = *current_;
    Deferred& deferred = buffer.deferred[buffer.deferredCount++];
    deferred.fill = fill;
    std::memcpy(deferred.parameters.data(), parameters, parametersSize);
    deferred.inputOffset = buffer.inputLength;
    deferred.inputLength = inputLength;
    deferred.outputOffset = buffer.length;
    std::memcpy(buffer.input.get() + buffer.inputLength, input, inputLength);
    buffer.inputLength += inputLength;
    buffer.length += outputLength;
}

void WriteBehind::finish() {
    // What fits in one buffer is written by the run itself: threads would cost more than they save.
    writersStarted_ = true;
    const std::uint64_t size = appended();
    rotate();
    {
        const MutexLock lock(mutex_);
        helpUntil([this]() REQUIRES(mutex_) { return outstanding_ == 0; });
        throwFailure();
    }
    // A sync still asked for is left to the caller's final one.
    if (const std::exception_ptr syncFailure = syncing_.stop()) std::rethrow_exception(syncFailure);
    if (roomAsked_ && !file_->setSize(size)) throw Failure(ExitCode::DiskFull).because(file_->failureReason());
    abandon();
}

void WriteBehind::abandon() {
    {
        const MutexLock lock(mutex_);
        stopping_ = true;
    }
    queuedChanged_.notify_all();
    for (std::thread& writer : writers_) writer.join();
    writers_.clear();
    syncing_.stop();
    current_ = nullptr;
}

void WriteBehind::makeDeferred(Buffer& buffer) {
    if (buffer.deferredMade) return;
    std::array<DeferredPiece, kMaxDeferred> pieces;
    for (std::size_t first = 0; first < buffer.deferredCount;) {
        const Fill fill = buffer.deferred[first].fill;
        std::size_t count = 0;
        for (; first + count < buffer.deferredCount && buffer.deferred[first + count].fill == fill; ++count) {
            const Deferred& deferred = buffer.deferred[first + count];
            pieces[count] = {deferred.parameters.data(), buffer.input.get() + deferred.inputOffset, deferred.inputLength,
                             buffer.bytes.get() + deferred.outputOffset};
        }
        fill(pieces.data(), count);
        first += count;
    }
    buffer.deferredMade = true;
}

void WriteBehind::fillDeferred(Buffer& buffer) {
    makeDeferred(buffer);
    if (digests_ != nullptr) digests_->add(buffer.start, buffer.bytes.get(), buffer.length);
}

bool WriteBehind::write(Buffer& buffer) {
    if (buffer.length == 0) return true;
    if (writeTurn_ == nullptr) return file_->writeAt(buffer.start, buffer.bytes.get(), buffer.length);
    const MutexLock turn(*writeTurn_);
    return file_->writeAt(buffer.start, buffer.bytes.get(), buffer.length);
}

std::exception_ptr WriteBehind::tryFill(Buffer& buffer) {
    return failureOf([this, &buffer] { fillDeferred(buffer); });
}

std::exception_ptr WriteBehind::tryWrite(Buffer& buffer) {
    return failureOf([this, &buffer] {
        if (!write(buffer)) throw Failure(ExitCode::DiskFull).because(file_->failureReason());
    });
}

std::exception_ptr WriteBehind::complete(Buffer& buffer) {
    if (std::exception_ptr failure = tryFill(buffer)) return failure;
    return tryWrite(buffer);
}

template <typename Done>
void WriteBehind::helpUntil(Done done) {
    while (!done() && !failure_) {
        if (queued_.empty()) {
            while (!done() && !failure_ && queued_.empty()) freeChanged_.wait(mutex_);
            continue;
        }
        Buffer* buffer = queued_.front();
        queued_.erase(queued_.begin());
        makeAndWrite(*buffer);
    }
}

void WriteBehind::makeAndWrite(Buffer& buffer) {
    const bool failed = failure_ != nullptr;
    // Buffers are made side by side; whichever thread finds the next one to write made
    // writes it, so no thread waits for another's turn.
    mutex_.unlock();
    // A fill that throws here ends the run as a failure, not the process.
    const std::exception_ptr fillFailure = failed ? nullptr : tryFill(buffer);
    mutex_.lock();
    if (fillFailure && !failure_) failure_ = fillFailure;
    made_.push_back(&buffer);
    if (writing_) return;
    writing_ = true;
    writeMadeBuffers();
    writing_ = false;
}

void WriteBehind::work() {
    const MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && queued_.empty()) queuedChanged_.wait(mutex_);
        if (stopping_) return;
        Buffer* buffer = queued_.front();
        queued_.erase(queued_.begin());
        makeAndWrite(*buffer);
    }
}

void WriteBehind::writeMadeBuffers() {
    for (;;) {
        const auto next = std::find_if(made_.begin(), made_.end(), [this](const Buffer* made) REQUIRES(mutex_) {
            return made->sequence == turn_;
        });
        if (next == made_.end() || stopping_) return;
        Buffer* buffer = *next;
        made_.erase(next);
        if (!failure_) {
            mutex_.unlock();
            const std::exception_ptr failure = tryWrite(*buffer);
            mutex_.lock();
            if (failure) failure_ = failure;
            if (!failure) written_.store(buffer->start + buffer->length, std::memory_order_release);
        }
        ++turn_;
        --outstanding_;
        free_.push_back(buffer);
        freeChanged_.notify_one();
    }
}

}  // namespace velmoran
