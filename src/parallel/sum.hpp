// The tables of a count on many threads summed by hash partition, each
// partition into a table of its own (report/writer.hpp's write_merged()
// then writes the ranked partitions as one report).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/overflow.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "parallel/pool.hpp"
#include "parallel/work.hpp"
#include "report/file.hpp"
#include "sys/temp.hpp"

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
// fetched first, so that the waits for memory overlap.
template <typename Hashed_of, typename Word_of, typename Count_of>
void add_counts(Counters& sum, std::size_t n, Hashed_of hashed, Word_of word, Count_of count)
{
    for (std::size_t first = 0; first < n; first += Counters::batch_size) {
        const std::size_t batch = std::min(Counters::batch_size, n - first);
        Hashed_word words[Counters::batch_size];
        for (std::size_t i = 0; i != batch; ++i) {
            words[i] = hashed(first + i);
            sum.prefetch(words[i]);
        }
        // The counts of all the inputs' words add up to no more than
        // their length, far below 2^63.
        for (std::size_t i = 0; i != batch; ++i)
            static_cast<void>(sum.add(sum.find(words[i], word(first + i)), count(first + i)));
    }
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
    for (std::size_t t = 0; t != tables.size(); ++t) {
        const Counters& counters = *tables[t];
        // A short word's bytes are those of the list's entry.
        const std::vector<Entry>& words = lists[t].short_words[part];
        const auto short_word = [&](std::size_t i) { return counters.word(words[i]); };
        add_counts(
            sum, words.size(), [&](std::size_t i) { return sum.hashed(short_word(i)); }, short_word,
            [&](std::size_t i) { return std::int64_t{words[i].low}; });
        const std::vector<Counted_entry>& big = lists[t].big_short_words[part];
        const auto big_word = [&](std::size_t i) { return counters.word(big[i].entry); };
        add_counts(
            sum, big.size(), [&](std::size_t i) { return sum.hashed(big_word(i)); }, big_word, [&](std::size_t i) { return big[i].count; });
        const std::vector<std::uint32_t>& numbers = lists[t].long_numbers[part];
        add_counts(
            sum, numbers.size(), [&](std::size_t i) { return hashed_long_word(counters.long_hash(numbers[i])); },
            [&](std::size_t i) { return counters.long_word(numbers[i]); }, [&](std::size_t i) { return lists[t].long_counts[numbers[i]]; });
    }
}

// Where the partitions' tables go when together they would pass the
// memory budget: a partition's table is written to temporary files and
// emptied, and the files are summed back at the end, a few parts at a
// time (see parallel/spill.hpp).  The files are kept by parts of the
// vocabulary finer than the partitions, so that many of them fit in
// memory at once: a table's words go each to a file of its part, a
// partition's to spill_splits parts of its own (the parts' partitioner
// is the partitions' one over spill_splits times as many, so that part
// / spill_splits is the partition).
struct Spill {
    Temp_folder& folder;
    std::size_t budget;                           // the bytes the partitions' tables may take
    Hash_key key;                                 // the run's, under which parts are told
    Partitioner part;                             // the part of a word, as of the run's key
    std::vector<std::vector<std::size_t>> files;  // by part, the numbers of its files
    std::vector<std::size_t> bytes;               // by part, the bytes written to them
    std::atomic<bool> any{false};

    Spill(Temp_folder& f, std::size_t most, const Hash_key& k, std::size_t parts) :
        folder(f), budget(most), key(k), part(k, parts), files(parts), bytes(parts)
    {
    }

    // Writes the entries of table each to a new file of its part, one
    // file at a time: the slots are listed by part first, so that a spill
    // holds one file open and one buffer, not one for each part (32 of
    // 64 KiB each, and up to 512 files open at once on 16 threads).
    // Tables that hold the words of different partitions may be written
    // at once.
    void write(const Counters& table)
    {
        assert(table.slot_count() <= UINT32_MAX);          // a table has 2^31 slots at most
        std::vector<std::size_t> first(files.size() + 1);  // where each part's slots begin in order
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                ++first[part(e) + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> order(first.back());  // the slots, by part
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                order[next[part(e)]++] = static_cast<std::uint32_t>(i);
        for (std::size_t p = 0; p != files.size(); ++p) {
            if (first[p] == first[p + 1])
                continue;
            Report_file out = create(p);
            for (std::size_t k = first[p]; k != first[p + 1]; ++k) {
                const Entry& e = table.slot(order[k]);
                out.write(table.word(e), table.count(e));
            }
            done(p, out);
        }
    }

private:
    // A new file of part p's.
    Report_file create(std::size_t p)
    {
        std::size_t number = 0;
        const int fd = folder.create(number);
        files[p].push_back(number);
        return Report_file(fd, folder.dir());
    }

    // Closes out, a file of part p's, and counts its bytes.
    void done(std::size_t p, Report_file& out)
    {
        bytes[p] += out.finish();
        any = true;
    }
};

// The parts a partition's spilled words are kept in (see Spill): enough
// that the parts of 50 M distinct words fit some 15 at a time in half of
// a budget of 256 MiB, and so are summed on every thread, where whole
// partitions fit one or two at a time (the end took 3.6 to 5.9 s with 64
// partitions, 0.65 s with 16 partitions of 32 parts each).
constexpr std::size_t spill_splits = 32;

// The tables of the partitions of a count on many threads, each under a
// lock: the threads hand their overflow on to them as they count (see
// core/overflow.hpp), and at the end add the words of their own tables.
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
        assert(spill == nullptr || spill->files.size() % parts == 0);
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
    // it: first to those whose lock is free, then, waiting, to the rest,
    // so that threads handing on at once seldom wait for each other.
    void hand_on(Overflow& overflow)
    {
        std::vector<Overflow_part>& parts = overflow.parts();
        for (bool wait = false;; wait = true) {
            bool left = false;
            for (std::size_t p = 0; p != parts.size(); ++p) {
                if (parts[p].empty())
                    continue;
                std::unique_lock<std::mutex> hold(sums_[p].lock, std::defer_lock);
                if (wait)
                    hold.lock();
                else if (!hold.try_lock()) {
                    left = true;
                    continue;
                }
                add_overflow(table(p), parts[p]);
                overflow.handed_on(p);
                account(p);
            }
            if (!left)
                return;
        }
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
    // spills it if all the tables take more than the budget.
    void account(std::size_t p)
    {
        Sum& s = sums_[p];
        const std::size_t now = table(p).memory();
        s.most.store(std::max(s.most.load(std::memory_order_relaxed), s.table->size()), std::memory_order_relaxed);
        total_ += now - std::exchange(s.bytes, now);
        if (spill_ == nullptr || total_ <= spill_->budget)
            return;
        spill_->write(*s.table);
        empty(p);
        total_ -= std::exchange(s.bytes, 0);
    }

    Partitioner partition_;
    Spill* spill_;
    std::deque<Sum> sums_;               // deque: a Sum, with its lock, never moves
    std::atomic<std::size_t> total_{0};  // the bytes all tables take, modulo 2^64 as they grow and shrink
};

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
        const auto empty = [p](const Partitioned_entries& l) {
            return l.short_words[p].empty() && l.big_short_words[p].empty() && l.long_numbers[p].empty();
        };
        if (!sums.made(p) && std::all_of(lists.begin(), lists.end(), empty))
            return;  // no word: no table
        sums.table(p).borrow_long_words();
        sum_partition(sums.table(p), tables, lists, p);
    });
}

}  // namespace wordfreq
