// The limits that this process's control group and the groups above it
// set, in cgroup v2 or in a controller's hierarchy of cgroup v1: the one
// reader of them, for the memory it may use (sys/memory.hpp) and the
// CPUs it may run on (parallel/cpus.hpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Whether the list of names split by commas holds name.
inline bool lists(std::string_view list, std::string_view name)
{
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        if (list.substr(at, end - at) == name)
            return true;
        at = end + 1;
    }
    return false;
}

// The path of this process's group in cgroup v2 (controller empty) or in
// cgroup v1's hierarchy of controller, as /proc/self/cgroup names it:
// its line "0::PATH", or a line "N:CONTROLLERS:PATH" whose controllers,
// split by commas, hold controller; "" if there is none.
inline std::string cgroup_path(std::string_view controller)
{
    const std::string groups = small_file("/proc/self/cgroup");
    for (std::size_t at = 0; at < groups.size();) {
        const std::size_t end = std::min(groups.find('\n', at), groups.size());
        const std::string_view line = std::string_view(groups).substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find(':'), second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos || line.substr(second + 1).rfind('/', 0) != 0)
            continue;
        const std::string_view hierarchy = line.substr(0, first), names = line.substr(first + 1, second - first - 1);
        if (controller.empty() ? hierarchy == "0" && names.empty() : lists(names, controller))
            return std::string(line.substr(second + 1));
    }
    return {};
}

// The tightest limit that the file name of this process's cgroup and of
// each group above it sets, or 0 if none sets one, in cgroup v2 where
// controller is empty, else in cgroup v1's hierarchy of controller (a v1
// file's name, such as memory.limit_in_bytes).  The group's files lie at
// its path (cgroup_path()) under the hierarchy's mount, where systemd
// and the container runtimes mount it: v2's at /sys/fs/cgroup, alone, or
// at /sys/fs/cgroup/unified beside v1's; v1's at /sys/fs/cgroup/CONTROLLER.
// A group mounted as a hierarchy's root, as a container's is, has no
// folder of its path there: the walk up meets the mount's root, which is
// it.  limit(text) reads one file's text, and gives 0 where it sets no
// limit (a "max", a file that is missing).
template <typename Limit>
std::uint64_t tightest_cgroup_limit(std::string_view controller, std::string_view name, Limit limit)
{
    const std::string group = cgroup_path(controller);
    if (group.empty())
        return 0;
    const std::vector<std::string> roots = controller.empty() ? std::vector<std::string>{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}
                                                              : std::vector<std::string>{"/sys/fs/cgroup/" + std::string(controller)};
    std::uint64_t tightest = 0;
    for (const std::string& root : roots) {
        for (std::string path = group;;) {
            const std::uint64_t set = limit(small_file(root + (path == "/" ? "" : path) + "/" + std::string(name)));
            if (set != 0)
                tightest = tightest == 0 ? set : std::min(tightest, set);
            if (path == "/")
                break;
            path.erase(std::max<std::size_t>(path.rfind('/'), 1));
        }
    }
    return tightest;
}

}  // namespace wordfreq
