#pragma once

#include <cstddef>

namespace velmoran {

// How many processors this process may use at once: those of its affinity mask, fewer where
// a control group's processor quota allows less. At least one.
std::size_t usableProcessors();

// The quota of a control group as its file gives it ("max 100000", "150000 100000" for
// version 2; the two numbers of cfs_quota_us and cfs_period_us for version 1), in whole
// processors rounded up; 0 when there is no quota.
std::size_t processorsOfQuota(long long quota, long long period);

// The host's part, one file for each host: the processors of this process's affinity mask,
// and those the host's processor quota for it allows (0 where there is none).
std::size_t hostAffinityProcessors();
std::size_t hostQuotaProcessors();

}  // namespace velmoran
