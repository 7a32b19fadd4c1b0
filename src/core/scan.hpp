// The scan: text read in blocks and split into words, each counted in the
// table.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/carry.hpp"
#include "core/table.hpp"
#include "core/word.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// How much one read(2) asks for.  The fuzz target builds with a small one
// (WORDFREQ_READ_SIZE), so that short inputs reach the words carried across reads.
#ifdef WORDFREQ_READ_SIZE
constexpr std::size_t read_size = WORDFREQ_READ_SIZE;
#else
constexpr std::size_t read_size = std::size_t{256} * 1024;
#endif

// The separators as the vector test of separators_at() takes them: a
// range of range_size bytes from range_first, and one byte, lone, above
// it.  They are read from the table, the one place the set is written; a
// set of another shape stops the build here, and separators_at() must
// then test it another way.
struct Separator_shape {
    int range_first = 0, range_size = 0, lone = -1;
};
constexpr Separator_shape separator_shape = [] {
    Separator_shape shape;
    int c = 0;
    while (c != 256 && !separator[c])
        ++c;
    shape.range_first = c;
    while (c != 256 && separator[c])
        ++c;
    shape.range_size = c - shape.range_first;
    for (; c != 256; ++c)
        if (separator[c])
            shape.lone = shape.lone < 0 ? c : 256;  // 256: more than one byte
    return shape;
}();
static_assert(separator_shape.range_size > 0 && separator_shape.lone >= 0 && separator_shape.lone < 128,
    "separators_at() takes the separators for a range of bytes and one byte above it, below 0x80");

// Bit k is set when p[k] is a separator, for the 64 bytes at p.
inline std::uint64_t separators_at(const char* p)
{
    std::uint64_t bits = 0;
#ifdef __SSE2__
    constexpr int first = separator_shape.range_first, size = separator_shape.range_size;
    for (int k = 0; k != 64; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        // The range is v - first below size unsigned, here as a signed
        // comparison after shifting the range to the bottom.
        const __m128i control = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(128 - first)), _mm_set1_epi8(-128 + size));
        const __m128i lone = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(separator_shape.lone)));
        bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(control, lone)))} << k;
    }
#else
    for (int k = 0; k != 64; ++k)
        bits |= std::uint64_t{is_separator(p[k])} << k;
#endif
    return bits;
}

// Appends to list the offsets base + k of the set bits k of edges, lowest
// first, and returns the new end of the list.  The offsets are written
// eight at a time, whether or not that many are left, so that the loop
// seldom mispredicts; list must have room for seven more past its end.
inline std::uint32_t* list_edges(std::uint32_t* list, std::uint32_t base, std::uint64_t edges)
{
    const int count = std::popcount(edges);
    for (std::uint32_t* out = list; out < list + count; out += 8) {
#pragma GCC unroll 8
        for (int k = 0; k != 8; ++k) {
            // The high bit keeps the count of trailing zeros defined once
            // edges runs out; what it gives then is written past the end.
            out[k] = base + static_cast<std::uint32_t>(std::countr_zero(edges | std::uint64_t{1} << 63));
            edges &= edges - 1;
        }
    }
    return list + count;
}

// Counts the words that lie wholly in [from, to) of buf, as count_words()
// does, sets counted to their number, and returns what it throws (memory
// running out as the table grows), caught, or null.
#ifdef WORDFREQ_TARGET_CLONES
// Compiled twice, for the x86-64 baseline and for x86-64-v3, whose tzcnt,
// blsr and popcnt shorten the edge lists; the loader picks the one the
// processor can run (an ifunc, where the build found the C library has them).
// GCC 12 takes a call through the ifunc for one that cannot throw, and an
// exception that crossed it would end the process (std::terminate) before
// any handler of the caller's: so none crosses it.
[[gnu::target_clones("arch=x86-64-v3", "default")]]
#endif
inline std::exception_ptr
count_words_caught(Counters& counters, const char* buf, std::size_t from, std::size_t to, std::size_t& counted)
{
    try {
        // A word starts where a word byte follows a separator and ends where a
        // separator follows a word byte.  Each stride of 64 bytes gives a mask
        // of its separators; its set bits where the mask changes from one byte
        // to the next are those starts and ends, which alternate.  They are
        // listed as offsets, a span of strides at a time, and the words are
        // taken from the list in batches.
        constexpr std::size_t span = 4096;  // 64 strides
        std::uint32_t list[1 + span + 7];
        std::size_t carried = 0;   // a start whose word ends in a later span
        std::uint64_t before = 1;  // the byte before from counts as a separator
        std::size_t all = 0;       // the words so far, a span at a time, where it costs nothing to tell
        for (std::size_t at = from & ~std::size_t{63}; at < to; at += span) {
            std::uint32_t* end = list + carried;
            for (std::size_t base = at; base < std::min(at + span, to); base += 64) {
                std::uint64_t seps = separators_at(buf + base);
                if (base < from)
                    seps |= ~std::uint64_t{0} >> (64 - (from - base));
                if (to - base < 64)
                    seps |= ~std::uint64_t{0} << (to - base);
                end = list_edges(end, static_cast<std::uint32_t>(base), seps ^ (seps << 1 | before));
                before = seps >> 63;
            }
            const std::size_t words = static_cast<std::size_t>(end - list) / 2;
            all += words;
            for (std::size_t first = 0; first < words; first += Counters::batch_size)
                counters.add_batch(buf, list + 2 * first, std::min(Counters::batch_size, words - first));
            carried = static_cast<std::size_t>(end - list) % 2;
            if (carried != 0)
                list[0] = end[-1];
        }
        counted = all;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Counts the words that lie wholly in [from, to) of buf, and returns
// their number.  The byte before to is a separator, and 64 readable bytes
// follow to.
inline std::size_t count_words(Counters& counters, const char* buf, std::size_t from, std::size_t to)
{
    std::size_t counted = 0;
    if (const std::exception_ptr failure = count_words_caught(counters, buf, from, to, counted))
        std::rethrow_exception(failure);
    return counted;
}

// Counts the word carried in s, which has come to its end.
inline void count_carried(Counters& counters, Carried_word& s)
{
    const std::string_view word = s.padded();
    counters.count_one(counters.find(counters.hashed(word), word, &s));
    s.clear();
}

// Counts every word of standard input into counters.  A word that runs
// to the end of one read may go on in the next, so it is carried over
// until its end is read (see Carried_reads).
inline void tally(Counters& counters)
{
    Carried_reads<Word_ends> reads(read_size, 64);
    widen_pipe(STDIN_FILENO);
    const auto refill = [](char* buf, std::size_t size) { return read_some(STDIN_FILENO, buf, size, "read error"); };
    for (Carried_reads<Word_ends>::Piece piece; reads.next(piece, refill, [] {});)
        if (piece.carried)
            count_carried(counters, reads.carried());
        else
            count_words(counters, reads.data(), piece.from, piece.to);
}

}  // namespace wordfreq
