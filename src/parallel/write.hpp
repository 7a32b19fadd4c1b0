// The report written from the ranked partitions on all threads: the
// merged order is cut into pieces at records of the largest partition,
// each piece merged and formatted into a block of text by one thread, and
// the blocks written in their order, a round of pieces at a time, so that
// memory holds a few rounds' text and not the whole report's.  Merged on
// one thread, the report of 5 M words took most of a count's time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"
#include "parallel/pool.hpp"
#include "parallel/progress.hpp"
#include "report/writer.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The records of a piece: each thread's piece is merged and formatted in
// the caches near it, and a round of all threads' pieces is a few MiB.
constexpr std::size_t piece_records = std::size_t{1} << 14;

// Whether the report of ranked is worth writing on many threads: a
// piece each for a few threads at least.
inline bool worth_writing_on_many(const std::vector<std::vector<Pair>>& ranked)
{
    std::size_t total = 0;
    for (const std::vector<Pair>& r : ranked)
        total += r.size();
    return total >= 4 * piece_records;
}

// Writes the ranked partitions, of which there is one or more, as one
// report, in wordfreq's tsv format, uncut, each piece told to progress,
// if any.
inline void write_merged_on(Pool& pool, const std::vector<std::vector<Pair>>& ranked, Progress* progress = nullptr)
{
    std::size_t total = 0;
    const std::vector<Pair>* largest = &ranked.front();
    for (const std::vector<Pair>& r : ranked) {
        total += r.size();
        if (r.size() > largest->size())
            largest = &r;
    }
    // Piece k begins at the first record of each partition that does not
    // rank before the k-th cut of the largest partition: the partitions
    // hold their words by hash, so each has about as many in a piece.
    const std::size_t pieces = std::max<std::size_t>(1, total / piece_records);
    std::vector<std::vector<const Pair*>> starts(pieces + 1, std::vector<const Pair*>(ranked.size()));
    for (std::size_t p = 0; p != ranked.size(); ++p) {
        starts[0][p] = ranked[p].data();
        starts[pieces][p] = ranked[p].data() + ranked[p].size();
    }
    pool.run(pieces - 1, [&](std::size_t k) {
        const Pair& cut = (*largest)[largest->size() * (k + 1) / pieces];
        for (std::size_t p = 0; p != ranked.size(); ++p)
            starts[k + 1][p] = std::lower_bound(ranked[p].data(), ranked[p].data() + ranked[p].size(), cut, comp);
    });
    if (progress != nullptr)
        progress->writing("writing the report: piece", pieces);
    const std::size_t round = 2 * pool.threads();
    std::vector<Line_writer> blocks(round, Line_writer::held());
    for (std::size_t first = 0; first < pieces; first += round) {
        const std::size_t n = std::min(round, pieces - first);
        pool.run(n, [&](std::size_t i) {
            std::vector<Ranked_span> parts;
            for (std::size_t p = 0; p != ranked.size(); ++p)
                parts.push_back({starts[first + i][p], starts[first + i + 1][p]});
            blocks[i].clear();
            write_merged(std::move(parts), blocks[i]);
        });
        for (std::size_t i = 0; i != n; ++i) {
            blocks[i].write_out();
            if (progress != nullptr)
                progress->step();
        }
    }
}

}  // namespace wordfreq
