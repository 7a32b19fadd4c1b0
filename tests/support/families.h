// Families of words that a hash of the multiply kind spreads badly under
// some keys: sequential numbers, arithmetic progressions, decimal strings
// and words that differ only in their last bytes.  The table's unit test
// and the benchmark's probe of the hash's tail count them into a table and
// measure how far the words lie from their home slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/scan.hpp"
#include "core/table.hpp"

namespace families {

// Words as one buffer the tally counts: each followed by a line feed, and
// 64 readable bytes after the last.
struct Words {
    std::string buf;
    std::size_t count = 0;

    void add(std::string_view word)
    {
        buf.append(word).push_back('\n');
        ++count;
    }
};

// Adds the n little-endian bytes of v as a word, unless one of them is a
// separator; says whether it did.
inline bool add_bytes(Words& words, std::uint64_t v, std::size_t n)
{
    char bytes[8];
    for (std::size_t i = 0; i != n; ++i) {
        bytes[i] = static_cast<char>(v >> (8 * i));
        if (wordfreq::is_separator(bytes[i]))
            return false;
    }
    words.add({bytes, n});
    return true;
}

// n words of 8 bytes: the values first, first + step, first + 2 step, ...,
// those with a separator byte left out.
inline Words progression(std::size_t n, std::uint64_t first, std::uint64_t step)
{
    Words words;
    for (std::uint64_t v = first; words.count != n; v += step)
        add_bytes(words, v, 8);
    return words;
}

inline Words consecutive(std::size_t n) { return progression(n, 0, 1); }
inline Words step_2_32(std::size_t n) { return progression(n, std::uint64_t{1} << 32, std::uint64_t{1} << 32); }
inline Words step_2_40(std::size_t n) { return progression(n, std::uint64_t{1} << 40, std::uint64_t{1} << 40); }

// The decimal strings of 0 to n - 1.
inline Words decimal(std::size_t n)
{
    Words words;
    for (std::size_t i = 0; i != n; ++i)
        words.add(std::to_string(i));
    return words;
}

// n words of 11 bytes, the longest kept inside an entry, that share their
// first 8 and differ in bytes 8 to 10.
inline Words varying_tail(std::size_t n)
{
    Words words;
    for (std::uint64_t v = 0; words.count != n; ++v) {
        char bytes[11] = {'w', 'o', 'r', 'd', 'f', 'r', 'e', 'q'};
        bool clean = true;
        for (std::size_t i = 0; i != 3; ++i) {
            bytes[8 + i] = static_cast<char>(v >> (8 * i));
            clean = clean && !wordfreq::is_separator(bytes[8 + i]);
        }
        if (clean)
            words.add({bytes, sizeof bytes});
    }
    return words;
}

// n random words of 8 bytes (distinct but for a chance of 1 in 2^40 or so).
inline Words random_words(std::size_t n, std::uint64_t seed)
{
    Words words;
    std::mt19937_64 gen(seed);
    while (words.count != n)
        add_bytes(words, gen(), 8);
    return words;
}

// Counts the words into counters.
inline void count(const Words& words, wordfreq::Counters& counters)
{
    std::string buf = words.buf;
    buf.append(64, '\0');
    wordfreq::count_words(counters, buf.data(), 0, words.buf.size());
}

// The mean distance of the words from their home slots, counted into a
// table under key.
inline double mean_probe_distance(const Words& words, const wordfreq::Hash_key& key)
{
    wordfreq::Counters counters(key);
    count(words, counters);
    return counters.mean_probe_distance();
}

}  // namespace families
