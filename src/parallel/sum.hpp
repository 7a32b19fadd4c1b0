// The tables of a count on many threads summed by hash partition, each
// partition into a table of its own (report/writer.hpp's write_merged()
// then writes the ranked partitions as one report).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/partition.hpp"
#include "core/table.hpp"
#include "parallel/overflow.hpp"
#include "parallel/pool.hpp"
#include "spill/spill.hpp"

namespace wordfreq {

// A short word of a table whose count has passed 2^32 - 1, copied out of
// its slot with its whole count.
struct Counted_entry {
    Entry entry;
    std::int64_t count;
};

// One table's entries listed by the partition their word falls in: its
// short words' entries copied out, in the table's order, the few whose
// counts passed 2^32 - 1 apart, and the numbers of its long words in
// order of first sight, which is the order of their bytes in memory, so
// that a sum reads them front to back (read in the table's order, each
// long word would cost a wait for memory, two with its view).
struct Partitioned_entries {
    std::vector<std::vector<Entry>> short_words;              // by partition; an entry's low bits are its count
    std::vector<std::vector<Counted_entry>> big_short_words;  // by partition
    std::vector<std::vector<std::uint32_t>> long_numbers;     // by partition
    std::vector<std::int64_t> long_counts;                    // by the long word's number
};

// Lists the entries of counters by partition, and gives back the table's
// slots a piece at a time as it goes: what is left of the table is its
// long words, which the lists name by number.  The sums that follow then
// take memory just given back, not memory the system must find afresh
// beside the threads' tables, which is far slower to make.  The
// short words are counted by partition first, so that their lists take
// no more than they hold, less than the slots did.
inline Partitioned_entries split(Counters& counters, const Partitioner& partition)
{
    const std::size_t parts = partition.parts(), slots = counters.slot_count();
    Partitioned_entries lists{std::vector<std::vector<Entry>>(parts), std::vector<std::vector<Counted_entry>>(parts),
        std::vector<std::vector<std::uint32_t>>(parts), std::vector<std::int64_t>(counters.long_words())};
    std::vector<std::size_t> sizes(parts);
    for (std::size_t i = 0; i != slots; ++i)
        if (const Entry& e = counters.slot(i); e.taken() && !e.holds_long())
            ++sizes[partition(e)];
    for (std::size_t p = 0; p != parts; ++p)
        lists.short_words[p].reserve(sizes[p]);
    std::vector<std::uint8_t> long_parts(counters.long_words());
    static_assert(partitions <= 256);
    for (std::size_t i = 0; i != slots; ++i) {
        const Entry& e = counters.slot(i);
        if (e.holds_long()) {
            long_parts[e.number()] = static_cast<std::uint8_t>(partition(e));
            lists.long_counts[e.number()] = counters.count(e);
        } else if (e.taken()) {
            if (const std::int64_t count = counters.count(e); count >> 32 == 0)
                lists.short_words[partition(e)].push_back(e);
            else
                lists.big_short_words[partition(e)].push_back({e, count});
        }
        if ((i + 1) % Slots::piece == 0)
            counters.release_slots(i + 1);
    }
    counters.release_slots(slots);
    for (std::size_t number = 0; number != long_parts.size(); ++number)
        lists.long_numbers[long_parts[number]].push_back(static_cast<std::uint32_t>(number));
    return lists;
}

// Adds to sum the words word(0) to word(n - 1), hashed as hashed(i), each with
// its count count(i), a batch at a time: the sum's slots of a batch are
// fetched first, so that the waits for memory overlap.  False if a sum
// would pass 2^63 - 1, which a count's cannot (the counts of all the
// inputs' words add up to no more than their length), but reports' can.
template <typename Hashed_of, typename Word_of, typename Count_of>
bool add_counts(Counters& sum, std::size_t n, Hashed_of hashed, Word_of word, Count_of count)
{
    bool whole = true;
    for (std::size_t first = 0; first < n; first += Counters::batch_size) {
        const std::size_t batch = std::min(Counters::batch_size, n - first);
        Hashed_word words[Counters::batch_size];
        for (std::size_t i = 0; i != batch; ++i) {
            words[i] = hashed(first + i);
            sum.prefetch(words[i]);
        }
        for (std::size_t i = 0; i != batch; ++i)
            whole = sum.add(sum.find(words[i], word(first + i)), count(first + i)) && whole;
    }
    return whole;
}

// Adds to sum the entries of counters that lists, counters' own, holds for
// partition part (see add_counts()).  A short word is hashed again by the
// sum; a long one keeps the run's SipHash, which counters holds beside it.
inline bool add_listed(Counters& sum, const Counters& counters, const Partitioned_entries& lists, std::size_t part)
{
    // A short word's bytes are those of the list's entry.
    const std::vector<Entry>& words = lists.short_words[part];
    const auto short_word = [&](std::size_t i) { return counters.word(words[i]); };
    bool whole = add_counts(
        sum, words.size(), [&](std::size_t i) { return sum.hashed(short_word(i)); }, short_word,
        [&](std::size_t i) { return std::int64_t{words[i].low}; });
    const std::vector<Counted_entry>& big = lists.big_short_words[part];
    const auto big_word = [&](std::size_t i) { return counters.word(big[i].entry); };
    whole = add_counts(
                sum, big.size(), [&](std::size_t i) { return sum.hashed(big_word(i)); }, big_word,
                [&](std::size_t i) { return big[i].count; })
        && whole;
    const std::vector<std::uint32_t>& numbers = lists.long_numbers[part];
    return add_counts(
               sum, numbers.size(), [&](std::size_t i) { return hashed_long_word(counters.long_hash(numbers[i])); },
               [&](std::size_t i) { return counters.long_word(numbers[i]); }, [&](std::size_t i) { return lists.long_counts[numbers[i]]; })
        && whole;
}

// Whether lists holds no entry for partition part.
inline bool none_listed(const Partitioned_entries& lists, std::size_t part)
{
    return lists.short_words[part].empty() && lists.big_short_words[part].empty() && lists.long_numbers[part].empty();
}

// Sums into sum the entries of every table listed for one partition.
// The sum's table is made first for as many words as all the lists hold,
// but no more than twice the largest, the fewest it will hold: words that
// all the tables share, as most of a text's are, would otherwise have the
// sum take as much memory as the tables did.
//
// The order in which the words come matters.  A table lists its short
// words in the order of their hash, and a growing table under the same
// key fed them in that order gets them smallest hash first: all of its
// first words have their home in its first slots, and each new one probes
// past all those before it, until the table doubles, and again after,
// which makes the sum quadratic in the words.  So the sum's short words are hashed under
// multipliers and tables of its own, and the order of the lists tells
// nothing of where they go.  Its long words keep the run's SipHash, which
// the tables hold beside them, so that no long word is hashed again: they
// come in order of first sight, which their hashes do not follow.
inline void sum_partition(
    Counters& sum, const std::vector<Counters*>& tables, const std::vector<Partitioned_entries>& lists, std::size_t part)
{
    std::size_t most = 0, all = 0, most_long = 0, all_long = 0;
    for (const Partitioned_entries& l : lists) {
        const std::size_t n = l.short_words[part].size() + l.big_short_words[part].size() + l.long_numbers[part].size();
        most = std::max(most, n);
        all += n;
        most_long = std::max(most_long, l.long_numbers[part].size());
        all_long += l.long_numbers[part].size();
    }
    sum.reserve(std::min(all, 2 * most), std::min(all_long, 2 * most_long));
    for (std::size_t t = 0; t != tables.size(); ++t)
        static_cast<void>(add_listed(sum, *tables[t], lists[t], part));  // a count's sums stay far below 2^63
}

// The parts that a count's spilled words are kept in (see Spill): enough
// that the parts of 50 M distinct words fit some 15 at a time in half of
// a budget of 256 MiB, and so are summed on every thread, where whole
// partitions fit one or two at a time (the end took 3.6 to 5.9 s with 64
// partitions, 0.65 s with 16 partitions of 32 parts each).
constexpr std::size_t count_spill_parts = 512;

// The partitions of a count under a budget of memory bytes: as many as
// let each of them take 256 KiB of the quarter of the budget that they
// share, a power of two, and no more than partitions.  A table spilled
// under a smaller budget holds a few hundred words: 16 tables of 16 KiB,
// the smallest, took all of a budget of 1 MiB, and 5 M distinct words
// made 4,900 files so, where one partition made 1,000.  The spill's
// parts are as many whatever the partitions, and a partition's words
// fall in count_spill_parts / partitions_within() of them.
inline std::size_t partitions_within(std::size_t memory)
{
    return std::bit_floor(std::clamp<std::size_t>(memory / 4 / (std::size_t{256} << 10), 1, partitions));
}

// The tables of the partitions of a count on many threads, each under a
// lock: the threads hand their overflow on to them as they count (see
// parallel/overflow.hpp), and at the end add the words of their own tables.
// A partition's table hashes its short words under multipliers and
// tables of its own (see sum_partition()), its long words under the
// run's SipHash key, which the threads' tables share.  Given a Spill, a
// table that has just grown while all of them take more than its budget
// is spilled.
class Partition_sums {
public:
    Partition_sums(const Hash_key& key, std::size_t parts, Spill* spill = nullptr) : partition_(key, parts), spill_(spill)
    {
        // Each partition's words spill to parts of its own, which its
        // lock guards: the spill's parts, told by the same hash, are so
        // many for each partition.
        assert(spill == nullptr || spill->parts() % parts == 0);
        for (std::size_t p = 0; p != parts; ++p) {
            Hash_key own = derived_key(key, p + 1);
            own.sip = key.sip;
            sums_.emplace_back(own);
        }
    }

