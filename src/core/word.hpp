// What a word is: a run of bytes other than the six that separate words,
// and the bytes read past its end.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wordfreq {

// The six bytes that separate words, as a table indexed by byte value: the
// one place the set is written (the scan's vector test, separators_at() in
// core/scan.hpp, takes its constants from it).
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

// The first separator at or after p, or end.
inline const char* word_end(const char* p, const char* end)
{
    while (p != end && !is_separator(*p))
        ++p;
    return p;
}

// The word of buf that starts and ends at the two offsets at edge.
inline std::string_view word_at(const char* buf, const std::uint32_t* edge) { return {buf + edge[0], edge[1] - edge[0]}; }

}  // namespace wordfreq
