#pragma once

#include <atomic>

#include "common/failure.h"

namespace velmoran {

// The flag a stop request sets: a signal handler on POSIX, the console's handler thread on
// Windows. Lock-free, so a signal handler may store to it and another thread read it.
using StopFlag = std::atomic<int>;
static_assert(StopFlag::is_always_lock_free);

// The run's view of the flag, checked between pieces of work.
class StopSignal {
public:
    StopSignal() = default;
    explicit StopSignal(const StopFlag* flag) : flag_(flag) {}

    // Ends the run by the signal that asked it to stop, if one did.
    void check() const {
        if (flag_ == nullptr) return;
        if (const int signalNumber = flag_->load(std::memory_order_relaxed); signalNumber != 0) throw Interrupted(signalNumber);
    }

private:
    const StopFlag* flag_ = nullptr;
};

}  // namespace velmoran
