// SipHash against the reference test vectors of its authors: key 00 01
// ... 0f, and messages 00 01 02 ... of each length.  The vectors are for
// SipHash-2-4; SipHash-1-3, which wordfreq uses, is the same code with
// other round counts.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/siphash.hpp"

namespace {

TEST(SipHash, ReferenceVectors)
{
    unsigned char key[16], message[64];
    for (int i = 0; i != 16; ++i)
        key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i != 64; ++i)
        message[i] = static_cast<unsigned char>(i);
    const siphash::Key k{siphash::little_endian(key, 8), siphash::little_endian(key + 8, 8)};
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31},
        {1, 0x74f839c593dc67fd},
        {2, 0x0d6c8009d9a94f5a},
        {3, 0x85676696d7fb7e2d},
        {15, 0xa129ca6149be45e5},  // the example worked through in the paper
        {63, 0x958a324ceb064572},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.length);
        EXPECT_EQ((siphash::hash<2, 4>(k, message, v.length)), v.hash);
    }
}

}  // namespace
