// A transform of the counted words, made once they are summed: each
// distinct word becomes zero or more words, and its count is added to
// each of them (--words, --fold and --exclude: core/words.hpp).
// It is linear in the counts: the words of a word counted in pieces (the
// sums of a count that spilled) get the same sums as those of its whole
// count, so it may be made on each piece, and the pieces' words summed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/hash.hpp"
#include "core/table.hpp"

namespace wordfreq {

// What one thread transforms words with: it may keep state of its own
// (a buffer, an iterator of a library's), so each thread makes one of
// its own (see Transform).
class Word_transform {
public:
    Word_transform() = default;
    Word_transform(const Word_transform&) = delete;
    Word_transform& operator=(const Word_transform&) = delete;
    virtual ~Word_transform() = default;

    // Calls out(w) for each word that word becomes, in order, a word
    // made twice twice; each w is one byte or more, is followed by slack
    // readable bytes, and holds until out returns.
    virtual void apply(std::string_view word, const std::function<void(std::string_view)>& out) = 0;
};

// Makes the Word_transform of one thread.
using Transform = std::function<std::unique_ptr<Word_transform>()>;

// Adds to into each word that the words of from, slots first to last - 1,
// become by t, with the word's count; false if a sum would pass 2^63 - 1
// (into's counts then are not the whole sums).
inline bool transform_slots(const Counters& from, std::size_t first, std::size_t last, Word_transform& t, Counters& into)
{
    bool whole = true;
    std::int64_t count = 0;
    const std::function<void(std::string_view)> out
        = [&](std::string_view word) { whole = into.add(into.find(into.hashed(word), word), count) && whole; };
    for (std::size_t i = first; i != last; ++i) {
        const Entry& e = from.slot(i);
        if (!e.taken())
            continue;
        count = from.count(e);
        t.apply(from.word(e), out);
    }
    return whole;
}

// Adds to into each word that the words of from, slots first to last - 1,
// become by t, with the word's count, up to a piece of from's slots at a
// time, each whole piece freed once done (its words are looked up no
// more), and after each calls full(), which may hand into's words on and
// empty it, and says whether its sums were whole.  False if a sum would
// pass 2^63 - 1.
template <typename Full>
bool transform_range(Counters& from, std::size_t first, std::size_t last, Word_transform& t, Counters& into, Full full)
{
    bool whole = true;
    for (std::size_t at = first, end = 0; at != last; at = end) {
        end = std::min(at - at % Slots::piece + Slots::piece, last);
        whole = transform_slots(from, at, end, t, into) && whole;
        from.discard_slots(at, end);
        whole = full() && whole;
    }
    return whole;
}

// The key that the tables of a transform's words hash under: their short
// words under a key of their own, which no partition's or part's takes,
// since the words of a table come in the order of its slots, which under
// the same key would crowd a growing table's first slots (see
// sum_partition()), and most words fold to themselves; their long words
// under the run's SipHash, as the partitions' tables take them.
inline Hash_key transform_key(const Hash_key& key)
{
    constexpr std::uint64_t number = std::uint64_t{1} << 32;
    Hash_key own = derived_key(key, number);
    own.sip = key.sip;
    return own;
}

}  // namespace wordfreq
