/*
 * One mutex-guarded request, a flag and a span, passes from the asking thread to a worker, which
 * takes it up and releases the lock for the slow disk work. Requests made meanwhile merge into
 * one, so ask() does not wait for a sync. A failure stays stored until stop() joins the worker and
 * returns it.
 */
#include "buffers/syncing_thread.h"

#include <system_error>
#include <utility>

#include "common/failure.h"

namespace velmoran {

bool SyncingThread::start(const File& file, ProgressMeter* progress) {
    // A worker that ended on a failure stays joinable until stop(), so this still returns true and
    // later requests go unserved.
    if (thread_.joinable()) return true;
    file_ = &file;
    progress_ = progress;
    {
        const MutexLock lock(mutex_);
        asked_ = false;
        from_ = to_ = 0;
        stopping_ = false;
        failure_ = nullptr;
    }
    try {
        thread_ = std::thread([this] { syncWhileAsked(); });
    } catch (const std::system_error&) {
        // Without it the final sync makes the whole file durable: slower, never less safe.
        return false;
    }
    return true;
}

void SyncingThread::ask(std::uint64_t from, std::uint64_t to) {
    {
        const MutexLock lock(mutex_);
        // A pending span keeps its start: 0..16, then 16..32, becomes 0..32.
        if (from_ == to_) from_ = from;
        to_ = to;
        asked_ = true;
    }
    changed_.notify_one();
}

void SyncingThread::syncWhileAsked() {
    MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && !asked_) changed_.wait(mutex_);
        if (stopping_) return;
        asked_ = false;
        const std::uint64_t from = from_;
        const std::uint64_t to = to_;
        from_ = to_;
        lock.unlock();
        // What was written by now, later writes perhaps with it.
        const std::exception_ptr failure = failureOf([this, from, to] {
            if (to > from) file_->startWriteback(from, to - from);
            if (!file_->sync()) throw Failure(ExitCode::DiskFull).because(file_->failureReason());
            if (progress_ != nullptr) progress_->onDisk(to);
        });
        lock.lock();
        failure_ = failure;
        if (failure) return;
    }
}

std::exception_ptr SyncingThread::stop() {
    {
        const MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    // Joined with the lock released, since the worker needs it to store its result and see
    // stopping_.
    if (thread_.joinable()) thread_.join();
    const MutexLock lock(mutex_);
    return std::exchange(failure_, nullptr);
}

}  // namespace velmoran
