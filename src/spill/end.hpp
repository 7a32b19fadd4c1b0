// The report of a spill (spill/spill.hpp), on one thread: each part of
// the vocabulary summed from its files, ranked and written to a file of
// its own, and the ranked files merged into the report, first in rounds
// where the open-file limit lets fewer be open at once (merge_down()).
// The report is the one the sums would have made in memory: the same
// counts, summed in another order, ranked by the same rule.
// wordfreq-parallel ranks the parts on many threads, and merges them so
// where it may (parallel/spill.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "report/ranked_merge.hpp"
#include "report/reader.hpp"
#include "spill/spill.hpp"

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

// The size of each read of a merge of files ranked files on one thread:
// a share of the spill's budget, between 4 KiB and 128 KiB (with 512
// files, reads of 128 KiB took 64 MiB).
inline std::size_t merge_read_size(const Spill& spill, std::size_t files)
{
    return std::clamp(spill.budget / (2 * std::max<std::size_t>(files, 1)), std::size_t{4} << 10, std::size_t{128} << 10);
}

// The end of a spill: the parts that have files, each to be ranked to a
// file of its own, and the ranked files merged, every one open at once
// where the open-file limit allows it, else the smallest first merged in
// rounds (merge_down()) until the rest are as many as it allows.
struct Spill_end {
    Spill& spill;
    std::vector<std::size_t> parts;   // those with files, in order
    std::size_t at_once;              // the ranked files a merge may hold open at once
    std::vector<Ranked_file> ranked;  // by part, once ranked

    explicit Spill_end(Spill& s) : spill(s), parts(spilled_parts(s)), at_once(files_at_once(parts.size())), ranked(parts.size()) { }

    // Ranks the i-th of the parts to a file, marked every every lines
    // (none if every is 0).  Parts may be ranked on many threads at once.
    void rank(std::size_t i, std::size_t every) { ranked[i] = rank_part(spill, parts[i], every); }

    // Merges the ranked files in rounds until at_once are left, where
    // more are, each marked every every lines: start(rounds) is called
    // first, and round() once a round is merged.
    template <typename Start, typename Round>
    void merge_in_rounds(std::size_t every, Start start, Round round)
    {
        if (const std::size_t rounds = rounds_to(ranked.size(), at_once); rounds != 0) {
            start(rounds);
            merge_down(spill.folder, ranked, at_once, every, merge_read_size(spill, at_once), round);
        }
    }

    // Writes the merge of the ranked files to out, and removes them.
    template <typename Output>
    void merge_to(Output& out)
    {
        merge_files(spill.folder, ranked, merge_read_size(spill, ranked.size()), out);
    }
};

// Ranks every part that has files, in turn, and writes their merge to
// out: the report.
template <typename Output>
void report_spilled(Spill& spill, Output& out)
{
    Spill_end end(spill);
    for (std::size_t i = 0; i != end.parts.size(); ++i)
        end.rank(i, 0);
    end.merge_in_rounds(
        0, [](std::size_t) {}, [] {});
    end.merge_to(out);
}

}  // namespace wordfreq
