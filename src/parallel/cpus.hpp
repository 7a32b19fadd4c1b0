// The CPUs this process may run on: its affinity mask, within its cgroup's
// CPU quota.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "sys/io.hpp"

namespace wordfreq {

// The start of a small file of the system's, such as one of /proc or
// /sys, or "" if it cannot be read.
inline std::string small_file(const std::string& path)
{
    const int fd = open_descriptor(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    char text[4096];
    ssize_t n = 0;
    while ((n = read(fd, text, sizeof text)) < 0 && errno == EINTR) { }
    close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The CPUs that the CPU quotas of the process's cgroup (version 2) and of
// the groups above it allow, rounded up, or 0 if none is set.  The line
// "0::PATH" of /proc/self/cgroup names the group, and each group's
// cpu.max holds "QUOTA PERIOD" in microseconds, or "max PERIOD".
inline std::size_t quota_cpus()
{
    const std::string groups = small_file("/proc/self/cgroup");
    const std::size_t line = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (line == std::string::npos)
        return 0;
    const std::size_t from = groups.find('/', line);
    if (from == std::string::npos)
        return 0;
    std::string path = groups.substr(from, groups.find('\n', from) - from);
    std::size_t cpus = 0;
    for (;;) {
        unsigned long long quota = 0, period = 0;
        const std::string max = small_file("/sys/fs/cgroup" + (path == "/" ? "" : path) + "/cpu.max");
        if (std::sscanf(max.c_str(), "%llu %llu", &quota, &period) == 2 && quota > 0 && period > 0) {
            const auto allowed = static_cast<std::size_t>((quota + period - 1) / period);
            cpus = cpus == 0 ? allowed : std::min(cpus, allowed);
        }
        if (path == "/")
            return cpus;
        path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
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
