// The tally's table: every distinct word and its count, found by a hash
// keyed afresh on every run, a short word in its slot and a long one in
// storage that never moves.
//
// The layout, for a table of 2^b slots (b from 10 to 31) of 16 bytes:
//
//   slots_    | entry | 0000 | entry | entry | 0000 | ... |   2^b entries
//                 |                      |
//                 | a word's home slot is the top b bits of its hash;
//                 | it lies there or in the first free slot past it
//                 v
//   an entry   0                        11    12              16
//   short word | its bytes, zero past   | len | count mod 2^32 |
//              | its end (len <= 11)    |     |                |
//   long word  | number n (8) | 24 bits | ff  | count mod 2^32 |
//              |              | of hash |     |                |
//   free slot  | all zero                                      |
//
//   longs_[n]  the long word numbered n, its view and its hash, in
//              storage that never moves (core/long_words.hpp)
//
//   carries_   entry address -> its count's bits from 32 on, for the few
//              counts past 2^32 - 1 (core/high_counts.hpp)
//
// The invariants, and check(), which tests them: core/table_check.hpp.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/carry.hpp"
#include "core/entry.hpp"
#include "core/hash.hpp"
#include "core/high_counts.hpp"
#include "core/long_words.hpp"
#include "core/sink.hpp"
#include "core/slots.hpp"
#include "core/word.hpp"

namespace wordfreq {

// The tally: a hash table of distinct words and their counts.
//
// Open addressing with linear probing over the entries themselves: a short
// word lies in its slot, so that a word found in its home slot costs one
// access to memory (an index of entry numbers over entries packed apart
// costs two).  A word's home slot is given by the top bits of its hash;
// doubling the table hashes each short word again from its entry, a
// multiply-add, and takes a long word's hash from beside its view.
// Entries move when the table grows, so a reference to one holds until the
// next new word.  A view of a long word stays valid until the table is
// destroyed (see Long_words); of a short word, until the next new word or
// the release of its slot.  The table keeps the sum of the words'
// distances from their homes; if the words cluster (see clustered()),
// short words switch to the guaranteed hash, and the table is built again
// (see Short_hash).
class Counters {
public:
    Counters() : Counters(draw_key()) { }

    // A table under a key of the run's, so that several tables agree on
    // every word's hash.
    explicit Counters(const Hash_key& key) : slots_(std::size_t{1} << min_bits), sip_(key.sip), short_hash_(key) { }

    // An empty table that hashes as like does, made without drawing its
    // hash's tables again (a few thousand SipHash rounds).
    static Counters empty_like(const Counters& like)
    {
        Counters empty(like.sip_, like.short_hash_);
        empty.longs_.borrow(like.longs_.borrows());
        empty.rounds_ = like.rounds_;
        return empty;
    }

    // From now on its slots are mapped as large as they are, not whole huge
    // pages (see Mapped): for one of many small tables, as a transform's are.
    void map_exactly() { rounds_ = false; }

    // From now on a new long word is kept by its view, not copied (or,
    // with false, copied again: see Long_words::borrow()).
    void borrow_long_words(bool borrows = true) { longs_.borrow(borrows); }

    // The bytes the table takes: its slots, as mapped, its long words and
    // their views, and its counts past 32 bits.
    std::size_t memory() const { return slots_.bytes() + longs_.memory() + carries_.memory(); }

    // word hashed for the table; it must not be empty (an empty word's head and
    // tail are a free slot's bytes) and must be followed by slack readable bytes.
    Hashed_word hashed(std::string_view word) const { return hash_word(sip_, short_hash_, word); }

    // Starts fetching the slot where the word k is looked up first,
    // so that lookups of several words can wait for memory at once.
    void prefetch(const Hashed_word& k) const { __builtin_prefetch(&slots_[k.hash >> shift_]); }

    // The number of distinct words, and the slots that hold them: slot i
    // holds an entry if it is taken().
    std::size_t size() const { return size_; }
    std::size_t slot_count() const { return slots_.size(); }
    const Entry& slot(std::size_t i) const { return slots_[i]; }

    // The count of entry e: its low 32 bits, and what it carried past them.
    std::int64_t count(const Entry& e) const { return static_cast<std::int64_t>(carries_.of(e) << 32 | e.low); }

    // Counts one more occurrence of the word of entry e.
    void count_one(Entry& e)
    {
        if (++e.low == 0)
            carries_.carry(e);
    }

