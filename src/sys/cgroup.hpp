// The limits that this process's control group (version 2) and the
// groups above it set: the one reader of them, for the memory it may use
// (sys/memory.hpp) and the CPUs it may run on (parallel/cpus.hpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The tightest limit that the file name of this process's cgroup and of
// each group above it sets, or 0 if none sets one.  The line "0::PATH" of
// /proc/self/cgroup names the group, whose files lie in
// /sys/fs/cgroup/PATH; limit(text) reads one file's text, and gives 0
// where it sets no limit (a "max", a file that is missing).
template <typename Limit>
std::uint64_t tightest_cgroup_limit(std::string_view name, Limit limit)
{
    const std::string groups = small_file("/proc/self/cgroup");
    const std::size_t line = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (line == std::string::npos)
        return 0;
    const std::size_t from = groups.find('/', line);
    if (from == std::string::npos)
        return 0;
    std::string path = groups.substr(from, groups.find('\n', from) - from);
    std::uint64_t tightest = 0;
    for (;;) {
        const std::uint64_t set = limit(small_file("/sys/fs/cgroup" + (path == "/" ? "" : path) + "/" + std::string(name)));
        if (set != 0)
            tightest = tightest == 0 ? set : std::min(tightest, set);
        if (path == "/")
            return tightest;
        path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
}

}  // namespace wordfreq
