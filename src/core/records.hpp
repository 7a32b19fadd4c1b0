// The records of the report: one per distinct word, its word and its
// count, copied out of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/table.hpp"
#include "core/word.hpp"
#include "sys/memory.hpp"

namespace wordfreq {

// A record's word, in 24 bytes: a word of up to 16 bytes held entire,
// zero past its end; a longer one by its first 8 bytes and the address of
// its bytes, which must outlive the record.  The first 8 bytes, which the
// ranking compares first, are in the same place either way.  It is plain
// bytes, copied as they are, so a record is moved whole.
class Word {
public:
    static constexpr std::size_t held = 16;  // the longest word held entire

    Word() = default;
    explicit Word(std::string_view w) : size_(w.size())
    {
        if (size_ <= held) {
            std::memcpy(bytes_, w.data(), size_);
        } else {
            const char* const at = w.data();
            std::memcpy(bytes_, at, 8);
            std::memcpy(bytes_ + 8, &at, sizeof at);
        }
    }

    std::size_t size() const { return size_; }
    const char* data() const
    {
        if (size_ <= held)
            return bytes_;
        const char* at = nullptr;
        std::memcpy(&at, bytes_ + 8, sizeof at);
        return at;
    }
    std::string_view view() const { return {data(), size_}; }

    // The first 8 bytes as a big-endian integer, zero past the word's end:
    // comparing prefixes as integers orders words as their bytes would.
    std::uint64_t prefix() const { return __builtin_bswap64(load<std::uint64_t>(bytes_)); }

private:
    static_assert(sizeof(const char*) <= 8);
    std::size_t size_ = 0;
    char bytes_[16] = {};
};

// One line of the report: a distinct word and its number of occurrences.
struct Pair {
    Word word;
    std::int64_t amout = 0;
};
static_assert(sizeof(Pair) <= 32);

// The copy: one record per entry of counters, each with its count and
// its word (a long word's bytes stay in the table): the short words in
// the table's order, then the long ones in order of first sight, which is
// the order of their bytes in memory, so that the ranking's passes over
// those bytes read memory front to back (in the table's order, each
// word's bytes would cost a wait for memory on every pass).  The
// table's slots are freed as their records are made, so that the two are
// not held at once.
inline void copy(Counters& counters, std::vector<Pair>& counters_sorted)
{
    counters_sorted.reserve(counters.size());
    // The records are written front to back into fresh memory, which on
    // huge pages takes far fewer faults.
    advise_huge_pages(counters_sorted.data(), counters_sorted.capacity() * sizeof(Pair));
    Pair temp;
    std::vector<std::int64_t> long_counts(counters.long_words());  // by the long word's number
    const std::size_t slots = counters.slot_count();
    for (std::size_t it = 0; it != slots; ++it) {
        const Entry& e = counters.slot(it);
        if (e.holds_long()) {
            long_counts[e.number()] = counters.count(e);
        } else if (e.taken()) {
            temp.word = Word(counters.word(e));
            temp.amout = counters.count(e);
            counters_sorted.push_back(temp);
        }
        if ((it + 1) % Slots::piece == 0)
            counters.release_slots(it + 1);
    }
    counters.release_slots(slots);
    for (std::size_t number = 0; number != long_counts.size(); ++number) {
        temp.word = Word(counters.long_word(number));
        temp.amout = long_counts[number];
        counters_sorted.push_back(temp);
    }
}

// How many records ahead a pass over them fetches their words' bytes.
// The words of a large table lie scattered over its memory: fetched early,
// they are there when the record is reached instead of costing a wait on
// memory each record (the report's lines, and the ranking's passes over
// words that tie past their prefix).
constexpr std::size_t fetch_ahead = 16;

}  // namespace wordfreq
