// --fold on many threads: each partition's sum folded into a table of
// its own (core/fold.hpp), then those tables summed by the partition of
// their folded words, as the threads' tables were, since two words that
// fold alike may lie in two partitions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/fold.hpp"
#include "core/hash.hpp"
#include "core/table.hpp"
#include "parallel/pool.hpp"
#include "parallel/sum.hpp"

namespace wordfreq {

// Replaces sums, the partitions of a count under the run's key, by the
// partitions of their words folded, on up to threads threads.  folded
// keeps the tables of the folded words, which the new sums refer to, and
// must outlive them.
inline void fold_partitions(
    Pool& pool, const Hash_key& key, std::vector<Counters*>& tables, std::deque<Counters>& folded, std::optional<Partition_sums>& again)
{
    for (std::size_t p = 0; p != tables.size(); ++p)
        folded.emplace_back(key);
    // Each folded table is made at once for as many words as its sum
    // holds, the most it will hold: growing, the tables of all threads
    // would map memory afresh at each doubling, and wait on each other to.
    // The counts of all the words add up to no more than the input's
    // length, far below 2^63: no sum of them overflows.
    pool.run(tables.size(), [&](std::size_t p) {
        folded[p].reserve(tables[p]->size(), tables[p]->long_words());
        static_cast<void>(fold_table(*tables[p], folded[p]));
    });
    tables.clear();
    for (Counters& t : folded)
        tables.push_back(&t);
    if (folded.size() == 1)
        return;
    // The folded words are summed in no more partitions than before, and
    // in fewer where they are few, about 2^14 words or more to each: a
    // partition costs the making of its table and of the lists that feed
    // it, which a few words do not repay.
    std::size_t words = 0;
    for (const Counters& t : folded)
        words += t.size();
    const std::size_t parts = std::clamp<std::size_t>(words >> 14, 1, folded.size());
    again.emplace(key, parts);
    sum_by_partition(pool, *again, tables);
    tables.clear();
    for (std::size_t p = 0; p != parts; ++p)
        tables.push_back(&again->table(p));
}

}  // namespace wordfreq
