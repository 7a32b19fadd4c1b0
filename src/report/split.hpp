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
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "report/reader.hpp"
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

// The most files written at once, each open with a buffer of its own:
// the buffers share 1 MiB, each of 4 KiB at least, so up to 16 MiB.
// (Written in turn, 2,000 partitions of 5 M records took 1.18 times as
// long.)
constexpr std::size_t split_files_at_once = 4096;

// The least buffer of a file written at once with others.
constexpr std::size_t least_split_buffer = 4096;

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

// Report lines spread over files by their words' partitions: of n
// partitions, those from first on, width of them to each file in turn.
// The files are its own, closed by finish() or, on a failure, when it
// goes.
class Spread {
public:
    Spread(std::size_t n, std::size_t first, std::size_t width, std::size_t files) : n_(n), first_(first), width_(width)
    {
        fds_.reserve(files);
        files_.reserve(files);
        whats_.reserve(files);
    }
    Spread(const Spread&) = delete;
    Spread& operator=(const Spread&) = delete;
    ~Spread()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                close(fd);
    }

    // Takes fd as the next file, written through a buffer of size bytes,
    // its failures told as what's.
    void add(int fd, std::string_view what, std::size_t size)
    {
        fds_.push_back(fd);
        whats_.push_back(what);
        files_.emplace_back(fd, what, Handing::in_blocks, size);
    }

    bool write(const Pair& p)
    {
        files_[(partition_of(p.word.view(), n_) - first_) / width_].write(p);
        return true;
    }
    void flush() { }

    // Writes what the buffers hold, and closes the files.
    void finish()
    {
        for (Line_writer& f : files_)
            f.flush();
        for (std::size_t i = 0; i != fds_.size(); ++i) {
            const int fd = fds_[i];
            fds_[i] = -1;
            if (close(fd) < 0)
                throw Failure{whats_[i], errno};
        }
    }

private:
    std::size_t n_, first_, width_;
    std::vector<int> fds_;
    std::vector<Line_writer> files_;
    std::vector<std::string_view> whats_;
};

// What hands the lines of a report, in its order, to a Spread.
using Split_feed = std::function<void(Spread&)>;

// A report split into n partitions, written to the files PREFIX0 to
// PREFIX(n-1): each file the lines of one partition, in the report's
// order, so a ranked report; together they hold every line once.  Any n
// is written whatever the limit of open files, from records in memory
// or from lines that stream.  All or nothing: the files are written in a
// temporary folder made in the folder of the prefix, and renamed to
// their names once all are written (install()).  A failure, or a signal
// that ends the run, leaves no file of the partitions and no folder, and
// the files of those names that were there before as they were.
class Split {
public:
    Split(std::string_view prefix, std::size_t n) : prefix_(prefix), names_(split_names(prefix, n)), folder_(names_.folder) { }

    // Writes the ranked records: in one pass with every file open, up to
    // split_files_at_once of them, where the descriptors allow it (the
    // soft limit raised as far as the hard one lets it), else one file at
    // a time from the records ordered by partition.
    void write(const std::vector<Pair>& records)
    {
        const std::size_t n = names_.files.size();
        if (n <= split_files_at_once && allow_open_files(n + spare) >= n + spare) {
            Spread out(n, 0, 1, n);
            for (std::size_t p = 0; p != n; ++p)
                out.add(make(p), names_.files[p], std::max(least_split_buffer, (std::size_t{1} << 20) / n));
            for (const Pair& p : records)
                out.write(p);
            out.finish();
        } else if (records.size() <= UINT32_MAX) {
            write_in_turn<std::uint32_t>(records);
        } else {
            write_in_turn<std::size_t>(records);
        }
    }

