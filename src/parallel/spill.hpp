// The end of a count whose partitions were spilled to temporary files:
// what the partitions' tables still hold spilled too, then each part of
// the vocabulary (see Spill) summed from its files, ranked and written to
// a file of its own, as many parts at a time as memory holds; then the
// ranked files merged into the report.
// The report is the one the count would have made in memory: the same
// counts, summed in another order, ranked by the same rule.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "parallel/pool.hpp"
#include "parallel/progress.hpp"
#include "parallel/sum.hpp"
#include "report/add.hpp"
#include "report/file.hpp"
#include "report/ranked_merge.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// What summing and ranking a part takes beside its words: the read
// buffer of its files, the buffer of its ranked file, and a table's
// smallest slots.
constexpr std::size_t part_overhead = report_read_size + (std::size_t{64} << 10) + (std::size_t{64} << 10);

// How many parts may be summed at once on threads threads, within
// memory bytes: half of wordfreq-parallel's budget, twice the spill's (and
// wordfreq-merge sums on one thread, one part at a time).  A word takes
// some 12 bytes of a file (a short word, its count and the tab and line
// feed), and up to 64 as it is summed and ranked: its slot at a load of
// 3/8 to 3/4, and its record.  With three quarters of the budget (the
// threads' tables are gone by then) and 48 bytes a word, 50 M distinct
// words under 256 MiB peaked at 403 MB.
inline std::size_t parts_at_once(const Spill& spill, std::size_t threads, std::size_t memory)
{
    const std::size_t largest = *std::max_element(spill.bytes.begin(), spill.bytes.end());
    return std::clamp(memory / (6 * largest + part_overhead), std::size_t{1}, threads);
}

// The lines between two marks of a ranked file, one of files.  A piece
// of the merged report, which a thread makes in memory, is cut at the
// marks of one file and so holds about files times as many lines: near
// piece_lines (some 700 KB of text), whatever the files.  A piece reads
// each file from its last mark before the piece, passing over half as
// many lines again, on the mean, as it takes.  A mark takes some 50
// bytes: with 512 files, 50 M distinct words have 400 K marks.  (With
// marks every 1,024 lines, 512 files made pieces of 6 MB, and the merge
// peaked at 297 MB under --memory=256M.)
constexpr std::size_t piece_lines = std::size_t{64} << 10;
inline std::size_t lines_between_marks(std::size_t files)
{
    return std::max(piece_lines / std::max(files, std::size_t{1}), std::size_t{16});
}

// Sums part p from its files into table, and removes them.  The table
// hashes under a key of the part's: the files list their words in the
// order of their tables' slots, which under the same key would crowd a
// growing table's first slots (see sum_partition()).
inline Counters sum_part(Spill& spill, std::size_t p)
{
    Counters table(derived_key(spill.key, spill.parts() + 1 + p));
    table.borrow_long_words(false);  // the files' words lie in read buffers
    Spill::Part_reader lines(spill, p);
    add_report(
        table, [&lines](char* buf, std::size_t size) { return lines.read(buf, size); }, spill.folder.dir(), [] {});
    return table;
}

// Sums part p from its files into a table of its own, and writes it
// ranked to a new file, marked every every lines (none if every is 0).
inline Ranked_file rank_part(Spill& spill, std::size_t p, std::size_t every)
{
    Counters table = sum_part(spill, p);
    std::vector<Pair> records;
    copy(table, records);
    rank(records);
    Ranked_writer out(spill.folder, every);
    for (const Pair& r : records)
        out.write(r);
    return out.finish();
}

// The ranked files, open to be read by many threads at once.
struct Open_ranked {
    std::vector<Ranked_file> files;
    std::vector<int> fds;
    std::vector<std::string> paths;
};

// A read of each ranked file by a piece of the merge: more than a piece
// takes of most.
constexpr std::size_t piece_read = std::size_t{4} << 10;

// Merges into block the lines of the ranked files that rank from lower
// on (from the start, if null) and before upper (to the end, if null).
// Each file is read from its last mark before lower, and the lines before
// lower are passed over.
inline void merge_piece(const Open_ranked& in, const Pair* lower, const Pair* upper, Text_block& block)
{
    std::vector<std::unique_ptr<Ranked_input>> inputs;
    std::vector<Ranked_input*> sources;
    const auto before_upper = [upper](const Ranked_input& r) { return upper == nullptr || comp(r.current(), *upper); };
    for (std::size_t f = 0; f != in.files.size(); ++f) {
        const std::vector<Mark>& marks = in.files[f].marks;
        std::uint64_t start = 0;
        if (lower != nullptr) {
            const auto after = std::partition_point(marks.begin(), marks.end(), [lower](const Mark& m) { return comp(m.pair(), *lower); });
            if (after != marks.begin())
                start = std::prev(after)->offset;
        }
        auto r = std::make_unique<Ranked_input>(in.fds[f], in.paths[f], static_cast<off_t>(start), piece_read);
        bool more = r->advance();
        while (more && lower != nullptr && comp(r->current(), *lower))
            more = r->advance();
        if (more && before_upper(*r))
            sources.push_back(r.get());
        inputs.push_back(std::move(r));
    }
    merge_in_order(
        sources, [](const Ranked_input* a, const Ranked_input* b) { return comp(a->current(), b->current()); },
        [&](Ranked_input* r) {
            block.write(r->current());
            return r->advance() && before_upper(*r);
        });
}