    const Partitioner& partitioner() const { return partition_; }
    std::size_t parts() const { return sums_.size(); }
    // Partition p's table, made when first asked for (its hash's tables
    // take a few thousand SipHash rounds to draw, too many to make for
    // every partition of a small input), by one thread at a time.
    Counters& table(std::size_t p)
    {
        Sum& s = sums_[p];
        if (!s.table)
            s.table.emplace(s.key);
        return *s.table;
    }

    // Whether partition p's table has been made: whether it has words.
    bool made(std::size_t p) const { return sums_[p].table.has_value(); }

    // The distinct words of the partitions' tables, each at the most it
    // has held (a spilled table's words are still counted), for
    // --progress: the partitions hold no word in common, so the count
    // holds at least as many.
    std::uint64_t distinct() const
    {
        std::uint64_t all = 0;
        for (const Sum& s : sums_)
            all += s.most.load(std::memory_order_relaxed);
        return all;
    }

    // Empties partition p's table, giving back its memory.
    void empty(std::size_t p) { sums_[p].table.reset(); }

    // Adds the words of overflow to their partitions' tables and empties
    // it (see each_locked()).
    void hand_on(Overflow& overflow)
    {
        std::vector<Overflow_part>& parts = overflow.parts();
        each_locked([&](std::size_t p) { return !parts[p].empty(); },
            [&](std::size_t p) {
                add_overflow(table(p), parts[p]);
                overflow.handed_on(p);
            });
    }

