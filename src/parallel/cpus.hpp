// The CPUs this process may run on: its affinity mask, within its cgroup's
// CPU quota.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "sys/cgroup.hpp"

namespace wordfreq {

// The CPUs that the CPU quotas of the process's cgroup (version 2) and of
// the groups above it allow, rounded up, or 0 if none is set: each
// group's cpu.max holds "QUOTA PERIOD" in microseconds, or "max PERIOD".
inline std::size_t quota_cpus()
{
    return static_cast<std::size_t>(tightest_cgroup_limit("", "cpu.max", [](const std::string& max) -> std::uint64_t {
        unsigned long long quota = 0, period = 0;
        if (std::sscanf(max.c_str(), "%llu %llu", &quota, &period) != 2 || quota == 0 || period == 0)
            return 0;
        return (quota + period - 1) / period;
    }));
}

// The CPUs this process may run on: its affinity mask, and no more than
// its cgroup's CPU quota allows.
inline std::size_t available_cpus()
{
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    const std::size_t quota = quota_cpus();
    return quota == 0 ? cpus : std::min(cpus, quota);
}

}  // namespace wordfreq