    // Adds n, from 0 up, to the count of entry e, unless the sum would
    // pass 2^63 - 1: then says so and leaves the count as it was.
    [[nodiscard]] bool add(Entry& e, std::int64_t n)
    {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(count(e), n, &sum))
            return false;
        e.low = static_cast<std::uint32_t>(sum);
        if (sum >> 32 != 0)
            carries_.set(e, static_cast<std::uint64_t>(sum) >> 32);
        return true;
    }

    // The long words, numbered in order of first sight.
    std::size_t long_words() const { return longs_.size(); }
    std::string_view long_word(std::size_t number) const { return longs_[number].word; }
    std::uint64_t long_hash(std::size_t number) const { return longs_[number].hash; }

    std::string_view word(const Entry& e) const
    {
        return e.holds_long() ? longs_[e.number()].word : std::string_view(e.bytes, e.short_size());
    }

    // The most words that add_batch() takes at a time.
    static constexpr std::size_t batch_size = 16;

    // Counts one occurrence of each of the n words of buf whose starts and
    // ends are listed, in pairs, at edges; n is at most batch_size, and
    // slack readable bytes follow every word.  The work goes in two passes
    // over the batch, so that the waits for memory overlap: the first
    // fetches each word's home slot, the second compares and counts.  A
    // word found in its home slot is counted there; any other goes the
    // whole way through find(), which may move the entries.
    void add_batch(const char* buf, const std::uint32_t* edges, std::size_t n)
    {
        Hashed_word words[batch_size];
        for (std::size_t i = 0; i != n; ++i) {
            words[i] = hashed(word_at(buf, edges + 2 * i));
            prefetch(words[i]);
        }
        for (std::size_t i = 0; i != n; ++i) {
            Entry& home = slots_[words[i].hash >> shift_];
            if (home.holds_short(words[i]))
                count_one(home);
            else if (size_ < limit_)
                count_one(find(words[i], word_at(buf, edges + 2 * i)));
            else
                count_or_hand_on(words[i], word_at(buf, edges + 2 * i));
        }
    }

    // From now on, once the table holds words distinct words, a word it
    // does not hold is not added but put in overflow, which must outlive
    // the table's counting (see core/sink.hpp).  The table then
    // never grows past the size it has for those words.
    void limit(std::size_t words, Word_sink* overflow)
    {
        reserve(words, 0);
        limit_ = words;
        overflow_ = overflow;
    }

    // The entry of word, hashed as hashed; a word not seen before gets a new
    // one with count 0.  A new long word is copied into the store, unless
    // it is held in *spare, whose buffer is then taken over.  (Kept out of
    // line: add_batch() calls it for few words, and its loops run faster
    // without it.)
    [[gnu::noinline]] Entry& find(const Hashed_word& hashed, std::string_view word, Carried_word* spare = nullptr)
    {
        // A short word may have been hashed before the table switched
        // hashes (see tabulate()), as a batch hashes all its words first: once
        // switched, its hash is made again.
        Hashed_word k = hashed;
        if (short_hash_.tabulated() && !is_long(k))
            k.hash = short_hash_(k.head, k.tail);
        std::size_t i = 0;
        if (Entry* e = lookup(k, word, i))
            return *e;
        return insert(i, k, word, spare, (i - (k.hash >> shift_)) & (slots_.size() - 1));
    }

    // The words' mean distance from their home slots (core/table_check.hpp).
    double mean_probe_distance() const;

    // Makes room for words distinct words, long_words of them long, before
    // the first is counted, so that the table need not double on its way
    // there.  It holds at most 2^31 slots (see grow()).
    void reserve(std::size_t words, std::size_t long_words)
    {
        unsigned bits = min_bits;
        while (bits < max_bits && words > max_load(std::size_t{1} << bits))
            ++bits;
        if (size_ == 0 && bits > 64 - shift_) {
            slots_ = Slots(std::size_t{1} << bits, true, rounds_);
            shift_ = 64 - bits;
        }
        longs_.reserve(long_words);
    }

    // Whether the short words have switched to the guaranteed hash, their
    // words having clustered under the multiply-add (see clustered()).
    bool switched() const { return short_hash_.tabulated(); }

    // What inserting the words has cost: the sum, over every new word, of
    // the slots it was probed past to a free one.  Linear probing expects
    // about 1.5 a word at the load of 3/4 where the table doubles, less
    // below; a table fed in a bad order (see sum_partition()) pays far
    // more, though the words end up spread well.
    std::size_t insert_probes() const { return insert_probes_; }

    // The first invariant of the table that does not hold, said in a few
    // words, or an empty string if all hold (see core/table_check.hpp).
    std::string check() const;

