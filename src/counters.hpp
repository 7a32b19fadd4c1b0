// The tally's table: every distinct word and its count, found by a hash
// keyed afresh on every run, with the words kept in storage that never
// moves.  Also what a word is: the bytes that separate words.
#pragma once

#include <sys/random.h>
#include <unistd.h>
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "io.hpp"
#include "siphash.hpp"

namespace wordfreq {

// The six bytes that separate words, as a table indexed by byte value.
constexpr std::array<bool, 256> separator = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[c] = true;
    return table;
}();

inline bool is_separator(char c) { return separator[static_cast<unsigned char>(c)]; }

// How many readable bytes must follow every word that is counted: a word
// is read 8 and 4 bytes at a time and what lies past its end is masked off.
constexpr std::size_t slack = 16;

// Words up to this length are kept inside their entry.
constexpr std::size_t short_word = 12;

// The bytes at p as a little-endian integer.
template <typename T>
inline T load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        T swapped = 0;
        for (std::size_t i = 0; i != sizeof v; ++i)
            swapped |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
        v = swapped;
    }
    return v;
}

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

// ------------------------------------------------------------------ hashing

// The table's hash functions are chosen afresh on every run by a secret
// key, so that no input can be made to collide.  With fixed functions
// anyone could compute words that all share one slot, and each new word
// would then probe past all the earlier ones: a few megabytes of such
// words would take hours.
struct Hash_key {
    siphash::Key sip;    // long words: SipHash-1-3 under this key
    std::uint64_t head;  // short words: odd multipliers of their two halves
    std::uint64_t tail;
};

// 16 bytes of the kernel's randomness, new for every run: getrandom(2), or
// where that cannot be had (an old kernel, a sandbox that forbids it) the
// 16 random bytes that the kernel gives every process at exec.  A build
// with WORDFREQ_FIXED_KEY (the fuzz target's) takes a fixed key instead,
// so that its runs repeat.
inline siphash::Key random_seed()
{
    unsigned char bytes[16] = {};
#ifndef WORDFREQ_FIXED_KEY
    ssize_t n = 0;
    while ((n = getrandom(bytes, sizeof bytes, 0)) < 0 && errno == EINTR) { }
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        const int error = n < 0 ? errno : EIO;
#if __has_include(<sys/auxv.h>)
        // getauxval gives the address of the bytes as an integer.
        const auto* at_random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));  // NOLINT(performance-no-int-to-ptr)
        if (at_random == nullptr)
            throw Io_error{"random key", error};
        std::memcpy(bytes, at_random, sizeof bytes);
#else
        throw Io_error{"random key", error};
#endif
    }
#endif
    return {siphash::little_endian(bytes, 8), siphash::little_endian(bytes + 8, 8)};
}

// The run's key, derived from the seed by SipHash itself, so that nothing
// the hashes might show leads back to the seed (the exec bytes also guard
// the stack).
inline Hash_key draw_key()
{
    const siphash::Key seed = random_seed();
    std::uint64_t k[4];
    for (std::uint64_t i = 0; i != 4; ++i)
        k[i] = siphash::hash<2, 4>(seed, &i, sizeof i);
    return {{k[0], k[1]}, k[2] | 1, k[3] | 1};
}

// A word as the tally looks it up: its hash, and for a short word its
// bytes and length as its entry holds them (see Entry), so that comparing
// the two takes two loads.
struct Key {
    std::uint64_t head;  // bytes 0 to 7, zero past the word's end
    std::uint64_t tail;  // bytes 8 to 11, zero past the end, then the length
    std::uint64_t hash;
};

// The tail of a long word's key: a length byte that no entry holds.
constexpr std::uint64_t long_tail = ~std::uint64_t{0};

// The key of a long word: SipHash-1-3 of its bytes.
[[gnu::noinline]] inline Key long_key(const Hash_key& key, std::string_view word)
{
    return {0, long_tail, siphash::hash<1, 3>(key.sip, word.data(), word.size())};
}

