// A report split into partitions of its vocabulary, each partition a
// ranked report of its own in a file of its own: for the counts made on
// several hosts, whose partitions are summed apart and merged at the end
// (wordfreq-merge --split, which wordfreq-dask-count's workers run, and
// wordfreq-merge --ranked, which checks each word's partition).
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// The 64-bit FNV-1a hash of a word's bytes, by which its partition is
// told.  It depends on the bytes alone, never on the run's key, the host
// or its byte order, so that reports split on any hosts put each word in
// the same partition.
inline std::uint64_t split_hash(std::string_view word)
{
    std::uint64_t h = 0xcbf29ce484222325U;
    for (const char c : word) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3U;
    }
    return h;
}

// The most partitions a report is split into.
constexpr std::size_t max_partitions = 65536;

// The partition of word among n: its split_hash() modulo n.
inline std::size_t partition_of(std::string_view word, std::size_t n) { return static_cast<std::size_t>(split_hash(word) % n); }

// The names of the n partitions' files, PREFIX0 to PREFIX(n-1), and the
// folder they are named in: the prefix up to its last "/", or ".".
struct Split_names {
    std::string folder;
    std::vector<std::string> files;
};

inline Split_names split_names(std::string_view prefix, std::size_t n)
{
    Split_names names;
    const std::size_t slash = prefix.rfind('/');
    names.folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(prefix.substr(0, slash));
    for (std::size_t i = 0; i != n; ++i)
        names.files.push_back(std::string(prefix) + std::to_string(i));
    return names;
}

// The most partitions written in one pass over the records, each file
// open with a buffer of its own: the buffers share 1 MiB, each of 4 KiB
// at least, so up to 16 MiB.  (Written in turn, 2,000 partitions of 5 M
// records took 1.18 times as long.)
constexpr std::size_t split_files_at_once = 4096;

// The indices of the records, ordered by partition of n, each
// partition's in the records' order (a counting sort, which hashes each
// word twice rather than keep its partition), and where each partition's
// begin, n + 1 of them.
template <typename Index>
void order_by_partition(const std::vector<Pair>& records, std::size_t n, std::vector<Index>& order, std::vector<std::size_t>& starts)
{
    starts.assign(n + 1, 0);
    for (const Pair& p : records)
        ++starts[partition_of(p.word.view(), n) + 1];
    for (std::size_t i = 0; i != n; ++i)
        starts[i + 1] += starts[i];
    std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
    order.resize(records.size());
    for (std::size_t i = 0; i != records.size(); ++i)
        order[at[partition_of(records[i].word.view(), n)]++] = static_cast<Index>(i);
}

// Writes each partition of n in turn, one file open at a time, from the
// records ordered by partition; make(p) opens partition p's file.
template <typename Index, typename Make>
void write_partitions_in_turn(const std::vector<Pair>& records, std::size_t n, const Split_names& names, Make make)
{
    std::vector<Index> order;
    std::vector<std::size_t> starts;
    order_by_partition(records, n, order, starts);
    for (std::size_t p = 0; p != n; ++p) {
        const int fd = make(p);
        try {
            Buffered_report out(fd, names.files[p]);
            for (std::size_t k = starts[p]; k != starts[p + 1]; ++k)
                out.write(records[order[k]]);
            out.flush();
        } catch (...) {
            close(fd);
            throw;
        }
        if (close(fd) < 0)
            throw Failure{names.files[p], errno};
    }
}

// Writes each partition of n in one pass over the records, every file
// open at once; make(p) opens partition p's file.
template <typename Make>
void write_partitions_at_once(const std::vector<Pair>& records, std::size_t n, const Split_names& names, Make make)
{
    std::vector<int> fds;
    std::vector<Buffered_report> files;
    files.reserve(n);
    const std::size_t buffer = std::max(std::size_t{4096}, (std::size_t{1} << 20) / n);
    try {
        for (const std::string& name : names.files) {
            fds.push_back(make(fds.size()));
            files.emplace_back(fds.back(), name, buffer);
        }
        for (const Pair& p : records)
            files[partition_of(p.word.view(), n)].write(p);
        for (Buffered_report& file : files)
            file.flush();
    } catch (...) {
        for (const int fd : fds)
            close(fd);
        throw;
    }
    for (std::size_t p = 0; p != n; ++p)
        if (close(fds[p]) < 0)
            throw Failure{names.files[p], errno};
}

// Writes the ranked records to n files PREFIX0 to PREFIX(n-1): each file
// the records of one partition, in their order, so a ranked report;
// together they hold every record once.  Any n is written whatever the
// limit of open files: up to split_files_at_once partitions in one pass
// with every file open, where the descriptors allow it (the soft limit
// raised as far as the hard one lets it), else one file at a time.
// All or nothing: the files are written in a temporary folder made in
// the folder of the prefix, and renamed to their names once all are
// written.  A failure, or a signal that ends the run, leaves no file of
// the partitions and no folder, and the files of those names that were
// there before as they were.  A rename that fails all the same (a name
// taken by a folder is refused before the first) removes the files
// renamed before it.
inline void write_split(const std::vector<Pair>& records, std::size_t n, std::string_view prefix)
{
    const Split_names names = split_names(prefix, n);
    Temp_folder folder(names.folder);  // which names outlive
    // The files are made as any file is, by the umask, not as a temporary
    // file, which only its owner may read.  (umask(2) sets as it reads:
    // set back at once, on the one thread there is.)
    const mode_t umask_now = umask(0);
    umask(umask_now);
    std::vector<std::size_t> numbers(n);
    const auto make = [&](std::size_t p) {
        const int fd = folder.create(numbers[p]);
        if (fchmod(fd, 0666 & ~umask_now) < 0) {
            const int error = errno;
            close(fd);
            throw Failure{names.files[p], error};
        }
        return fd;
    };
    constexpr rlim_t spare = 64;  // descriptors for all else
    if (n <= split_files_at_once && allow_open_files(n + spare) >= n + spare)
        write_partitions_at_once(records, n, names, make);
    else if (records.size() <= UINT32_MAX)
        write_partitions_in_turn<std::uint32_t>(records, n, names, make);
    else
        write_partitions_in_turn<std::size_t>(records, n, names, make);
    // A name that a folder holds would stop the renames part-way.
    for (const std::string& name : names.files) {
        struct stat st { };
        if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw Failure{name, EISDIR};
    }
    for (std::size_t p = 0; p != n; ++p)
        if (rename(folder.path(numbers[p]).c_str(), names.files[p].c_str()) < 0) {
            const int error = errno;
            for (std::size_t q = 0; q != p; ++q)
                unlink(names.files[q].c_str());
            throw Failure{names.files[p], error};
        }
}

}  // namespace wordfreq