    // Writes the lines that feed hands on, in the report's order, as they
    // stream: to every file at once, where the files and their buffers
    // fit the budget of memory and the descriptors beside open others;
    // else through levels of bucket files in scratch, each the lines of a
    // range of partitions, then each bucket's lines the same way, so that
    // each level reads and writes the lines once whatever n: for n =
    // 65,536, two levels.
    void write(const Split_feed& feed, Temp_folder& scratch, std::size_t memory, std::size_t open)
    {
        const std::size_t budget = std::max(memory / 8, least_split_buffer * 16);
        std::size_t fan = std::clamp(budget / least_split_buffer, std::size_t{16}, split_files_at_once);
        const std::size_t held = open + spare;
        const rlim_t allowed = allow_open_files(held + fan);
        if (allowed < held + fan)
            fan = allowed > held + 2 ? allowed - held : 2;
        const std::size_t buffer = std::max(least_split_buffer, std::min(budget, std::size_t{1} << 20) / fan);
        write_level(feed, 0, names_.files.size(), scratch, fan, buffer);
    }

    // Renames the files into place, all or nothing (see
    // Temp_folder::install()); a failure names the file.
    void install(std::string_view program) { folder_.install(program, prefix_, names_.files.size()); }

private:
    static constexpr rlim_t spare = 64;  // descriptors for all else

    // Makes partition p's file in the folder, the partitions' files made
    // in order: file p of the folder.  It is made as any file is, of the
    // mode that the umask leaves of 0666, not as a temporary file, which
    // only its owner may read.
    int make(std::size_t p)
    {
        std::size_t number = 0;
        const int fd = folder_.create(number, 0666);
        assert(number == p);
        static_cast<void>(p);
        return fd;
    }

    // Writes each partition in turn, one file open at a time, from the
    // records ordered by partition.
    template <typename Index>
    void write_in_turn(const std::vector<Pair>& records)
    {
        const std::size_t n = names_.files.size();
        std::vector<Index> order;
        std::vector<std::size_t> starts;
        order_by_partition(records, n, order, starts);
        for (std::size_t p = 0; p != n; ++p) {
            const int fd = make(p);
            try {
                Line_writer out(fd, names_.files[p]);
                for (std::size_t k = starts[p]; k != starts[p + 1]; ++k)
                    out.write(records[order[k]]);
                out.flush();
            } catch (...) {
                close(fd);
                throw;
            }
            if (close(fd) < 0)
                throw Failure{names_.files[p], errno};
        }
    }

    // Writes the partitions from first to first + count from the lines
    // that feed hands on: to their files, if they are no more than fan;
    // else to up to fan bucket files of scratch, each the lines of a range
    // of those partitions in the report's order, each then read back,
    // removed, and written the same way.
    void write_level(
        const Split_feed& feed, std::size_t first, std::size_t count, Temp_folder& scratch, std::size_t fan, std::size_t buffer)
    {
        const std::size_t n = names_.files.size();
        if (count <= fan) {
            Spread out(n, first, 1, count);
            for (std::size_t p = first; p != first + count; ++p)
                out.add(make(p), names_.files[p], buffer);
            feed(out);
            out.finish();
            return;
        }
        const std::size_t width = (count + fan - 1) / fan, buckets = (count + width - 1) / width;
        std::vector<std::size_t> numbers(buckets);
        {
            Spread out(n, first, width, buckets);
            for (std::size_t b = 0; b != buckets; ++b)
                out.add(scratch.create(numbers[b]), scratch.dir(), buffer);
            feed(out);
            out.finish();
        }
        for (std::size_t b = 0; b != buckets; ++b) {
            const int fd = scratch.open(numbers[b]);
            try {
                const Split_feed lines = [&](Spread& to) {
                    Line_reader in(fd, scratch.dir(), std::max(buffer, std::size_t{64} << 10), 0);
                    std::string_view text;
                    while (in.next(text, [] {})) {
                        const Report_line r = parse_line(text.data(), text.size(), scratch.dir(), in.number());
                        to.write(Pair{Word(r.word), r.count});
                    }
                };
                write_level(lines, first + b * width, std::min(width, count - b * width), scratch, fan, buffer);
            } catch (...) {
                close(fd);
                throw;
            }
            if (close(fd) < 0)
                throw Failure{scratch.dir(), errno};
            scratch.remove(numbers[b]);
        }
    }

    std::string_view prefix_;
    Split_names names_;
    Temp_folder folder_;  // which names_ outlives
};

}  // namespace wordfreq
