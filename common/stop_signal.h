#pragma once

#include <csignal>

#include "common/failure.h"

namespace velmoran {

// The flag a signal handler sets when the run is to stop, checked between pieces of work.
class StopSignal {
public:
    StopSignal() = default;
    explicit StopSignal(const volatile std::sig_atomic_t* flag) : flag_(flag) {}

    // Ends the run by the signal that asked it to stop, if one did.
    void check() const {
        if (flag_ != nullptr && *flag_ != 0) throw Interrupted(*flag_);
    }

private:
    const volatile std::sig_atomic_t* flag_ = nullptr;
};

}  // namespace velmoran
