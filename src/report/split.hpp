// A report split into partitions of its vocabulary, each partition a
// ranked report of its own in a file of its own: for the counts made on
// several hosts, whose partitions are summed apart and merged at the end
// (wordfreq-merge --split, which wordfreq-dask-count's workers run).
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

#include "core/records.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The partition of word among n: the 64-bit FNV-1a hash of its bytes,
// modulo n.  It depends on the bytes alone, never on the run's key, the
// host or its byte order, so that reports split on any hosts put each
// word in the same partition.
inline std::size_t partition_of(std::string_view word, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325U;
    for (const char c : word) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3U;
    }
    return static_cast<std::size_t>(h % n);
}

// The names of the n partitions' files, PREFIX0 to PREFIX(n-1).  They
// live as long as the program, since the Failure that names one is told
// after the writers are gone.
inline const std::vector<std::string>& split_names(std::string_view prefix, std::size_t n)
{
    static std::vector<std::string> names;
    names.clear();
    for (std::size_t i = 0; i != n; ++i)
        names.push_back(std::string(prefix) + std::to_string(i));
    return names;
}

// Writes the ranked records to n files PREFIX0 to PREFIX(n-1), made or
// emptied: each file the records of one partition, in their order, so a
// ranked report; together they hold every record once.  The buffers share
// about 1 MiB.
inline void write_split(const std::vector<Pair>& records, std::size_t n, std::string_view prefix)
{
    const std::vector<std::string>& names = split_names(prefix, n);
    std::vector<int> fds;
    std::vector<Buffered_report> files;
    files.reserve(n);
    const std::size_t buffer = std::max(std::size_t{4096}, (std::size_t{1} << 20) / n);
    try {
        for (const std::string& name : names) {
            const int fd = open_descriptor(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                throw Failure{name, errno};
            fds.push_back(fd);
            files.emplace_back(fd, name, buffer);
        }
        for (const Pair& p : records)
            files[partition_of(std::string_view(p.word.data(), p.word.size()), n)].write(p);
        for (Buffered_report& file : files)
            file.flush();
    } catch (const Failure&) {
        for (const int fd : fds)
            close(fd);
        throw;
    }
    for (std::size_t i = 0; i != fds.size(); ++i)
        if (close(fds[i]) < 0)
            throw Failure{names[i], errno};
}

}  // namespace wordfreq
