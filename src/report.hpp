// The ranking and the report, shared by wordfreq and wordfreq-merge: one
// record per distinct word, ordered by count and then by bytes, and
// written as lines of word, tab, count and line feed.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "counters.hpp"
#include "io.hpp"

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
// those bytes read memory front to back (in the table's order, 500,000
// words of 64 bytes that share 56 took fifteen times as long to rank).  The
// table's slots are freed as their records are made, so that the two are
// not held at once.
inline void copy(Counters& counters, std::vector<Pair>& counters_sorted)
{
    counters_sorted.reserve(counters.size());
    // The records are written front to back into fresh memory: on huge
    // pages the copy of 5 M distinct words took 0.10 s instead of 0.18.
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

// How many records ahead a pass over them fetches their words' bytes.
// The words of a large table lie scattered over its memory: fetched early,
// they are there when the record is reached instead of costing a wait on
// memory each record (the report's lines, and the ranking's passes over
// words that tie past their prefix: 500,000 words of 64 bytes sharing 56,
// in random order, took half the time to rank).
constexpr std::size_t fetch_ahead = 16;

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

// The most bytes that follow a word in its report line: a tab, a count of
// up to 20 characters and a line feed.
constexpr std::size_t line_tail = 24;

// Writes the tab, the count and the line feed that follow a word into
// tail, which has room for line_tail bytes, and returns their length.
inline std::size_t format_tail(char* tail, std::int64_t count)
{
    tail[0] = '\t';
    char* const last = std::to_chars(tail + 1, tail + line_tail - 1, count).ptr;
    *last = '\n';
    return static_cast<std::size_t>(last + 1 - tail);
}

// Starts fetching the word of the record fetch_ahead places after p, one
// of records, if there is one.
inline void prefetch_ahead(const std::vector<Pair>& records, const Pair& p)
{
    const auto i = static_cast<std::size_t>(&p - records.data()) + fetch_ahead;
    if (i < records.size())
        __builtin_prefetch(records[i].word.data());
}

// The longest word that write_line() copies to make its line whole.
constexpr std::size_t longest_copied_word = std::size_t{1} << 16;

// Writes one report line, word, tab, count, line feed, in one system
// call, so that a reader sees each line as soon as it is complete.  The
// line is made whole in a buffer of its own and handed over with one
// write(2), which costs less than gathering its two parts with writev(2).
// A word longer than longest_copied_word is not copied, which would
// double the memory that a huge word takes: its line goes out in one
// writev(2) of the word and its tail.
// (The buffer is made once and kept, so lines are written from one
// thread at a time.)
inline void write_line(const Pair& p)
{
    static const std::unique_ptr<char[]> line = std::make_unique<char[]>(longest_copied_word + line_tail);
    const std::size_t size = p.word.size();
    if (size > longest_copied_word) {
        char tail[line_tail];
        iovec iov[2] = {
            {const_cast<char*>(p.word.data()), size},
            {tail, format_tail(tail, p.amout)},
        };
        write_all(iov, 2);
        return;
    }
    std::memcpy(line.get(), p.word.data(), size);
    write_all(line.get(), size + format_tail(line.get() + size, p.amout));
}

// The report, written in large blocks rather than line by line: for
// wordfreq-merge, whose output is a file more often than a reader.
class Buffered_report {
public:
    void write(const Pair& p)
    {
        if (p.word.size() + line_tail > buf_.size() - used_)
            flush();
        if (p.word.size() + line_tail > buf_.size()) {  // a line longer than the buffer goes out at once
            write_line(p);
            return;
        }
        std::memcpy(buf_.data() + used_, p.word.data(), p.word.size());
        used_ += p.word.size();
        used_ += format_tail(buf_.data() + used_, p.amout);
    }

    void flush()
    {
        write_all(buf_.data(), used_);
        used_ = 0;
    }

private:
    std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t used_ = 0;
};

}  // namespace wordfreq
