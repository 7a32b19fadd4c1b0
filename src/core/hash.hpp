// The run's hash key, drawn afresh on every run, and the hashes of words
// under it: SipHash for a long word, multiply-add or, once the table has
// seen its words cluster, tabulation for a short one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/siphash.hpp"
#include "core/word.hpp"
#include "sys/seed.hpp"

namespace wordfreq {

// Words up to this length are kept inside their entry.
constexpr std::size_t short_word = 11;

// A mask of the n low bytes of an integer, n from 0 to 8.
constexpr std::uint64_t low_bytes(std::size_t n) { return (std::uint64_t{1} << (4 * n) << (4 * n)) - 1; }

// For a short word of n bytes, the masks that keep its bytes of a load of
// 8 bytes at its start and of 4 bytes after those.
struct Short_masks {
    std::array<std::uint64_t, short_word + 1> head;
    std::array<std::uint32_t, short_word + 1> tail;
};
constexpr Short_masks short_masks = [] {
    Short_masks m{};
    for (std::size_t n = 0; n <= short_word; ++n) {
        m.head[n] = low_bytes(std::min<std::size_t>(n, 8));
        m.tail[n] = static_cast<std::uint32_t>(low_bytes(n > 8 ? n - 8 : 0));
    }
    return m;
}();

// The table's hash functions are chosen afresh on every run by a secret
// key, so that no input can be made to collide.  With fixed functions
// anyone could compute words that all share one slot, and each new word
// would then probe past all the earlier ones: a few megabytes of such
// words would take hours.
struct Hash_key {
    siphash::Key sip;    // long words: SipHash-1-3 under this key
    std::uint64_t head;  // short words: odd multipliers of their two halves
    std::uint64_t tail;
    siphash::Key tables;  // short words, if need be: tabulation tables drawn under this key
    std::uint64_t low;    // and multipliers modulo 2^61 - 1 of their two parts
    std::uint64_t high;
};

// The prime 2^61 - 1, modulo which a short word is folded to 61 bits.
constexpr std::uint64_t prime61 = (std::uint64_t{1} << 61) - 1;

// The run's key, derived from the seed by SipHash itself, so that nothing
// the hashes might show leads back to the seed (the exec bytes also guard
// the stack).
inline Hash_key key_of_seed(const siphash::Key& seed)
{
    std::uint64_t k[8];
    for (std::uint64_t i = 0; i != 8; ++i)
        k[i] = siphash::hash<2, 4>(seed, &i, sizeof i);
    return {{k[0], k[1]}, k[2] | 1, k[3] | 1, {k[4], k[5]}, k[6] % prime61, k[7] % prime61};
}

inline Hash_key draw_key()
{
    const std::array<unsigned char, 16> seed = random_seed();
    return key_of_seed({siphash::little_endian(seed.data(), 8), siphash::little_endian(seed.data() + 8, 8)});
}

// The n-th key of the run's own, n from 1 up, made from key as the run's
// key is made from the kernel's seed: as secret, and other for every n,
// though the kernel gives a process only one seed (the exec bytes, where
// getrandom(2) is refused) and a second draw_key() would repeat the first.
inline Hash_key derived_key(const Hash_key& key, std::uint64_t n)
{
    const std::uint64_t input[] = {n, key.sip.k0, key.sip.k1};
    return key_of_seed({siphash::hash<2, 4>(key.tables, input, sizeof input), siphash::hash<2, 4>(key.sip, input, sizeof input)});
}

__extension__ using Uint128 = unsigned __int128;

// The hash of a short word, one of two.  The first is multiply-add-shift
// over its two halves with the run's odd multipliers, which the table
// uses from the top bits down, to which the products carry every bit: for
// two different words and multipliers drawn at random, the top b bits
// agree with a chance of at most 3 in 2^b.  That bounds pairs, not the
// runs of taken slots that linear probing walks, and on structured input
// (sequential numbers, arithmetic progressions) a few keys in a hundred
// cluster words badly.  So the table watches its probe distances and,
// past a bound, switches for good to the second hash, which is slower
// (a dozen more instructions a word) and guaranteed: the word's bytes and
// length, as two parts x0 (60 bits) and x1 (36 bits), are folded to
// (x0 * low + x1 * high) mod 2^61 - 1, equal for two different words with
// a chance of 1 in 2^61 - 1 (the parts differ modulo the prime, and the
// difference is then zero for one value of a multiplier in 2^61 - 1),
// and that number goes through simple tabulation: the exclusive or of
// one random 32-bit entry per byte, from eight tables of 256 drawn under
// the run's key, as the top half of the hash (the table uses no more than
// its top 32 bits).  With simple tabulation, linear probing takes a
// constant expected number of probes for any set of distinct keys at a
// load below 1 (Patrascu and Thorup, "The Power of Simple Tabulation
// Hashing", JACM 59(3), 2012).  Words whose folded numbers collide are
// probed past like any others.
class Short_hash {
public:
    explicit Short_hash(const Hash_key& key) : head_(key.head), tail_(key.tail), low_(key.low), high_(key.high)
    {
        for (std::uint64_t i = 0; i != std::uint64_t{8} * 256; ++i)
            tables_[i / 256][i % 256] = static_cast<std::uint32_t>(siphash::hash<1, 3>(key.tables, &i, sizeof i));
    }

