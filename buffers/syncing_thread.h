#pragma once

#include <cstdint>
#include <exception>
#include <thread>

#include "common/progress.h"
#include "common/thread_safety.h"
#include "files/file_system.h"

namespace velmoran {

// A thread that, when asked, sets the disk to work on a span of a file that was written and
// syncs the file, while the thread that asks goes on, so that a disk which holds writes in a
// cache of its own takes them along the way, not all at the final sync. A failed sync ends
// it: the host may not report a failure twice, so it is never made again.
class SyncingThread {
public:
    SyncingThread() = default;
    ~SyncingThread() { stop(); }
    SyncingThread(const SyncingThread&) = delete;
    SyncingThread& operator=(const SyncingThread&) = delete;

    // Starts it for file unless it runs, telling progress, if given, what each sync put on the
    // disk; false when it cannot be started.
    bool start(const File& file, ProgressMeter* progress = nullptr) EXCLUDES(mutex_);
    // Asks it to set the disk to work on the span from..to, if not empty, and to sync the file.
    // A span not yet taken up grows to take this one in.
    void ask(std::uint64_t from, std::uint64_t to) EXCLUDES(mutex_);
    // Ends it once the sync it is making, if any, has returned; a sync still asked for is left
    // to the caller's own. Returns what a sync met, if one failed, and forgets it.
    std::exception_ptr stop() EXCLUDES(mutex_);

private:
    void syncWhileAsked() EXCLUDES(mutex_);

    // The file and the thread are the asking thread's.
    const File* file_ = nullptr;
    ProgressMeter* progress_ = nullptr;
    std::thread thread_;
    Mutex mutex_;
    ConditionVariable changed_;
    bool asked_ GUARDED_BY(mutex_) = false;
    // The span to set the disk to work on: empty once taken up.
    std::uint64_t from_ GUARDED_BY(mutex_) = 0;
    std::uint64_t to_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
