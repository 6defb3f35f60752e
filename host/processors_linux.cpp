/*
 * Counts processors on Linux from the scheduler's affinity mask and from the control group files,
 * version 2 tried before version 1.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <thread>

#include "host/processors.h"

namespace velmoran {

std::size_t hostAffinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t hostQuotaProcessors() {
    std::ifstream version2("/sys/fs/cgroup/cpu.max");
    std::string quota;
    long long period = 0;
    // The quota is read as a string because "max" would fail a numeric read.
    if (version2 >> quota >> period) {
        return quota == "max" ? 0 : processorsOfQuota(std::strtoll(quota.c_str(), nullptr, 10), period);
    }
    std::ifstream quotaFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream periodFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    long long version1Quota = 0;
    // Version 1 gives -1 for no quota, which processorsOfQuota turns into 0.
    if (quotaFile >> version1Quota && periodFile >> period) return processorsOfQuota(version1Quota, period);
    return 0;
}


}  // namespace velmoran