    // Adds the words of from, a table under the run's key, to their
    // partitions' tables (see each_locked()), and gives back from's slots
    // (see split()); false if a sum would pass 2^63 - 1.  The partitions'
    // tables keep their own copies of from's long words.
    [[nodiscard]] bool add(Counters& from)
    {
        const Partitioned_entries lists = split(from, partition_);
        std::vector<bool> added(sums_.size());
        bool whole = true;
        each_locked([&](std::size_t p) { return !added[p] && !none_listed(lists, p); },
            [&](std::size_t p) {
                whole = add_listed(table(p), from, lists, p) && whole;
                added[p] = true;
            });
        return whole;
    }

private:
    struct Sum {
        std::mutex lock;
        Hash_key key;
        std::optional<Counters> table;
        std::size_t bytes = 0;             // its table's memory() when last looked at
        std::atomic<std::size_t> most{0};  // the most words its table has held, when looked at
        explicit Sum(const Hash_key& k) : key(k) { }
    };

    // Calls add(p) for each partition p that pending(p) says has words
    // for it, under the partition's lock, and then accounts for its table:
    // first those whose lock is free, then, waiting, the rest, so that
    // threads adding at once seldom wait for each other.  add(p) leaves
    // pending(p) false.
    template <typename Pending, typename Add>
    void each_locked(Pending pending, Add add)
    {
        for (bool wait = false;; wait = true) {
            bool left = false;
            for (std::size_t p = 0; p != sums_.size(); ++p) {
                if (!pending(p))
                    continue;
                std::unique_lock<std::mutex> hold(sums_[p].lock, std::defer_lock);
                if (wait)
                    hold.lock();
                else if (!hold.try_lock()) {
                    left = true;
                    continue;
                }
                add(p);
                account(p);
            }
            if (!left)
                return;
        }
    }

