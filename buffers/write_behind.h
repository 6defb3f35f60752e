#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "buffers/syncing_thread.h"
#include "common/progress.h"
#include "common/thread_safety.h"
#include "files/file_system.h"
#include "files/volume_check.h"

namespace velmoran {

// Appends to one file, from a given offset on, from threads of its own, so that the next bytes
// are read while the earlier ones are written. Bytes whose making is costly may be left to those
// threads (appendDeferred): each takes a whole buffer and makes its deferred bytes, side by side
// with the others; buffers are written one at a time in the order they were queued, by whichever
// thread finds the next one made. The appending thread, when it would wait for a free buffer,
// makes and writes queued ones itself; when it hands a buffer over while another is still
// queued, it makes that buffer's deferred bytes first. Each buffer is allocated at most once,
// when first used, and kept until the writer goes. While attached, nothing else writes the file;
// each write tells the host where it goes, and the file's position is left untold. Every byte is
// written once, in the order appended. The digests of what it appends are taken on the way, by
// the thread that finishes making each buffer. Once a span of the file is written, a thread of its own sets the disk to work on it and
// syncs the file while the run goes on, so that a disk which holds writes in a cache of its own
// takes them then, not all at the final sync.
class WriteBehind {
public:
    static constexpr std::size_t kMaxParameters = 192;

    // A deferred piece as its fill sees it: the parameters it was deferred with (a copy of a
    // trivially copyable object), its input bytes and where its output bytes go.
    struct DeferredPiece {
        const void* parameters = nullptr;
        const std::uint8_t* input = nullptr;
        std::size_t inputLength = 0;
        std::uint8_t* output = nullptr;
    };
    // Makes the output bytes of consecutive pieces of a buffer deferred with the same fill,
    // all in one call, so that it may work on them together.
    using Fill = void (*)(const DeferredPiece* pieces, std::size_t count);

    // Each buffer holds bufferSize bytes of output and up to bufferSize / 4 bytes of
    // deferred input. With no writers, the appending thread makes and writes each buffer
    // itself as it fills.
    WriteBehind(std::size_t bufferSize, std::size_t writers);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // How an attachment writes its file.
    struct Attachment {
        std::uint64_t start = 0;  // where the first byte appended goes
        // Synced on the way, or left to the caller.
        bool syncOnTheWay = true;
        // Writers of one file that share a turn write it one at a time: the host's own lock of
        // the file would have the waiting ones spin on processors the work needs.
        Mutex* writeTurn = nullptr;
        // Where the digests of what is appended go, if anywhere.
        ChunkDigests* digests = nullptr;
        // Told what the syncs on the way have put on the disk, if anyone watches.
        ProgressMeter* progress = nullptr;
    };
    // Starts appending to file, where it holds nothing this attachment must keep; the file
    // outlives the attachment.
    void attach(const File& file, const Attachment& attachment);
    void attach(const File& file) { attach(file, Attachment{}); }
    // Once attached: the file's room is set aside ahead of the writes, where the host offers
    // it, so that the file system need not find room as each one comes. The file's size runs
    // ahead of what is appended until finish sets it there.
    void setRoomAsideAhead();
    // Room for n bytes (at most the buffer size) after what has been appended.
    std::uint8_t* reserve(std::size_t n);
    // Appends the first n bytes of the room reserved last.
    void commit(std::size_t n);
    void append(const std::uint8_t* bytes, std::size_t n);
    // Appends outputLength bytes (at most the buffer size) that fill makes, on a writing
    // thread, from copies of the input (at most a quarter of the buffer size) and the
    // parameters (at most kMaxParameters bytes).
    void appendDeferred(std::size_t outputLength, Fill fill, const void* parameters, std::size_t parametersSize,
                        const std::uint8_t* input, std::size_t inputLength);
    // Returns once everything appended is written. A write that stored less than it was
    // given, or a sync on the way that failed, ends the run with "Disk full."; whatever a
    // write or that sync threw is thrown here. A write's failure may
    // also surface from the calls that append, which wait for free buffers.
    void finish();
    // Stops writing, dropping what is not yet written: the file may then be closed. After
    // finish or abandon, only attach may follow; the buffers, taken when first used, are kept
    // for it until the writer goes.
    void abandon();

