// The tables of a count on many threads summed by hash partition, each
// partition into a table of its own (report/writer.hpp's write_merged()
// then writes the ranked partitions as one report).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "parallel/pool.hpp"
#include "parallel/work.hpp"

namespace wordfreq {

// The most partitions the tables are summed in: each table's entries are
// listed by partition, threads x partitions lists, and a long word's
// partition is kept in a byte.
constexpr std::size_t max_parts = 128;

// The partition of parts that a word falls in, the same for every table
// under the run's key, and told from its entry alone: a long word's by
// the 24 bits of its hash (SipHash under the run's key, which every table
// shares) that its entry keeps, a short word's by its hash under the
// run's multipliers, which no table's switch of hashes (see Counters)
// changes, mixed, so that its top bits, which a table's home slots are
// taken from, do not decide the partition.
class Partitioner {
public:
    Partitioner(const Hash_key& key, std::size_t parts) : hash_(key), parts_(parts) { }

    std::size_t operator()(const Entry& e) const
    {
        if (e.holds_long())
            return static_cast<std::size_t>((std::uint64_t{load<std::uint32_t>(e.bytes + 8) & 0xffffff} * parts_) >> 24);
        const std::uint64_t mixed = (hash_(load<std::uint64_t>(e.bytes), load<std::uint32_t>(e.bytes + 8)) * 0x9e3779b97f4a7c15) >> 32;
        return static_cast<std::size_t>((mixed * parts_) >> 32);
    }

    std::size_t parts() const { return parts_; }

private:
    Short_hash hash_;  // never switched
    std::size_t parts_;
};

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
    static_assert(max_parts <= 256);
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

// The sum of the tables, all under the run's key, by partition: each
// table's entries listed by the partition of their word, which gives back
// its slots (see split()), then each partition summed from all tables
// into a table of its own (see sum_partition()), on up to threads
// threads.  The sums keep the long words where the tables hold them: the
// tables, left with their long words alone, must outlive the sums.
inline std::deque<Counters> sum_by_partition(
    const Hash_key& key, const std::vector<Counters*>& tables, std::size_t parts, std::size_t threads)
{
    const Partitioner partition(key, parts);
    std::vector<Partitioned_entries> lists(tables.size());
    in_parallel(threads, tables.size(), [&](std::size_t t) { lists[t] = split(*tables[t], partition); });
    std::deque<Counters> sums;  // deque: a table is never moved once made
    for (std::size_t p = 0; p != parts; ++p) {
        Hash_key own = derived_key(key, p + 1);  // for the short words
        own.sip = key.sip;                       // the long words' hashes are the tables'
        sums.emplace_back(own).borrow_long_words();
    }
    in_parallel(threads, parts, [&](std::size_t p) { sum_partition(sums[p], tables, lists, p); });
    return sums;
}

}  // namespace wordfreq
