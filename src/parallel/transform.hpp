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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The partitions' tables of a transform's words, made before the first
// words are added to them, for as many words as the first thread's
// share foretells: the words that its slots became, over the share of
// all the slots that it read.  Each word the transform makes comes of
// one token at least, which lies in that share with its odds, so the
// words of a share are on average that share of all the words or more,
// and the tables so made seldom grow (under the lock of their
// partition, which the other threads then wait for: with no table made
// first, --fold took 3.6 times as long on 5 M distinct words).  A
// transform that joins words is not taken at the count of its tokens:
// on the Japanese man pages 195,000 tokens made 47,000 words, and
// tables made for the tokens, on every thread and in every partition,
// each mapped whole huge pages, took 48 MB past the count's on 15
// threads.  Every thread that comes to hand its words on makes some of
// the tables, and waits for the rest to be made.
class Sums_reservation {
public:
    // For the words of slots slots in all, tokens of them taken, long of
    // them long, into tables of no more than most bytes each.
    Sums_reservation(Partition_sums& sums, std::size_t slots, std::size_t tokens, std::size_t long_tokens, std::size_t most) :
        sums_(sums), slots_(slots), tokens_(tokens), long_tokens_(long_tokens), most_(most)
    {
    }

    // Makes the tables, if not yet made, the first time for as many
    // words as made foretells, the words of read of the slots.
    void make(const Counters& made, std::size_t read)
    {
        std::call_once(foretold_, [&] {
            const double share = static_cast<double>(slots_) / static_cast<double>(std::max<std::size_t>(read, 1));
            const auto foretell = [&](std::size_t n, std::size_t most) {
                const auto all = static_cast<std::size_t>(std::min(static_cast<double>(n) * share, static_cast<double>(most)));
                return std::min(all / sums_.parts(), most_ / 32);
            };
            words_ = foretell(made.size(), tokens_);
            long_words_ = foretell(made.long_words(), long_tokens_);
        });
        for (std::size_t p = next_++; p < sums_.parts(); p = next_++) {
            // Told made even if it fails (out of memory), so that no
            // thread waits for it: the table then grows.
            const struct Told {
                Sums_reservation& r;
                ~Told()
                {
                    const std::lock_guard<std::mutex> hold(r.lock_);
                    if (++r.made_ == r.sums_.parts())
                        r.all_made_.notify_all();
                }
            } told{*this};
            Counters& table = sums_.table(p);
            table.map_exactly();
            table.reserve(words_, long_words_);
        }
        std::unique_lock<std::mutex> hold(lock_);
        all_made_.wait(hold, [this] { return made_ == sums_.parts(); });
    }

private:
    Partition_sums& sums_;
    std::size_t slots_, tokens_, long_tokens_, most_;
    std::once_flag foretold_;
    std::size_t words_ = 0, long_words_ = 0;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;
    std::condition_variable all_made_;
    std::size_t made_ = 0;  // the tables made, under lock_
};

// One thread's share of a transform: its transform, made when it first
// takes work (one may be costly to make: a Segmenter's iterator of
// ICU's), and a table of the words it makes, which grows from small (a
// transform may join many tokens into a few words), added to into each
// time it takes more than most bytes, and when handed on; into's tables
// made first by reserved, if any, once told the words of this table.
class Thread_transform {
public:
    Thread_transform(
        const Transform& make, Partition_sums& into, const Hash_key& key, std::size_t most, Sums_reservation* reserved = nullptr) :
        make_(make), into_(into), key_(key), most_(most), reserved_(reserved)
    {
    }

    // Adds the words that from's slots first to last - 1 become, into a
    // table made if there is none; false if a sum would pass 2^63 - 1.
    bool add(Counters& from, std::size_t first, std::size_t last)
    {
        if (!transform_)
            transform_ = make_();
        if (!words_) {
            words_.emplace(transform_key(key_));
            words_->map_exactly();
        }
        const bool whole = transform_range(from, first, last, *transform_, *words_, [this] {
            if (words_->memory() <= most_)
                return true;
            const bool added = add_made();
            *words_ = Counters::empty_like(*words_);
            return added;
        });
        read_ += last - first;
        return whole;
    }

    // Adds the words made to into; false if a sum would pass 2^63 - 1.
    bool hand_on()
    {
        const bool whole = !words_ || add_made();
        words_.reset();
        return whole;
    }

private:
    bool add_made()
    {
        if (reserved_ != nullptr)
            reserved_->make(*words_, read_);
        return into_.add(*words_);
    }

    const Transform& make_;
    Partition_sums& into_;
    const Hash_key& key_;
    std::size_t most_;
    Sums_reservation* reserved_;
    std::unique_ptr<Word_transform> transform_;
    std::optional<Counters> words_;
    std::size_t read_ = 0;  // the slots of the ranges done
};

// A range of the slots of one of the tables of a count.
struct Slot_range {
    std::size_t table, first, last;
};

// The tables cut into ranges of slots, some sixteen for each of threads
// in all, so that the threads share the transform evenly: under --words,
// a text of mostly distinct tokens is mostly the transform's work, and
// the Japanese man pages' 16 partitions on 15 threads took two rounds of
// a table each; in four ranges a thread, of some 5 ms each there, the
// threads that took one range fewer waited that long for the last.  A
// range holds 1,024 slots at least, and whole pieces of a table of more
// than a piece, which it frees as it goes.
inline std::vector<Slot_range> slot_ranges(const std::vector<Counters*>& tables, std::size_t threads)
{
    std::vector<Slot_range> ranges;
    if (tables.empty())
        return ranges;
    const std::size_t each = (16 * threads + tables.size() - 1) / tables.size();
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
        std::size_t slots = 0, words = 0, long_words = 0;
        for (const Counters* t : tables) {
            slots += t->slot_count();
            words += t->size();
            long_words += t->long_words();
        }
        Sums_reservation reserved(into.sums, slots, words, long_words, into.spill.budget / into.sums.parts());
        const std::vector<Slot_range> ranges = slot_ranges(tables, pool.threads());
        std::vector<std::atomic<std::size_t>> left(tables.size());  // by table, its ranges not yet done
        for (const Slot_range& r : ranges)
            ++left[r.table];
        const std::size_t threads = std::clamp<std::size_t>(ranges.size(), 1, pool.threads());
        std::atomic<std::size_t> next{0};
        pool.run(threads, [&](std::size_t) {
            Thread_transform mine(transform, into.sums, key, into.spill.budget / threads, &reserved);
            for (std::size_t i = next++; i < ranges.size(); i = next++) {
                const Slot_range& r = ranges[i];
                Counters& from = *tables[r.table];
                if (!mine.add(from, r.first, r.last))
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
            const bool added = mine.add(sum, 0, sum.slot_count());
            if (!mine.hand_on() || !added)
                whole = false;
        }
    });
    return whole;
}

}  // namespace wordfreq
