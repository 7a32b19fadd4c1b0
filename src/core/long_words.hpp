// The table's long words: those too long for an entry, numbered in order
// of first sight, each with its whole 64-bit hash, which doubling the
// table needs.
//
//   words_[n]  view of the word, and its hash; in a table that borrows
//              its long words (a sum), a view into the tables it sums,
//              which outlive it
//                 |
//                 v
//   store_     chunks of 1 MiB, long words back to back, never moved;
//              a word of 64 KiB or more in a chunk of its own, or in the
//              carried buffer that the table took over (adopted_)
//
// A view stays valid until the Long_words is destroyed: nothing moves
// the bytes it names.  A word of N bytes costs about N bytes of memory,
// whichever way it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/carry.hpp"

namespace wordfreq {

// A long word: its view, and its hash.
struct Long_word {
    std::string_view word;
    std::uint64_t hash;
};

class Long_words {
public:
    // From now on a new long word is kept by its view, not copied (or,
    // with false, copied again): for a table whose words lie in other
    // tables that outlive it, as a sum's do in the tables it sums (a word
    // as long as the input would otherwise be held twice).
    void borrow(bool borrows) { borrows_ = borrows; }
    bool borrows() const { return borrows_; }

    std::size_t size() const { return words_.size(); }
    const Long_word& operator[](std::size_t number) const { return words_[number]; }
    auto begin() const { return words_.begin(); }
    auto end() const { return words_.end(); }
    void reserve(std::size_t n) { words_.reserve(n); }

    // The bytes they take: the chunks, the buffers taken over, the views.
    std::size_t memory() const
    {
        std::size_t bytes = words_.capacity() * sizeof(Long_word) + adopted_bytes_;
        for (const std::string& chunk : store_)
            bytes += chunk.capacity();
        return bytes;
    }

    // Adds word, hashed as hash, as number size(), and returns the view
    // of it kept: word itself in a table that borrows, else a copy, or
    // the buffer of *spare taken over where it holds the word.
    std::string_view add(std::string_view word, std::uint64_t hash, Carried_word* spare)
    {
        words_.push_back({borrows_ ? word : adoptable(spare, word.size()) ? adopt(*spare, word.size()) : keep(word), hash});
        return words_.back().word;
    }

private:
    // Long words are kept in chunks of 1 MiB, few enough to cost nothing
    // to allocate; a word of a sixteenth of one or more gets a chunk of its
    // own, so that no chunk is left more than a sixteenth unused.
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;
    static constexpr std::size_t own_chunk_size = chunk_size / 16;

    // Copies a long word into the store and returns the stored copy.
    // Words share chunks; a very long one gets a chunk of its own, so that
    // it never leaves a shared chunk half used.
    std::string_view keep(std::string_view word)
    {
        if (word.size() >= own_chunk_size)
            return store_.emplace_back(word);
        if (fill_ == nullptr || fill_->capacity() - fill_->size() < word.size()) {
            fill_ = &store_.emplace_back();
            fill_->reserve(chunk_size);
        }
        const std::size_t at = fill_->size();
        fill_->append(word);
        return {fill_->data() + at, word.size()};
    }

    // Whether the buffer of *spare, which holds a carried word of length
    // bytes, is worth taking over rather than copying: the word must be
    // very long.
    static bool adoptable(const Carried_word* spare, std::size_t length) { return spare != nullptr && length >= own_chunk_size; }

    // Takes over the buffer of a very long word, which saves copying it.
    // The buffer is cut to the word first: one that an earlier, longer word
    // grew would otherwise stay pinned behind a shorter one, and memory
    // would follow the input, not the words.
    std::string_view adopt(Carried_word& word, std::size_t length)
    {
        Heap_block own = word.take();
        const std::string_view view(own.get(), length);
        adopted_.push_back(std::move(own));
        adopted_bytes_ += length;
        return view;
    }

    bool borrows_ = false;             // long words kept by their views (see borrow())
    std::vector<Long_word> words_;     // by number
    std::deque<std::string> store_;    // deque: adding a chunk never moves the others
    std::string* fill_ = nullptr;      // the chunk that long words go into
    std::vector<Heap_block> adopted_;  // the buffers of carried words taken over
    std::size_t adopted_bytes_ = 0;
};

}  // namespace wordfreq