    // The hash of the short word whose bytes are head (0 to 7) and tail
    // (8 to 10, then the length).
    std::uint64_t operator()(std::uint64_t head, std::uint64_t tail) const
    {
        if (!tabulated_)
            return head * head_ + tail * tail_;
        const std::uint64_t x0 = head & ((std::uint64_t{1} << 60) - 1);
        const std::uint64_t x1 = head >> 60 | tail << 4;
        const Uint128 sum = Uint128{x0} * low_ + Uint128{x1} * high_;
        std::uint64_t folded = (static_cast<std::uint64_t>(sum) & prime61) + static_cast<std::uint64_t>(sum >> 61);
        folded = (folded & prime61) + (folded >> 61);
        std::uint32_t hash = 0;
#pragma GCC unroll 8
        for (std::size_t i = 0; i != 8; ++i)
            hash ^= tables_[i][(folded >> (8 * i)) & 0xff];
        return std::uint64_t{hash} << 32;
    }

    bool tabulated() const { return tabulated_; }
    void tabulate() { tabulated_ = true; }

private:
    std::uint64_t head_, tail_, low_, high_;
    bool tabulated_ = false;
    std::array<std::array<std::uint32_t, 256>, 8> tables_{};
};

// A word as the tally looks it up: its hash, and for a short word its
// bytes and length as its entry holds them (see Entry), so that comparing
// the two takes two loads.
struct Hashed_word {
    std::uint64_t head;  // bytes 0 to 7, zero past the word's end
    std::uint64_t tail;  // bytes 8 to 10, zero past the end, then the length
    std::uint64_t hash;
};

// The length byte of a long word's entry.
constexpr unsigned char long_size = 0xff;

// The tail of a long word's Hashed_word: bit 32, which no entry's 4 bytes of tail
// have, over the 4 bytes that its entry holds (see Entry).
constexpr std::uint64_t long_word_bit = std::uint64_t{1} << 32;
inline std::uint64_t long_tail(std::uint64_t hash) { return long_word_bit | std::uint64_t{long_size} << 24 | (hash & 0xffffff); }
inline bool is_long(const Hashed_word& k) { return (k.tail & long_word_bit) != 0; }

// A long word whose hash is hash, hashed.
inline Hashed_word hashed_long_word(std::uint64_t hash) { return {0, long_tail(hash), hash}; }

// A long word hashed: SipHash-1-3 of its bytes.
[[gnu::noinline]] inline Hashed_word hash_long_word(const siphash::Key& key, std::string_view word)
{
    return hashed_long_word(siphash::hash<1, 3>(key, word.data(), word.size()));
}

// word hashed; slack readable bytes must follow it.
inline Hashed_word hash_word(const siphash::Key& sip, const Short_hash& short_hash, std::string_view word)
{
    const std::size_t n = word.size();
    if (n > short_word)
        return hash_long_word(sip, word);
    const std::uint64_t head = load<std::uint64_t>(word.data()) & short_masks.head[n];
    const std::uint64_t tail = (load<std::uint32_t>(word.data() + 8) & short_masks.tail[n]) | std::uint64_t{n} << 24;
    return {head, tail, short_hash(head, tail)};
}

}  // namespace wordfreq