// The key of word, which must be followed by slack readable bytes.  A
// short word's hash is multiply-add-shift over its two halves with the
// run's odd multipliers; the table uses its top bits, to which the
// products carry every bit.  For two different words and multipliers
// drawn at random, the top b bits agree with a chance of at most 3 in 2^b,
// whatever the words.
inline Key key_of(const Hash_key& key, std::string_view word)
{
    const std::size_t n = word.size();
    if (n > short_word)
        return long_key(key, word);
    const std::uint64_t head = load<std::uint64_t>(word.data()) & short_masks.head[n];
    const std::uint64_t tail = (load<std::uint32_t>(word.data() + 8) & short_masks.tail[n]) | std::uint64_t{n} << 32;
    return {head, tail, head * key.head + tail * key.tail};
}

// One distinct word of the tally and how often it has been read.  A short
// word's bytes are kept in the entry itself, so that looking it up touches
// one place; a longer one's entry holds the number of its view in the
// table's list of long words.
struct Entry {
    std::int64_t count;
    // Bytes 0 to 11: a short word, zero past its end, or the view's number.
    // Byte 12: a short word's length, 0 for a longer word.  13 to 15: zero.
    char bytes[16];

    std::size_t short_size() const { return static_cast<unsigned char>(bytes[short_word]); }
    bool holds_short(const Key& k) const { return load<std::uint64_t>(bytes) == k.head && load<std::uint64_t>(bytes + 8) == k.tail; }
};

// The word of buf that starts and ends at the two offsets at edge.
inline std::string_view word_at(const char* buf, const std::uint32_t* edge) { return {buf + edge[0], edge[1] - edge[0]}; }

// The tally: a hash table of distinct words and their counts.
//
// Entries are packed densely in order of first sight, in blocks of a fixed
// size that never move, so growing copies no entry and a view of a word
// stays valid until the table is destroyed.  The index is open addressing
// with linear probing over 64-bit slots: the upper half holds a mark and
// the top 31 bits of the word's hash, the lower half the entry's number;
// 0 is a free slot.  A word's home slot is given by the top bits of its
// hash, so doubling the index moves slots without hashing any word again.
// Words too long for an entry lie back to back in chunks that never move
// either.
class Counters {
public:
    Counters() : Counters(draw_key()) { }

    // A table under a key of the run's, so that several tables agree on
    // every word's hash.
    explicit Counters(const Hash_key& key) : slots_(std::size_t{1} << min_bits, 0), key_(key) { }

    // The key of word, which must be followed by slack readable bytes.
    Key key(std::string_view word) const { return key_of(key_, word); }

    // Starts fetching the index slot where the word of key k is looked up
    // first, so that lookups of several words can wait for memory at once.
    void prefetch(const Key& k) const { __builtin_prefetch(&slots_[k.hash >> shift_]); }

    std::size_t size() const { return size_; }
    const Entry& entry(std::size_t i) const { return blocks_[i >> block_bits][i & block_mask]; }
    Entry& entry(std::size_t i) { return blocks_[i >> block_bits][i & block_mask]; }

    std::string_view word(const Entry& e) const
    {
        if (e.short_size() != 0)
            return {e.bytes, e.short_size()};
        std::uint64_t number = 0;
        std::memcpy(&number, e.bytes, sizeof number);
        return longs_[number];
    }

    // The most words that add_batch() takes at a time.
    static constexpr std::size_t batch_size = 16;

    // Counts one occurrence of each of the n words of buf whose starts and
    // ends are listed, in pairs, at edges; n is at most batch_size, and
    // slack readable bytes follow every word.  The work goes in three
    // passes over the batch, so that the waits for memory overlap: the
    // first fetches each word's home slot, the second the entry that slot
    // names, and the third compares and counts.  A word found in its home
    // slot is counted there; any other goes the whole way through find().
    void add_batch(const char* buf, const std::uint32_t* edges, std::size_t n)
    {
        Key keys[batch_size];
        Entry* homes[batch_size];
        const std::uint64_t* slots = slots_.data();
        const unsigned shift = shift_;
        for (std::size_t i = 0; i != n; ++i) {
            keys[i] = key_of(key_, word_at(buf, edges + 2 * i));
            __builtin_prefetch(&slots[keys[i].hash >> shift]);
        }
        for (std::size_t i = 0; i != n; ++i) {
            const std::uint64_t slot = slots[keys[i].hash >> shift];
            homes[i] = slot >> 32 == tag_of(keys[i].hash) ? &entry(static_cast<std::uint32_t>(slot)) : nullptr;
            __builtin_prefetch(homes[i]);
        }
        for (std::size_t i = 0; i != n; ++i) {
            if (homes[i] != nullptr && homes[i]->holds_short(keys[i]))
                ++homes[i]->count;
            else
                ++find(keys[i], word_at(buf, edges + 2 * i)).count;
        }
    }

