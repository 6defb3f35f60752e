/*
 * Counts processors on Windows from the process's affinity mask and from the rate limit of its
 * job, if that is a hard cap.
 */
#include <windows.h>

#include <bit>
#include <cstdint>

#include "host/processors.h"

namespace velmoran {

std::size_t hostAffinityProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
    return static_cast<std::size_t>(std::popcount(static_cast<std::uintptr_t>(process)));
}

// A job's processor rate limit: in hundredths of a percent of all the machine's processors.
std::size_t hostQuotaProcessors() {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    // A null job handle asks about the job this process runs in; without a hard cap the rate is no
    // firm limit.
    if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) ||
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0 ||
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) == 0) {
        return 0;
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    // A CpuRate of 2500 on 8 processors gives 20000 / 10000, so 2.
    return processorsOfQuota(static_cast<long long>(rate.CpuRate) * info.dwNumberOfProcessors, 10000);
}

}  // namespace velmoran
