/*
 * Takes the smaller of the affinity count and the quota, where a quota of zero sets no limit.
 */
#include "host/processors.h"

#include <algorithm>

namespace velmoran {

std::size_t processorsOfQuota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    // Rounds up: 150000 over 100000 gives 249999 / 100000, so 2.
    return static_cast<std::size_t>((quota + period - 1) / period);
}


std::size_t usableProcessors() {
    std::size_t processors = std::max<std::size_t>(hostAffinityProcessors(), 1);
    if (const std::size_t quota = hostQuotaProcessors(); quota > 0) processors = std::min(processors, quota);
    return processors;
}

}  // namespace velmoran
