// The end of a count whose partitions were spilled to temporary files
// (spill/spill.hpp), on many threads: what the partitions' tables still
// hold spilled too, then each part of the vocabulary summed from its
// files, ranked and written to a file of its own, as many parts at a time
// as memory holds (see spill/end.hpp); then the ranked files merged into
// the report, in pieces on all threads where the report is uncut.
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

#include "core/rank.hpp"
#include "core/records.hpp"
#include "parallel/pool.hpp"
#include "parallel/progress.hpp"
#include "parallel/sum.hpp"
#include "report/ranked_merge.hpp"
#include "report/writer.hpp"
#include "spill/end.hpp"
#include "spill/spill.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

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
inline void merge_piece(const Open_ranked& in, const Pair* lower, const Pair* upper, Line_writer& block)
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
    std::vector<Line_writer> blocks(
        std::clamp(memory / merge_memory(in.files.size()), std::size_t{1}, pool.threads()), Line_writer::held());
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
    Spill_end end(spill);
    const bool on_all = plain && pool.threads() > 1;
    const std::size_t every = on_all ? lines_between_marks(std::min(end.parts.size(), end.at_once)) : 0;
    std::atomic<std::size_t> next{0};
    if (progress != nullptr)
        progress->phase("summing the spilled counts: part", end.parts.size());
    // Each thread holds a file open at a time.
    pool.run(std::min(parts_at_once(spill, pool.threads(), 2 * spill.budget), end.at_once), [&](std::size_t) {
        for (std::size_t i = next++; i < end.parts.size(); i = next++) {
            end.rank(i, every);
            if (progress != nullptr)
                progress->step();
        }
    });
    const auto step = [progress] {
        if (progress != nullptr)
            progress->step();
    };
    end.merge_in_rounds(
        every,
        [progress](std::size_t rounds) {
            if (progress != nullptr)
                progress->phase("merging the ranked parts in rounds, as the open-file limit allows: round", rounds);
        },
        step);
    if (!on_all) {
        if (progress != nullptr)
            progress->writing("merging the ranked parts into the report");
        end.merge_to(out);
        return;
    }
    Open_ranked in;
    in.files = std::move(end.ranked);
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
