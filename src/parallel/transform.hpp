// A transform of the counted words (core/transform.hpp) on many threads:
// the sums of a count, in memory or spilled, transformed on the pool's
// threads, and the words they become summed again by the partition of
// their own hash, since two words that become one may lie in two
// partitions.  The words' sums spill past the budget as a count's do,
// and end as a count's do: ranked and merged in memory, or, if they
// spilled, by the spill's end (parallel/spill.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hash.hpp"
#include "core/overflow.hpp"
#include "core/table.hpp"
#include "core/transform.hpp"
#include "parallel/pool.hpp"
#include "parallel/spill.hpp"
#include "parallel/sum.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// The sums of the words that a transform makes, by partition, and the
// files they spill to past budget bytes, as a count's (see
// Partition_sums and Spill).
struct Transformed {
    Spill spill;
    Partition_sums sums;

    Transformed(Temp_folder& folder, std::size_t budget, const Hash_key& key, std::size_t parts) :
        spill(folder, budget, key, count_spill_parts, count_spill_parts / parts), sums(key, parts, &spill)
    {
    }
};

// The partitions that the words a transform makes of tables are summed
// in: no more than a count's, and fewer where they are few, about 2^14
// words or more to each, as a partition costs the making of its table
// and of the lists that feed it, which a few words do not repay (the
// Bible's 60,000 words fold into 2), a power of two, as the spill's
// parts take them.  If the count spilled, as many as the count's, most.
inline std::size_t transformed_parts(const std::vector<Counters*>& tables, const Spill& spill, std::size_t most)
{
    if (spill.any)
        return most;
    std::size_t words = 0;
    for (const Counters* t : tables)
        words += t->size();
    return std::bit_floor(std::clamp<std::size_t>(words >> 14, 1, most));
}

// The number of the key that the tables of a transform's words hash their
// short words under, which no partition's or part's takes: the words of
// a table come in the order of its slots, which under the same key would
// crowd a growing table's first slots (see sum_partition()), and most
// words fold to themselves.
constexpr std::uint64_t transform_key_number = std::uint64_t{1} << 32;

// Adds to into the words that the words of from become by t, each with
// from's count, and gives back from's slots as it goes: the words go
// first into a table of their own, made at once for as many words as
// from holds within most bytes, which is added to into each time it
// takes more than most bytes, and at the end.  False if a sum would pass
// 2^63 - 1.
inline bool transform_into(Counters& from, Word_transform& t, Partition_sums& into, const Hash_key& key, std::size_t most)
{
    Hash_key own = derived_key(key, transform_key_number);
    own.sip = key.sip;  // long words keep the run's hash, as into's tables take them
    Counters words(own);
    words.reserve(std::min(from.size(), most / 32), std::min(from.long_words(), most / 32));
    bool whole = true;
    const std::size_t slots = from.slot_count();
    for (std::size_t first = 0, last = 0; first != slots; first = last) {
        last = std::min(first + Slots::piece, slots);
        whole = transform_slots(from, first, last, t, words) && whole;
        from.release_slots(last);
        if (words.memory() > most) {
            whole = into.add(words) && whole;
            words = Counters::empty_like(words);
        }
    }
    return into.add(words) && whole;
}

// Transforms the sums of a count into into by the transforms that
// transform makes, one a thread: the tables of a count in memory, one at
// a time on each thread; or, if spill.any (then all its words are in the
// spill's files), each part of the spill summed from its files and then
// transformed, as many at once as a quarter of the budget holds (into's
// tables take another).  Each table's slots are given back as it is
// transformed.  False if a sum would pass 2^63 - 1.
inline bool transform_sums(Pool& pool, const Transform& transform, const std::vector<Counters*>& tables, Spill& spill, Transformed& into)
{
    std::atomic<bool> whole{true};
    const Hash_key& key = spill.key;
    if (!spill.any) {
        // The words' tables are made first, on every thread, each for as
        // many words as a partition of the tables' holds (a transform that
        // joins words makes fewer) within the budget's share: growing, or
        // made as each is first added to, under its lock, they took a
        // quarter more time on the Zipf corpus.
        std::size_t words = 0, long_words = 0;
        for (const Counters* t : tables) {
            words += t->size();
            long_words += t->long_words();
        }
        const std::size_t parts = into.sums.parts(), most_words = into.spill.budget / parts / 32;
        pool.run(parts, [&](std::size_t p) {
            into.sums.table(p).reserve(std::min(words / parts, most_words), std::min(long_words / parts, most_words));
        });
        const std::size_t most = into.spill.budget / std::max<std::size_t>(std::min(pool.threads(), tables.size()), 1);
        pool.run(tables.size(), [&](std::size_t i) {
            if (!transform_into(*tables[i], *transform(), into.sums, key, most))
                whole = false;
        });
        return whole;
    }
    std::vector<std::size_t> parts;
    for (std::size_t p = 0; p != spill.parts(); ++p)
        if (spill.holds(p))
            parts.push_back(p);
    const std::size_t at_once = parts_at_once(spill, pool.threads(), spill.budget);
    std::atomic<std::size_t> next{0};
    pool.run(at_once, [&](std::size_t) {
        const std::unique_ptr<Word_transform> t = transform();
        for (std::size_t i = next++; i < parts.size(); i = next++) {
            Counters sum = sum_part(spill, parts[i]);
            if (!transform_into(sum, *t, into.sums, key, into.spill.budget / at_once))
                whole = false;
        }
    });
    return whole;
}

}  // namespace wordfreq
