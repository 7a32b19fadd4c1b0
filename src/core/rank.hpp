// The ranking: the records in the report's order, the higher count first,
// equal counts in ascending byte order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.hpp"

namespace wordfreq {

// The report's order: the higher count first; equal counts in ascending
// byte order, bytes compared as unsigned values, a proper prefix first
// (which is how std::string_view compares).  The prefix settles most
// comparisons without reading the words.
inline bool comp(const Pair& e1, const Pair& e2)
{
    if (e1.amout != e2.amout)
        return e1.amout > e2.amout;
    const std::uint64_t p1 = e1.word.prefix(), p2 = e2.word.prefix();
    if (p1 != p2)
        return p1 < p2;
    return e1.word.view() < e2.word.view();
}

// The ranking sorts records on a key of 16 bytes, most significant first:
// the count's complement, so that the higher count comes first, then the
// prefix.  Records equal in all 16 are put in order by the rest of their
// words (rank_words).  This is digit d of the key, d from 0 to 15.
inline unsigned rank_digit(const Pair& p, unsigned d)
{
    const std::uint64_t digits = d < 8 ? ~static_cast<std::uint64_t>(p.amout) : p.word.prefix();
    return static_cast<unsigned>(digits >> (56 - 8 * (d % 8))) & 0xff;
}

// Runs this short are sorted by comp rather than by another radix pass.
constexpr std::size_t rank_by_comp = 48;

// comp as std::sort takes it: a function object, whose calls are inlined,
// where a pointer to comp would be called for every comparison.
inline constexpr auto by_comp = [](const Pair& e1, const Pair& e2) { return comp(e1, e2); };

// Puts the records of a run that starts at first in the order of their
// digits, given how many records have each of the digits values, and sets
// start to where each digit's part begins, and start[digits] to the run's
// end.  Each record is swapped into the part that its digit names, until
// every part holds only its own records: in place, with no second array.
// digit(i) is the digit of the run's record i, and swap(i, j) swaps
// records i and j (and whatever the caller keeps beside them).
template <std::size_t digits, typename Digit, typename Swap>
void partition(Pair* first, const std::size_t (&count)[digits], Pair* (&start)[digits + 1], Digit digit, Swap swap)
{
    std::size_t next[digits], end[digits];
    std::size_t at = 0;
    for (std::size_t b = 0; b != digits; ++b) {
        start[b] = first + at;
        next[b] = at;
        at += count[b];
        end[b] = at;
    }
    start[digits] = first + at;
    for (std::size_t b = 0; b != digits; ++b) {
        while (next[b] != end[b]) {
            const std::size_t c = digit(next[b]);
            if (c == b)
                ++next[b];
            else
                swap(next[b], next[c]++);
        }
    }
}

// Byte k of a record's word as a digit of its own: 0 past the word's end,
// else the byte plus 1, so that a word that ends comes before all those
// that go on.
inline unsigned word_digit(const Pair& p, std::size_t k)
{
    return k < p.word.size() ? 1 + static_cast<unsigned>(static_cast<unsigned char>(p.word.data()[k])) : 0;
}

// How many of the bytes from `from` on the words of p and q share: no more
// than most, and none past either word's end.
inline std::size_t shared_at(const Pair& p, const Pair& q, std::size_t from, std::size_t most)
{
    const std::size_t end = std::min({p.word.size(), q.word.size(), from + most});
    if (end <= from)
        return 0;
    const char* const at = p.word.data() + from;
    return static_cast<std::size_t>(std::mismatch(at, p.word.data() + end, q.word.data() + from).first - at);
}

// Sorts the records of [first, last), which agree on their count and on
// their words' first k bytes, k at least 8 (those as the prefix, zero past
// a word's end), by the bytes from k on: radix again, a byte of the words
// at a time, so that many words with a long prefix in common (file paths,
// URLs, numbered names) cost a pass over them per byte that tells them
// apart, where comparing them in pairs read their common bytes again in
// every comparison.  The bytes that all the run's words share are passed
// over at once, found by comparing each word with the first; of the parts
// that a byte cuts the run into, the largest is sorted in the same loop
// and the others by recursion, so that the recursion goes no deeper than
// log2 of the records.  The words that end before k, which can only be
// words of up to 8 bytes whose prefixes agree, are few and sorted by
// comp.  Each pass reads every record's word once, fetched ahead, and
// keeps the records' digits in digit, which has room for as many as the
// run holds, for the partition, which would otherwise read each word
// again, at random; the parts, once partitioned, use it again.
inline void rank_words(Pair* first, Pair* last, std::size_t k, std::uint16_t* digit)
{
    for (;;) {
        const std::size_t n = static_cast<std::size_t>(last - first);
        if (n <= rank_by_comp) {
            std::sort(first, last, by_comp);
            return;
        }
        // The bytes from k on that all the run's words share are passed
        // over, looked for in windows that double from 8 bytes: a window
        // that all share costs a comparison of its bytes per word, bytes
        // then passed over, and the window that ends the search costs no
        // more than one 8 bytes longer than all those passed over, so the
        // search costs a bounded multiple of the bytes it passes over,
        // whatever the order of the words.
        for (std::size_t window = 8;; window *= 2) {
            std::size_t least = window;
            for (const Pair* p = first + 1; p != last && least != 0; ++p) {
                if (last - p > static_cast<std::ptrdiff_t>(fetch_ahead))
                    __builtin_prefetch(p[fetch_ahead].word.data() + k);
                least = shared_at(*first, *p, k, least);
            }
            k += least;
            if (least != window)
                break;
        }
        std::size_t count[257] = {};
        for (std::size_t i = 0; i != n; ++i) {
            if (n - i > fetch_ahead)
                __builtin_prefetch(first[i + fetch_ahead].word.data() + k);
            ++count[digit[i] = static_cast<std::uint16_t>(word_digit(first[i], k))];
        }
        Pair* start[258];
        partition(
            first, count, start, [digit](std::size_t i) { return digit[i]; },
            [first, digit](std::size_t i, std::size_t j) {
                std::swap(first[i], first[j]);
                std::swap(digit[i], digit[j]);
            });
        std::sort(start[0], start[1], by_comp);
        unsigned largest = 1;
        for (unsigned b = 2; b != 257; ++b)
            if (count[b] > count[largest])
                largest = b;
        for (unsigned b = 1; b != 257; ++b)
            if (b != largest && count[b] > 1)
                rank_words(start[b], start[b + 1], k + 1, digit);
        // A byte that sets hardly any word apart from the rest (as where
        // each word runs a byte longer than another) would have the next
        // pass read nearly all the words again for little gain: the largest
        // part is then put in order by comparing its words, past the k + 1
        // bytes that they are known to share.
        if (count[largest] > n - n / 8) {
            std::sort(start[largest], start[largest + 1],
                [k](const Pair& e1, const Pair& e2) { return e1.word.view().substr(k + 1) < e2.word.view().substr(k + 1); });
            return;
        }
        first = start[largest];
        last = start[largest + 1];
        ++k;
    }
}

// Sorts the records of [first, last), which agree on the digits before d,
// by the digits from d on: an in-place radix sort (an American flag sort)
// from the most significant digit, which needs no second array of records.
// A digit that every record of the run shares is passed over, as is any
// digit that is not set in varying, the digits where some records differ
// at all.  Records equal in all 16 digits go on by their words' bytes.
// The recursion goes at most 16 deep.
inline void rank_from(Pair* first, Pair* last, unsigned d, std::uint32_t varying)
{
    const std::size_t n = static_cast<std::size_t>(last - first);
    while (d != 16 && (varying >> d & 1) == 0)
        ++d;
    if (n <= rank_by_comp) {
        std::sort(first, last, by_comp);
        return;
    }
    if (d == 16) {
        std::vector<std::uint16_t> digits(n);
        rank_words(first, last, 8, digits.data());
        return;
    }
    std::size_t count[256] = {};
    for (const Pair* p = first; p != last; ++p)
        ++count[rank_digit(*p, d)];
    if (count[rank_digit(*first, d)] == n) {
        rank_from(first, last, d + 1, varying);
        return;
    }
    Pair* start[257];
    partition(
        first, count, start, [first, d](std::size_t i) { return rank_digit(first[i], d); },
        [first](std::size_t i, std::size_t j) { std::swap(first[i], first[j]); });
    for (unsigned b = 0; b != 256; ++b)
        if (count[b] > 1)
            rank_from(start[b], start[b + 1], d + 1, varying);
}

// Rank: the records in the report's order, exactly as sorting them with
// comp would put them, but by radix on counts and prefixes.
inline void rank(std::vector<Pair>& counters_sorted)
{
    if (counters_sorted.empty())
        return;
    // The digits where some record differs from the first.
    const Pair& some = counters_sorted.front();
    std::uint64_t counts = 0, prefixes = 0;
    for (const Pair& p : counters_sorted) {
        counts |= static_cast<std::uint64_t>(p.amout ^ some.amout);
        prefixes |= p.word.prefix() ^ some.word.prefix();
    }
    std::uint32_t varying = 0;
    for (unsigned d = 0; d != 16; ++d)
        if (((d < 8 ? counts : prefixes) >> (56 - 8 * (d % 8)) & 0xff) != 0)
            varying |= std::uint32_t{1} << d;
    rank_from(counters_sorted.data(), counters_sorted.data() + counters_sorted.size(), 0, varying);
}

}  // namespace wordfreq
