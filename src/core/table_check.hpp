// The invariants of the tally's table (core/table.hpp), and check(), which
// tests them; and how well the hash spreads the words
// (mean_probe_distance()).  Both read every slot: for tests, and check()
// for debug builds after the table is built again.  The invariants:
// - a taken slot lies in the run of taken slots that starts at its home:
//   no free slot between the two (linear probing finds it);
// - no word has two entries;
// - size_ is the number of taken slots, at most max_load of them;
//   distances_ the sum of their distances from home;
// - a short entry's bytes past its length are zero; a long entry's number
//   names a long word longer than short_word, whose hash has its 24 bits,
//   and each long word has one entry;
// - every key of carries_ is the address of a taken slot.  A count past
//   2^32 is keyed by its entry's address, so whatever moves an entry must
//   move its carry with it (place() does, and nothing else moves them).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/table.hpp"

namespace wordfreq {

// The first invariant of the table (see the top of this file) that does
// not hold, said in a few words, or an empty string if all hold.  A table
// whose slots have been released holds only its long words, and is
// checked for those.
inline std::string Counters::check() const
{
    std::size_t taken = 0, distances = 0, long_entries = 0;
    const std::size_t mask = slots_.size() - 1;
    const bool whole = released_ == 0 && slots_.size() != 0;
    for (std::size_t i = 0; whole && i != slots_.size(); ++i) {
        const Entry& e = slots_[i];
        if (!e.taken())
            continue;
        ++taken;
        if (e.holds_long()) {
            ++long_entries;
            if (e.number() >= longs_.size())
                return "a long word's entry names no long word";
            const Long_word& w = longs_[e.number()];
            if (w.word.size() <= short_word || static_cast<std::uint32_t>(long_tail(w.hash)) != load<std::uint32_t>(e.bytes + 8))
                return "a long word's entry disagrees with its word";
        } else if (e.short_size() > short_word || (load<std::uint64_t>(e.bytes) & ~short_masks.head[e.short_size()]) != 0
            || (load<std::uint32_t>(e.bytes + 8) & 0xffffff & ~short_masks.tail[e.short_size()]) != 0) {
            return "a short word's entry has bytes past its end";
        }
        const std::size_t home = hash_of(e) >> shift_;
        // The run from the word's home to it: all taken, and none of
        // its entries the same word, which would lie there too.
        for (std::size_t j = home; j != i; j = (j + 1) & mask) {
            if (!slots_[j].taken())
                return "a free slot lies between a word and its home";
            if (word(slots_[j]) == word(e))
                return "a word has two entries";
        }
        distances += (i - home) & mask;
    }
    if (!whole)
        return std::all_of(longs_.begin(), longs_.end(), [](const Long_word& w) { return w.word.size() > short_word; })
            ? ""
            : "a long word is short";
    if (taken != size_ || size_ > max_load(slots_.size()))
        return "the count of words is wrong or past the load";
    if (distances != distances_)
        return "the sum of distances is wrong";
    if (long_entries != longs_.size())
        return "a long word has no entry, or two";
    for (const auto& [entry, high] : carries_)
        if (std::less<const Entry*>()(entry, &slots_[0]) || std::less<const Entry*>()(&slots_[mask], entry) || !entry->taken() || high == 0)
            return "a carry is not keyed by a taken slot";
    return "";
}

// How far the words lie from their home slots, on average over the
// words: what a lookup of a word present probes past, and so the
// measure of how well the hash spreads the words (linear probing
// expects a / 2(1 - a) at a load a: 0.5 with the table half full, 1.5
// at three quarters).
inline double Counters::mean_probe_distance() const
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t sum = 0;
    for (std::size_t i = 0; i != slots_.size(); ++i)
        if (slots_[i].taken())
            sum += (i - (hash_of(slots_[i]) >> shift_)) & mask;
    return size_ == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(size_);
}

}  // namespace wordfreq