// What a thread that merges a piece of the report takes: a read of each
// ranked file, in a buffer aligned to a page (which takes two pages), and
// the piece's text, some piece_lines lines, as its block grows by
// doubling.
inline std::size_t merge_memory(std::size_t files)
{
    constexpr std::size_t text = std::size_t{2} << 20;
    return files * 2 * (piece_read + slack) + text;
}

// Writes the merge of the ranked files as the report, in wordfreq's tsv
// format, uncut: cut into pieces at the marks of the file that has most,
// each piece merged by one thread into a block, the blocks written in
// order a round at a time, on as many threads as memory bytes hold (on
// 64 threads, 512 files took 400 MB so), each told to progress, if any.
inline void write_ranked_on(Pool& pool, const Open_ranked& in, std::size_t memory, Progress* progress = nullptr)
{
    const std::vector<Mark>* most = &in.files.front().marks;
    for (const Ranked_file& f : in.files)
        if (f.marks.size() > most->size())
            most = &f.marks;
    std::vector<Pair> cuts;
    for (const Mark& m : *most)
        cuts.push_back(m.pair());
    const std::size_t pieces = cuts.size() + 1;
    if (progress != nullptr)
        progress->writing("merging the ranked parts into the report: piece", pieces);
    std::vector<Text_block> blocks(std::clamp(memory / merge_memory(in.files.size()), std::size_t{1}, pool.threads()));
    for (std::size_t first = 0; first < pieces; first += blocks.size()) {
        const std::size_t n = std::min(blocks.size(), pieces - first);
        pool.run(n, [&](std::size_t i) {
            const std::size_t k = first + i;
            blocks[i].clear();
            merge_piece(in, k == 0 ? nullptr : &cuts[k - 1], k == cuts.size() ? nullptr : &cuts[k], blocks[i]);
        });
        for (std::size_t i = 0; i != n; ++i) {
            blocks[i].write_out();
            if (progress != nullptr)
                progress->step();
        }
    }
}

// Spills what the partitions' tables of a count still hold, so that
// every word is in the files, and empties them.
inline void spill_the_rest(Pool& pool, Partition_sums& sums, Spill& spill)
{
    pool.run(sums.parts(), [&](std::size_t p) {
        if (!sums.made(p))
            return;
        spill.write(sums.table(p));
        sums.empty(p);
    });
}

// The size of each read of a merge of files ranked files on one thread:
// a share of the spill's budget, between 4 KiB and 128 KiB (with 512
// files, reads of 128 KiB took 64 MiB).
inline std::size_t merge_read_size(const Spill& spill, std::size_t files)
{
    return std::clamp(spill.budget / (2 * std::max<std::size_t>(files, 1)), std::size_t{4} << 10, std::size_t{128} << 10);
}

// Ranks every part that has files to a file of its own and writes their
// merge to out, the report: on all threads, from the files' marks, where
// the report is whole and tsv (plain); else on one, where the files need
// no marks, each part ranked and the report's writing told to progress,
// if any.  The merge holds every ranked file open, where the open-file
// limit allows it; else the smallest are first merged in rounds
// (merge_down()), on one thread, until the rest are as many as it allows:
// 512 parts under a limit of 64 descriptors take 10 rounds, of 42 files
// and then 48.
template <typename Output>
void report_spilled(Pool& pool, Spill& spill, Output& out, bool plain, Progress* progress = nullptr)
{
    std::vector<std::size_t> parts;
    for (std::size_t p = 0; p != spill.parts(); ++p)
        if (spill.holds(p))
            parts.push_back(p);
    const std::size_t at_once = files_at_once(parts.size());
    const bool on_all = plain && pool.threads() > 1;
    const std::size_t every = on_all ? lines_between_marks(std::min(parts.size(), at_once)) : 0;
    std::vector<Ranked_file> ranked(parts.size());
    std::atomic<std::size_t> next{0};
    if (progress != nullptr)
        progress->phase("summing the spilled counts: part", parts.size());
    // Each thread holds a file open at a time.
    pool.run(std::min(parts_at_once(spill, pool.threads(), 2 * spill.budget), at_once), [&](std::size_t) {
        for (std::size_t i = next++; i < parts.size(); i = next++) {
            ranked[i] = rank_part(spill, parts[i], every);
            if (progress != nullptr)
                progress->step();
        }
    });
    if (const std::size_t rounds = rounds_to(ranked.size(), at_once); rounds != 0) {
        if (progress != nullptr)
            progress->phase("merging the ranked parts in rounds, as the open-file limit allows: round", rounds);
        merge_down(spill.folder, ranked, at_once, every, merge_read_size(spill, at_once), [progress] {
            if (progress != nullptr)
                progress->step();
        });
    }
    if (!on_all) {
        if (progress != nullptr)
            progress->writing("merging the ranked parts into the report");
        merge_files(spill.folder, ranked, merge_read_size(spill, ranked.size()), out);
        return;
    }
    Open_ranked in;
    in.files = std::move(ranked);
    for (const Ranked_file& f : in.files) {
        in.paths.emplace_back(spill.folder.dir());  // what a failure names, as for every file of the folder
        in.fds.push_back(spill.folder.open(f.number));
    }
    write_ranked_on(pool, in, 2 * spill.budget, progress);
    for (const int fd : in.fds)
        if (close(fd) < 0)
            throw Failure{spill.folder.dir(), errno};
}

}  // namespace wordfreq
