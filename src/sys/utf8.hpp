// UTF-8, read and written: the code point of a well-formed sequence,
// and the sequence of a code point.  Well-formed as Unicode defines it
// (its table 3-7): no overlong form, no surrogate, nothing past U+10FFFF,
// nothing cut short.  The messages read it to show a name's characters as
// they are and escape the rest (sys/failure.hpp); --fold and --words read
// and write a word's characters (core/fold.hpp, core/segment.hpp).
#pragma once

#include <cstddef>
#include <string>

namespace wordfreq {

// The code point of the well-formed UTF-8 sequence at the start of the n
// bytes at p, n from 1, and its length; a length of 0 if none starts
// there (an overlong form, a surrogate, past U+10FFFF, cut short).
struct Decoded {
    char32_t code;
    std::size_t length;
};

inline Decoded decode_utf8(const unsigned char* p, std::size_t n)
{
    const unsigned char b = p[0];
    if (b < 0x80)
        return {b, 1};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (b >= 0xc2 && b <= 0xdf) {
        length = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        low = b == 0xe0 ? 0xa0 : 0x80;
        high = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        low = b == 0xf0 ? 0x90 : 0x80;
        high = b == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {0, 0};
    }
    if (n < length || p[1] < low || p[1] > high)
        return {0, 0};
    char32_t code = b & (0xff >> (length + 1));
    for (std::size_t i = 1; i != length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return {0, 0};
        code = code << 6 | (p[i] & 0x3f);
    }
    return {code, length};
}

// Whether b continues a UTF-8 sequence, and so begins no character.
constexpr bool continues_utf8(char b) { return (static_cast<unsigned char>(b) & 0xc0) == 0x80; }

// Appends the UTF-8 form of code to out.
inline void encode_utf8(char32_t code, std::string& out)
{
    const auto byte = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xc0 | code >> 6);
        byte(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        byte(0xe0 | code >> 12);
        byte(0x80 | (code >> 6 & 0x3f));
        byte(0x80 | (code & 0x3f));
    } else {
        byte(0xf0 | code >> 18);
        byte(0x80 | (code >> 12 & 0x3f));
        byte(0x80 | (code >> 6 & 0x3f));
        byte(0x80 | (code & 0x3f));
    }
}

}  // namespace wordfreq
