// SipHash (Jean-Philippe Aumasson and Daniel J. Bernstein, 2012): a keyed
// pseudo-random function of a byte string, made to keep hash tables fast
// against inputs chosen to collide.  Without the 128-bit key no one can
// tell which words share a hash.  SipHash-c-d runs c rounds per 8-byte
// block and d rounds to finish; wordfreq uses SipHash-1-3, as Python and
// Rust do for their hash tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace siphash {

struct Key {
    std::uint64_t k0, k1;  // the key's bytes 0 to 7 and 8 to 15, little-endian
};

// The n bytes at p (n at most 8) as a little-endian integer, zero above.
inline std::uint64_t little_endian(const unsigned char* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i != n; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

template <int c, int d>
std::uint64_t hash(const Key& key, const void* data, std::size_t n)
{
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575, v1 = key.k1 ^ 0x646f72616e646f6d;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261, v3 = key.k1 ^ 0x7465646279746573;
    const auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13) ^ v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = std::rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = std::rotl(v1, 17) ^ v2;
        v2 = std::rotl(v2, 32);
    };
    const auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i != c; ++i)
            round();
        v0 ^= m;
    };
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t length = n;
    for (; n >= 8; p += 8, n -= 8)
        absorb(little_endian(p, 8));
    // The last block: the bytes left, and the length's low byte on top.
    absorb(little_endian(p, n) | std::uint64_t{length} << 56);
    v2 ^= 0xff;
    for (int i = 0; i != d; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace siphash
