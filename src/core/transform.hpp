// A transform of the counted words, made once they are summed: each
// distinct word becomes zero or more words, and its count is added to
// each of them (--fold: the word with its case folded, core/fold.hpp).
// It is linear in the counts: the words of a word counted in pieces (the
// sums of a count that spilled) get the same sums as those of its whole
// count, so it may be made on each piece, and the pieces' words summed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

}  // namespace wordfreq