    // Counts every word of part into sum, the short ones a batch at a
    // time, their slots fetched first.
    static void add_overflow(Counters& sum, const Overflow_part& part)
    {
        const std::vector<Entry>& words = part.short_words;
        for (std::size_t first = 0; first < words.size(); first += Counters::batch_size) {
            const std::size_t batch = std::min(Counters::batch_size, words.size() - first);
            Hashed_word hashed[Counters::batch_size];
            for (std::size_t i = 0; i != batch; ++i) {
                hashed[i] = sum.hashed(sum.word(words[first + i]));
                sum.prefetch(hashed[i]);
            }
            for (std::size_t i = 0; i != batch; ++i)
                sum.count_one(sum.find(hashed[i], sum.word(words[first + i])));
        }
        part.for_each_long([&](const Hashed_word& k, std::string_view word) { sum.count_one(sum.find(k, word)); });
    }

    // Notes what partition p's table takes now, under its lock, and
    // spills it if all the tables take more than the budget and it takes
    // its share of them at least.  A table below its share is left to
    // grow: under a small budget, with the threads' overflow handed on
    // in small pieces that each add to every partition, spilling the
    // one just added to made 230,000 files of a few words each of 5 M
    // distinct words under --memory=1M, where spilling only the large
    // ones made 37,000; and one of those above their share is added to
    // soon after.
    void account(std::size_t p)
    {
        Sum& s = sums_[p];
        const std::size_t now = table(p).memory();
        s.most.store(std::max(s.most.load(std::memory_order_relaxed), s.table->size()), std::memory_order_relaxed);
        const std::size_t total = total_ += now - std::exchange(s.bytes, now);
        if (spill_ == nullptr || total <= spill_->budget || now * sums_.size() < total)
            return;
        spill_->write(*s.table);
        *s.table = Counters::empty_like(*s.table);
        total_ -= std::exchange(s.bytes, 0);
    }

    Partitioner partition_;
    Spill* spill_;
    std::deque<Sum> sums_;               // deque: a Sum, with its lock, never moves
    std::atomic<std::size_t> total_{0};  // the bytes all tables take, modulo 2^64 as they grow and shrink
};

// The partitions' tables of sums that have been made: those with words.
inline std::vector<Counters*> made_tables(Partition_sums& sums)
{
    std::vector<Counters*> tables;
    for (std::size_t p = 0; p != sums.parts(); ++p)
        if (sums.made(p))
            tables.push_back(&sums.table(p));
    return tables;
}

// Adds the threads' tables, all under the run's key, to the partitions'
// tables: each table's entries listed by the partition of their word,
// which gives back its slots (see split()), then each partition summed
// from all tables (see sum_partition()), on the pool's threads.  The
// partitions' tables keep the long words they take from the threads'
// tables where those hold them: the threads' tables, left with their
// long words alone, must outlive them.
inline void sum_by_partition(Pool& pool, Partition_sums& sums, const std::vector<Counters*>& tables)
{
    std::vector<Partitioned_entries> lists(tables.size());
    pool.run(tables.size(), [&](std::size_t t) { lists[t] = split(*tables[t], sums.partitioner()); });
    pool.run(sums.parts(), [&](std::size_t p) {
        if (!sums.made(p) && std::all_of(lists.begin(), lists.end(), [p](const Partitioned_entries& l) { return none_listed(l, p); }))
            return;  // no word: no table
        sums.table(p).borrow_long_words();
        sum_partition(sums.table(p), tables, lists, p);
    });
}

}  // namespace wordfreq