    // Frees the slots before slot end, in whole pieces, or all of them if
    // end is slot_count() or more, for a copy that has taken their counts
    // and short words: what is left is the long words, whose views stay
    // valid.  No word may be looked up after.
    void release_slots(std::size_t end)
    {
        if (end >= slots_.size()) {
            slots_ = Slots();
            carries_.clear();
        } else if (const std::size_t upto = end / Slots::piece * Slots::piece; upto > released_) {
            slots_.discard(released_, upto - released_);
            released_ = upto;
        }
    }

    // Frees the whole pieces of the slots from first to last, whose words
    // and counts have been taken and are looked up no more, as
    // release_slots() does; the slots of other pieces may be read on
    // other threads meanwhile.
    void discard_slots(std::size_t first, std::size_t last) const
    {
        const std::size_t from = (first + Slots::piece - 1) / Slots::piece * Slots::piece, to = last / Slots::piece * Slots::piece;
        if (from < to)
            slots_.discard(from, to - from);
    }

private:
    Counters(const siphash::Key& sip, const Short_hash& hash) : slots_(std::size_t{1} << min_bits), sip_(sip), short_hash_(hash) { }

    // The smallest table: 16 KiB, a few pages for a short text.
    static constexpr unsigned min_bits = 10;
    // The largest, 2^31 slots (see grow()).
    static constexpr unsigned max_bits = 31;

    // The most words a table of n slots holds before it doubles: 3/4 of
    // them.  Linear probing then expects a word to lie a / 2(1 - a) = 1.5
    // slots past its home at the load a = 3/4 (2.5 at 5/6), and doubling
    // there leaves a table between 3/8 and 3/4 full: the 5 M distinct words of the benchmark
    // fit 2^23 slots (128 MiB), where a load of 1/2 would take 2^24.
    static constexpr std::size_t max_load(std::size_t n) { return n / 4 * 3; }

    // What clustered() calls clustering.  A new word probed past more
    // than longest_run taken slots: at a load of 3/4 a hash that spreads
    // words at random makes such a run with a chance below 10^-16 per
    // slot.  Or, looked at every cluster_check_interval new words (a power
    // of two, so that the test is a mask), a mean distance from home more
    // than cluster_factor times what linear probing expects, with
    // cluster_allowance slots in all to spare, so that a small table's
    // few unlucky words do not count.
    static constexpr std::size_t longest_run = 1024;
    static constexpr std::size_t cluster_check_interval = 64;
    static_assert((cluster_check_interval & (cluster_check_interval - 1)) == 0);
    static constexpr double cluster_factor = 1.5;
    static constexpr double cluster_allowance = 1024;

