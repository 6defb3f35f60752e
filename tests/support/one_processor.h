#pragma once

#ifdef __linux__
#include <sched.h>
#endif

namespace velmoran::fixtures {

// While it lives, the calling thread, and the threads it starts, may use one processor: a run
// converts as it does on a machine of one. Where the host cannot be told, nothing changes.
class OnOneProcessor {
public:
    OnOneProcessor() {
#ifdef __linux__
        const int current = ::sched_getcpu();
        if (current < 0 || ::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(current, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
#endif
    }
    ~OnOneProcessor() {
#ifdef __linux__
        if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
#endif
    }
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

    bool pinned() const { return pinned_; }

private:
#ifdef __linux__
    cpu_set_t before_{};
#endif
    bool pinned_ = false;
};

}  // namespace velmoran::fixtures