    std::uint64_t appended() const { return current_ == nullptr ? 0 : current_->start + current_->length; }

private:
    struct Deferred {
        Fill fill = nullptr;
        alignas(std::max_align_t) std::array<std::uint8_t, kMaxParameters> parameters{};
        std::size_t inputOffset = 0;
        std::size_t inputLength = 0;
        std::size_t outputOffset = 0;
    };
    // Buffers beyond one per writer: the one being filled, and those queued while the
    // writers are busy, so that reading, making and writing overlap.
    static constexpr std::size_t kSpareBuffers = 4;
    static constexpr std::size_t kMaxDeferred = 64;
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::unique_ptr<std::uint8_t[]> input;
        std::size_t length = 0;
        std::size_t inputLength = 0;
        std::uint64_t start = 0;  // the file offset of the first byte
        std::uint64_t sequence = 0;
        std::array<Deferred, kMaxDeferred> deferred{};
        std::size_t deferredCount = 0;
        bool deferredMade = false;
    };

    // Queues the current buffer and makes a free one current, waiting for it if need be.
    void rotate();
    // Sets room aside past position, once the room set aside before comes near it.
    void setRoomAsideBeyond(std::uint64_t position);
    void startBuffer(Buffer& buffer, std::uint64_t start);
    // Starts the writing threads when the first buffer is handed over.
    void startWriters();
    // Once a span is written, sets the disk to work on it (or asks the syncing thread to) and
    // asks the syncing thread to make it durable.
    void startWriteback();
    // Makes a buffer's deferred bytes, unless they were made before it was queued.
    static void makeDeferred(Buffer& buffer);
    // Makes a buffer's deferred bytes if need be and takes its digests.
    void fillDeferred(Buffer& buffer);
    // Writes a buffer; false when the file took less than it was given.
    bool write(Buffer& buffer);
    // Makes a buffer's deferred bytes, writes it, or both; the failure met, if any.
    std::exception_ptr tryFill(Buffer& buffer);
    std::exception_ptr tryWrite(Buffer& buffer);
    std::exception_ptr complete(Buffer& buffer);
    void work() EXCLUDES(mutex_);
    // Waits until done() or a failure; meanwhile the waiting thread makes and writes queued
    // buffers itself rather than sleep while they wait.
    template <typename Done>
    void helpUntil(Done done) REQUIRES(mutex_);
    // Makes a buffer taken off the queue and writes the buffers made, if no other thread is
    // writing; it lets the lock go while it makes the buffer.
    void makeAndWrite(Buffer& buffer) REQUIRES(mutex_);
    // Writes the buffers made, for as long as the next one to write is among them.
    void writeMadeBuffers() REQUIRES(mutex_);
    // Throws the failure a write met, if one did.
    void throwFailure() const REQUIRES(mutex_);

    // Who may touch what. The appending thread alone changes file_, writeTurn_ and digests_,
    // and only while no other thread runs; the writing threads read them. The appending thread
    // alone: current_ and the buffer it points at, nextSequence_, writebackAsked_,
    // writersStarted_, writers_, syncing_. Under mutex_ (as marked): the lists and which list a
    // buffer is on; a buffer taken off a list belongs to the thread that took it. The syncing
    // thread has a lock of its own, taken under no other: with no writers, the appending thread
    // holds mutex_ while it makes and writes each buffer. Waiting threads sleep on the condition
    // variables; none spins.
    const File* file_ = nullptr;
    Mutex* writeTurn_ = nullptr;
    ChunkDigests* digests_ = nullptr;
    std::size_t bufferSize_;
    std::size_t inputSize_;
    std::size_t writerCount_;
    std::vector<Buffer> buffers_;
    Buffer* current_ = nullptr;
    std::uint64_t nextSequence_ = 0;

    Mutex mutex_;
    // The end of what the writing threads have written, and of what the disk was asked to
    // start on.
    std::atomic<std::uint64_t> written_{0};
    std::uint64_t writebackAsked_ = 0;
    bool syncOnTheWay_ = true;
    ProgressMeter* progress_ = nullptr;
    // The end of the room set aside, whether more is to be, and whether any was asked for
    // (a refusal may have set some aside all the same).
    std::uint64_t roomAside_ = 0;
    bool roomAhead_ = false;
    bool roomAsked_ = false;
    ConditionVariable queuedChanged_;
    ConditionVariable freeChanged_;
    std::vector<Buffer*> queued_ GUARDED_BY(mutex_);
    std::vector<Buffer*> made_ GUARDED_BY(mutex_);  // made, waiting for the buffers before them to be written
    std::vector<Buffer*> free_ GUARDED_BY(mutex_);
    std::uint64_t turn_ GUARDED_BY(mutex_) = 0;        // the sequence number of the buffer to write next
    bool writing_ GUARDED_BY(mutex_) = false;          // a thread is writing made buffers
    std::size_t outstanding_ GUARDED_BY(mutex_) = 0;   // buffers queued or being made and written
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
    bool writersStarted_ = false;
    std::vector<std::thread> writers_;  // none: buffers are made and written as they are queued
    SyncingThread syncing_;
};

}  // namespace velmoran