    // The entry of the word k, hashed as the table hashes now, or null,
    // with free the free slot where its entry would go.
    Entry* lookup(const Hashed_word& k, std::string_view word, std::size_t& free) const
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = k.hash >> shift_;; i = (i + 1) & mask) {
            Entry& e = slots_[i];
            if (e.holds_short(k))
                return &e;
            if (!e.taken()) {
                free = i;
                return nullptr;
            }
            if (is_long(k) && e.may_hold_long(k) && longs_[e.number()].word == word)
                return &e;
        }
    }

    // Counts the word k if the full table holds it, else hands it on.
    [[gnu::noinline]] void count_or_hand_on(const Hashed_word& hashed, std::string_view word)
    {
        Hashed_word k = hashed;
        if (short_hash_.tabulated() && !is_long(k))
            k.hash = short_hash_(k.head, k.tail);
        std::size_t free = 0;
        if (Entry* e = lookup(k, word, free))
            count_one(*e);
        else
            overflow_->add(k, word);
    }

    // The hash of the word of entry e, which is taken.
    std::uint64_t hash_of(const Entry& e) const
    {
        if (e.holds_long())
            return longs_[e.number()].hash;
        return short_hash_(load<std::uint64_t>(e.bytes), load<std::uint32_t>(e.bytes + 8));
    }

    // Places a new entry for word, hashed as k, in free slot i, distance slots
    // past its home.  If the table then grows or is built again, the entry
    // moves: it is looked up again where it went.
    [[gnu::noinline]] Entry& insert(std::size_t i, const Hashed_word& k, std::string_view word, Carried_word* spare, std::size_t distance)
    {
        Entry& e = slots_[i];
        // A long word is looked up again by the table's own copy: a carried
        // buffer that was taken over may have moved as it was cut.
        std::string_view kept = word;
        if (word.size() <= short_word) {
            std::memcpy(e.bytes, word.data(), word.size());
            e.bytes[short_word] = static_cast<char>(word.size());
        } else {
            const std::uint64_t number = longs_.size();
            kept = longs_.add(word, k.hash, spare);
            std::memcpy(e.bytes, &number, sizeof number);
            for (std::size_t b = 0; b != 4; ++b)  // bits of hash and length byte, as k's tail has them
                e.bytes[8 + b] = static_cast<char>(k.tail >> (8 * b));
        }
        ++size_;
        distances_ += distance;
        insert_probes_ += distance;
        if (size_ > max_load(slots_.size())) {
            grow();
            return find(k, kept);
        }
        if (!short_hash_.tabulated() && clustered(distance)) {
            tabulate();
            return find(k, kept);
        }
        return e;
    }

    // Whether the words cluster far more than linear probing expects of a
    // hash that spreads them at random (see longest_run): a new word lands
    // distance slots past its home, or the mean distance from home is past
    // the expected a / 2(1 - a) at load a by the margin set above.
    bool clustered(std::size_t distance) const
    {
        if (distance > longest_run)
            return true;
        if ((size_ & (cluster_check_interval - 1)) != 0)
            return false;
        const double load = static_cast<double>(size_) / static_cast<double>(slots_.size());
        return static_cast<double>(distances_) > cluster_factor * static_cast<double>(size_) * load / (2 * (1 - load)) + cluster_allowance;
    }

    // Moves entry e to the first free slot from its home in into, a table
    // of 2^bits slots, its carry with it, and adds its distance from home.
    void place(const Slots& into, unsigned bits, const Entry& e)
    {
        const std::size_t mask = into.size() - 1;
        const std::size_t home = hash_of(e) >> (64 - bits);
        std::size_t i = home;
        while (into[i].taken())
            i = (i + 1) & mask;
        into[i] = e;
        distances_ += (i - home) & mask;
        carries_.move(e, into[i]);
    }

    // Switches the short words to the guaranteed hash and builds the table
    // again under it: once in a run at most, so the rebuild costs no more
    // than one more pass over the words, and the old table and the new,
    // both whole, are held at once only then.
    void tabulate()
    {
        short_hash_.tabulate();
        const Slots old = std::exchange(slots_, Slots(slots_.size(), true, rounds_));
        distances_ = 0;
        for (std::size_t j = 0; j != old.size(); ++j)
            if (old[j].taken())
                place(slots_, 64 - shift_, old[j]);
        assert(check().empty());
    }

    // Doubles the table.  It stops at 2^31 slots (32 GiB, 1.6 G words):
    // past that counts as running out of memory, and slot numbers stay
    // within 32 bits.
    //
    // The old table is read from front to back, a piece at a time, and a
    // word in slot j, home h <= j (but for the few that wrapped around the
    // end), goes to home 2h or 2h + 1 of the new one and lands in the
    // slots just past it: so each piece of the old table is given back once
    // read, and the new table given memory a piece ahead of the words that
    // go there.  The two together then take no more than the new table
    // and a piece, where holding both whole would take half as much again.
    void grow()
    {
        if (shift_ == 64 - max_bits)
            throw std::bad_alloc();
        Slots larger(slots_.size() * 2, false, rounds_);
        const unsigned bits = 64 - shift_ + 1;
        distances_ = 0;
        for (std::size_t first = 0; first < slots_.size(); first += Slots::piece) {
            const std::size_t end = std::min(first + Slots::piece, slots_.size());
            larger.populate(2 * first, 2 * (end - first));
            for (std::size_t j = first; j != end; ++j)
                if (slots_[j].taken())
                    place(larger, bits, slots_[j]);
            slots_.discard(first, end - first);
        }
        slots_ = std::move(larger);
        shift_ = 64 - bits;
        assert(check().empty());
    }

    Slots slots_;
    siphash::Key sip_;
    Short_hash short_hash_;
    std::size_t distances_ = 0;       // of the taken slots from their homes, in all
    std::size_t insert_probes_ = 0;   // of every new word, past the slots it probed (see insert_probes())
    unsigned shift_ = 64 - min_bits;  // a home slot is the hash's top 64 - shift_ bits
    bool rounds_ = true;              // slots mapped whole huge pages (see map_exactly())
    std::size_t size_ = 0;
    std::size_t released_ = 0;      // the slots that release_slots() has freed
    std::size_t limit_ = SIZE_MAX;  // the most words it adds; past that, they go to overflow_ (see limit())
    Word_sink* overflow_ = nullptr;
    Long_words longs_;
    High_counts carries_;  // freed with the slots
};

}  // namespace wordfreq

#include "core/table_check.hpp"  // Counters::check(), which the asserts above call
