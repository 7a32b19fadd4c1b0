// The tables of a count on many threads summed by hash partition, each
// partition into a table of its own (report/writer.hpp's write_merged()
// then writes the ranked partitions as one report).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

// Where the partitions' tables go when together they would pass the
// memory budget: a partition's table is written to a temporary file and
// emptied, and the files are summed back at the end, a few parts at a
// time (see parallel/spill.hpp).  The words are kept by parts of the
// vocabulary finer than the partitions, so that many of them fit in
// memory at once: a partition's words fall in parts of its own (the
// parts' partitioner is the partitions' one over as many times more
// parts, so that a partition's parts are consecutive), and a file holds
// the words of a few consecutive parts, part after part, each part's a
// piece of it.
struct Spill {
private:
    // A file of spilled words: where each part's lines begin in it and
    // where they end, some 300 bytes a file, kept to the end (the reader
    // of a part that has none in it looks there too), and the parts with
    // lines that are yet to be read.
    struct File {
        std::size_t number = 0;
        std::vector<std::uint64_t> starts;
        std::atomic<std::size_t> unread{0};
    };

public:
    Temp_folder& folder;
    std::size_t budget;                // the bytes the partitions' tables may take
    Hash_key key;                      // the run's, under which parts are told
    Partitioner part;                  // the part of a word, as of the run's key
    std::vector<std::uint64_t> bytes;  // by part, the bytes of its lines
    std::atomic<bool> any{false};

    // The words of parts_in_a_file consecutive parts share a file.
    Spill(Temp_folder& f, std::size_t most, const Hash_key& k, std::size_t parts, std::size_t parts_in_a_file = 1) :
        folder(f),
        budget(most),
        key(k),
        part(k, parts),
        bytes(parts),
        parts_a_file_(parts_in_a_file),
        groups_((parts + parts_in_a_file - 1) / parts_in_a_file)
    {
    }

    std::size_t parts() const { return bytes.size(); }

    // Whether part p has lines in the files.
    bool holds(std::size_t p) const { return bytes[p] != 0; }

    // Writes the entries of table to new files, part after part: the
    // slots are listed by part first, so that a spill holds one file
    // open and one buffer.  A file is removed once the end has read all
    // its parts, which it reads in order, so that the folder holds little
    // more than the words not yet summed again.  A file for each part
    // took 32 a table, and under a small budget, whose tables are small,
    // 230,000 files of a few words each for 5 M distinct words under
    // --memory=1M, where one a table took 4,900.  Tables whose words lie
    // in different files (those of different partitions) may be written
    // at once.
    void write(const Counters& table)
    {
        assert(table.slot_count() <= UINT32_MAX);     // a table has 2^31 slots at most
        std::vector<std::size_t> first(parts() + 1);  // where each part's slots begin in order
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                ++first[part(e) + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> order(first.back());  // the slots, by part
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                order[next[part(e)]++] = static_cast<std::uint32_t>(i);
        for (std::size_t g = 0; g != groups_.size(); ++g) {
            const std::size_t from = g * parts_a_file_, to = std::min(from + parts_a_file_, parts());
            if (first[from] == first[to])
                continue;
            File& file = new_file(g);
            Report_file out(folder.create(file.number), folder.dir());
            for (std::size_t p = from; p != to; ++p) {
                file.starts[p - from] = out.position();
                for (std::size_t k = first[p]; k != first[p + 1]; ++k) {
                    const Entry& e = table.slot(order[k]);
                    out.write(table.word(e), table.count(e));
                }
                bytes[p] += out.position() - file.starts[p - from];
                file.unread += first[p] != first[p + 1] ? 1 : 0;
            }
            file.starts[to - from] = out.position();
            out.finish();
            any = true;
        }
    }

    // The lines of part p, read from each file that holds some, one file
    // after another, each file removed once all its parts are read.
    class Part_reader {
    public:
        Part_reader(Spill& spill, std::size_t p) :
            spill_(spill), files_(spill.groups_[p / spill.parts_a_file_]), k_(p % spill.parts_a_file_)
        {
        }
        Part_reader(const Part_reader&) = delete;
        Part_reader& operator=(const Part_reader&) = delete;
        ~Part_reader()
        {
            if (fd_ >= 0)
                close(fd_);
        }

        // Reads up to size bytes of the lines into buf; 0 at their end.
        std::size_t read(char* buf, std::size_t size)
        {
            while (left_ == 0) {
                done();
                if (next_ == files_.size())
                    return 0;
                file_ = &spill_.files_[files_[next_++]];
                left_ = file_->starts[k_ + 1] - file_->starts[k_];
                if (left_ == 0)
                    continue;
                fd_ = spill_.folder.open(file_->number);
                if (lseek(fd_, static_cast<off_t>(file_->starts[k_]), SEEK_SET) < 0)
                    throw Failure{spill_.folder.dir(), errno};
            }
            const std::size_t n = read_some(fd_, buf, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)), spill_.folder.dir());
            if (n == 0)  // the file is shorter than was written to it
                throw Failure{spill_.folder.dir(), EIO};
            left_ -= n;
            return n;
        }

    private:
        // The file read so far is done with: closed, and removed if all
        // its parts are read.
        void done()
        {
            if (fd_ < 0)
                return;
            if (close(std::exchange(fd_, -1)) < 0)
                throw Failure{spill_.folder.dir(), errno};
            if (--file_->unread == 0)
                spill_.folder.remove(file_->number);
        }

        Spill& spill_;
        const std::vector<std::uint32_t>& files_;
        std::size_t k_;
        std::size_t next_ = 0;
        File* file_ = nullptr;
        int fd_ = -1;
        std::uint64_t left_ = 0;  // the bytes of the piece not yet read
    };

private:
    // A new file of group g's, which only the writer of g's tables adds to.
    File& new_file(std::size_t g)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        groups_[g].push_back(static_cast<std::uint32_t>(files_.size()));
        File& file = files_.emplace_back();
        file.starts.resize(parts_a_file_ + 1);
        return file;
    }

    std::size_t parts_a_file_;
    std::vector<std::vector<std::uint32_t>> groups_;  // by group of parts_a_file_ parts, its files in files_
    std::deque<File> files_;                          // deque: a file never moves
    std::mutex lock_;                                 // guards files_ as they are added
};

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