    // The entry of word, whose key is k; a word not seen before gets a new
    // one with count 0.  A new long word is copied into the store, unless
    // it is held in *spare, whose buffer is then taken over.  (Kept out of
    // line: add_batch() calls it for few words, and its loops run faster
    // without it.)
    [[gnu::noinline]] Entry& find(const Key& k, std::string_view word, std::string* spare = nullptr)
    {
        const std::uint32_t tag = tag_of(k.hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = k.hash >> shift_;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0)
                return insert(i, tag, word, spare);
            if (slot >> 32 == tag) {
                Entry& e = entry(static_cast<std::uint32_t>(slot));
                if (e.holds_short(k) || (k.tail == long_tail && e.short_size() == 0 && this->word(e) == word))
                    return e;
            }
        }
    }

    // The lookups are over: frees the index, keeps the words and counts.
    void release_index() { std::vector<std::uint64_t>().swap(slots_); }

private:
    static constexpr unsigned min_bits = 10;
    static constexpr unsigned block_bits = 12;
    static constexpr std::size_t block_mask = (std::size_t{1} << block_bits) - 1;
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;
    static constexpr std::size_t own_chunk_size = chunk_size / 16;

    // The upper half of a word's slot: the mark of a taken slot, its top
    // bit, over the top 31 bits of the word's hash.
    static constexpr std::uint32_t taken = std::uint32_t{1} << 31;
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 33) | taken; }

    // Places a new entry for word in free slot i.
    [[gnu::noinline]] Entry& insert(std::size_t i, std::uint32_t tag, std::string_view word, std::string* spare)
    {
        if ((size_ & block_mask) == 0)
            blocks_.push_back(std::make_unique<Entry[]>(block_mask + 1));
        Entry& e = entry(size_);
        e.count = 0;
        if (word.size() <= short_word) {
            std::memcpy(e.bytes, word.data(), word.size());
            e.bytes[short_word] = static_cast<char>(word.size());
        } else {
            const std::uint64_t number = longs_.size();
            longs_.push_back(adoptable(spare, word.size()) ? adopt(*spare, word.size()) : keep(word));
            std::memcpy(e.bytes, &number, sizeof number);
        }
        slots_[i] = std::uint64_t{tag} << 32 | size_;
        ++size_;
        if (size_ > slots_.size() / 4 * 3)
            grow();
        return e;
    }

    // Doubles the index.  Past 2^31 slots the 31 bits of hash in a tag
    // would run out; that counts as running out of memory.
    void grow()
    {
        if (shift_ == 33)
            throw std::bad_alloc();
        std::vector<std::uint64_t> larger(slots_.size() * 2, 0);
        const unsigned bits = 64 - shift_ + 1;
        const std::size_t mask = larger.size() - 1;
        for (const std::uint64_t slot : slots_) {
            if (slot == 0)
                continue;
            std::size_t i = (static_cast<std::uint32_t>(slot >> 32) & ~taken) >> (31 - bits);
            while (larger[i] != 0)
                i = (i + 1) & mask;
            larger[i] = slot;
        }
        slots_.swap(larger);
        shift_ = 64 - bits;
    }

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
    // very long, and the buffer no more than twice its size.  A buffer that
    // an earlier, longer word grew would otherwise stay pinned behind a
    // shorter one, and memory would follow the input, not the words.
    static bool adoptable(const std::string* spare, std::size_t length)
    {
        return spare != nullptr && length >= own_chunk_size && spare->capacity() <= 2 * length + slack;
    }

    // Takes over the buffer of a very long word, which saves copying it.
    std::string_view adopt(std::string& word, std::size_t length)
    {
        const std::string& own = store_.emplace_back(std::move(word));
        word.clear();
        return {own.data(), length};
    }

    std::vector<std::uint64_t> slots_;
    Hash_key key_;
    unsigned shift_ = 64 - min_bits;  // a home slot is the hash's top 64 - shift_ bits
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    std::size_t size_ = 0;
    std::deque<std::string> store_;        // deque: adding a chunk never moves the others
    std::string* fill_ = nullptr;          // the chunk that long words go into
    std::vector<std::string_view> longs_;  // the long words, by number
};

}  // namespace wordfreq
