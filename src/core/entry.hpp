// A slot of the tally's table (see core/table.hpp, which draws it).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/hash.hpp"
#include "core/word.hpp"

namespace wordfreq {

// One distinct word of the tally and how often it has been read, in 16
// bytes, kept in its slot of the table (see Counters).  A short word's
// bytes are kept in the entry itself, so that looking it up touches one
// place; a longer one's entry holds the number of its view in the table's
// list of long words.  The entry keeps the low 32 bits of the count; the
// few counts that pass 2^32 - 1 carry the rest into the table (see
// Counters::count).  A free slot is all zero.
struct Entry {
    // Bytes 0 to 10: a short word, zero past its end, or in 0 to 7 the
    // view's number and in 8 to 10 the low 24 bits of the word's hash.
    // Byte 11: a short word's length, long_size for a longer word, 0 in a
    // free slot.
    char bytes[12];
    std::uint32_t low;  // the count modulo 2^32

    bool taken() const { return bytes[short_word] != 0; }
    bool holds_long() const { return static_cast<unsigned char>(bytes[short_word]) == long_size; }
    std::size_t short_size() const { return static_cast<unsigned char>(bytes[short_word]); }
    std::uint64_t number() const
    {
        std::uint64_t n = 0;
        std::memcpy(&n, bytes, sizeof n);
        return n;
    }

    // Whether the entry holds the short word k: never so for a long
    // word, whose tail has a bit that 4 bytes have not.
    bool holds_short(const Hashed_word& k) const
    {
        return load<std::uint64_t>(bytes) == k.head && load<std::uint32_t>(bytes + 8) == k.tail;
    }
    // For a long word k, whether the entry is a long word's
    // with the same 24 bits of hash.
    bool may_hold_long(const Hashed_word& k) const { return load<std::uint32_t>(bytes + 8) == static_cast<std::uint32_t>(k.tail); }
};
static_assert(sizeof(Entry) == 16);

// The entry of the short word k with count 1: its bytes laid out as a
// table's slot holds them, whatever the byte order of the machine.
inline Entry short_entry(const Hashed_word& k)
{
    Entry e{};
    for (std::size_t b = 0; b != 8; ++b)
        e.bytes[b] = static_cast<char>(k.head >> (8 * b));
    for (std::size_t b = 0; b != 4; ++b)
        e.bytes[8 + b] = static_cast<char>(k.tail >> (8 * b));
    e.low = 1;
    return e;
}

}  // namespace wordfreq
