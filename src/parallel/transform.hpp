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
#include <memory>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "core/table.hpp"
#include "core/transform.hpp"
#include "parallel/overflow.hpp"
#include "parallel/pool.hpp"
#include "parallel/sum.hpp"
#include "spill/end.hpp"
#include "spill/spill.hpp"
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

// One thread's share of a transform: its transform, made when it first
// takes work (one may be costly to make: a Segmenter's iterator of
// ICU's), and a table of the words it makes, made for as many words as
// it is told within most bytes, added to into each time it takes more
// than most bytes, and when handed on.
class Thread_transform {
public:
    Thread_transform(const Transform& make, Partition_sums& into, const Hash_key& key, std::size_t most) :
        make_(make), into_(into), key_(key), most_(most)
    {
    }

    // Adds the words that from's slots first to last - 1 become, into a
    // table made, if there is none, for words words, long_words of them
    // long; false if a sum would pass 2^63 - 1.
    bool add(Counters& from, std::size_t first, std::size_t last, std::size_t words, std::size_t long_words)
    {
        if (!transform_)
            transform_ = make_();
        if (!words_) {
            words_.emplace(transform_key(key_));
            words_->reserve(std::min(words, most_ / 32), std::min(long_words, most_ / 32));
        }
        return transform_range(from, first, last, *transform_, *words_, [this] {
            if (words_->memory() <= most_)
                return true;
            const bool added = into_.add(*words_);
            *words_ = Counters::empty_like(*words_);
            return added;
        });
    }

    // Adds the words made to into; false if a sum would pass 2^63 - 1.
    bool hand_on()
    {
        const bool whole = !words_ || into_.add(*words_);
        words_.reset();
        return whole;
    }

private:
    const Transform& make_;
    Partition_sums& into_;
    const Hash_key& key_;
    std::size_t most_;
    std::unique_ptr<Word_transform> transform_;
    std::optional<Counters> words_;
};

// A range of the slots of one of the tables of a count.
struct Slot_range {
    std::size_t table, first, last;
};

// The tables cut into ranges of slots, some four for each of threads in
// all, so that the threads share the transform evenly: under --words, a
// text of mostly distinct tokens is mostly the transform's work, and the
// Japanese man pages' 16 partitions on 15 threads took two rounds of a
// table each.  A range holds 1,024 slots at least, and whole pieces of a
// table of more than a piece, which it frees as it goes.
inline std::vector<Slot_range> slot_ranges(const std::vector<Counters*>& tables, std::size_t threads)
{
    std::vector<Slot_range> ranges;
    if (tables.empty())
        return ranges;
    const std::size_t each = (4 * threads + tables.size() - 1) / tables.size();
    for (std::size_t i = 0; i != tables.size(); ++i) {
        const std::size_t slots = tables[i]->slot_count();
        std::size_t step = std::max<std::size_t>((slots + each - 1) / each, 1024);
        if (slots > Slots::piece)
            step = (step + Slots::piece - 1) / Slots::piece * Slots::piece;
        for (std::size_t first = 0; first < slots; first += step)
            ranges.push_back({i, first, std::min(first + step, slots)});
    }
    return ranges;
}

// Transforms the sums of a count into into by the transforms that
// transform makes, one for each of the pool's threads that takes work:
// the tables of a count in memory, cut into ranges of slots that the
// threads take in turn, each table's slots given back as its ranges are
// done; or, if spill.any (then all its words are in the spill's files),
// each part of the spill summed from its files and then transformed, as
// many at once as a quarter of the budget holds (into's tables take
// another).  False if a sum would pass 2^63 - 1.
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
        const std::vector<Slot_range> ranges = slot_ranges(tables, pool.threads());
        std::vector<std::atomic<std::size_t>> left(tables.size());  // by table, its ranges not yet done
        for (const Slot_range& r : ranges)
            ++left[r.table];
        const std::size_t threads = std::clamp<std::size_t>(ranges.size(), 1, pool.threads());
        std::atomic<std::size_t> next{0};
        pool.run(threads, [&](std::size_t) {
            Thread_transform mine(transform, into.sums, key, into.spill.budget / threads);
            for (std::size_t i = next++; i < ranges.size(); i = next++) {
                const Slot_range& r = ranges[i];
                Counters& from = *tables[r.table];
                if (!mine.add(from, r.first, r.last, words / threads, long_words / threads))
                    whole = false;
                if (--left[r.table] == 0)
                    from.release_slots(from.slot_count());
            }
            if (!mine.hand_on())
                whole = false;
        });
        return whole;
    }
    const std::vector<std::size_t> parts = spilled_parts(spill);
    const std::size_t at_once = parts_at_once(spill, pool.threads(), spill.budget);
    std::atomic<std::size_t> next{0};
    pool.run(at_once, [&](std::size_t) {
        Thread_transform mine(transform, into.sums, key, into.spill.budget / at_once);
        for (std::size_t i = next++; i < parts.size(); i = next++) {
            Counters sum = sum_part(spill, parts[i]);
            const bool added = mine.add(sum, 0, sum.slot_count(), sum.size(), sum.long_words());
            if (!mine.hand_on() || !added)
                whole = false;
        }
    });
    return whole;
}

}  // namespace wordfreq
