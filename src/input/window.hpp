// The memory that the decoder of a compressed file takes, as the file's
// first bytes tell it: a zstd frame's window and an xz block's
// dictionary, which the format's tool sets (from 32 KiB for gzip to
// 128 MiB for zstd --long=27, and any size for xz), and which a decoder
// holds whole as it reads, up to the most that the run's budget lets it
// take; so that a count may keep the decoders it runs at once within its
// budget.  The one notion of it: the decoders' limits
// (input/zstd.hpp, input/xz.hpp) and wordfreq-parallel's gate of them
// (parallel/read.hpp) both take it from here.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input/format.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// What a decoder takes whatever its window: its buffer of compressed
// bytes (see Stream_decoder) and its state.
constexpr std::uint64_t decoder_base = std::uint64_t{512} << 10;

// What a decoder of a zstd or xz file takes when its first bytes do not
// tell: the largest window that zstd decodes unless told otherwise.
constexpr std::uint64_t unknown_window = std::uint64_t{128} << 20;

// The most memory that one decoder's window may take (a zstd frame's
// window, an xz stream's dictionary) under the run's memory budget: the
// budget, and never less than unknown_window (xz's largest preset, -9,
// takes 64 MiB), so that the files the formats' own tools make by
// default are read under any budget.  A window past it (zstd --long=28
// and above, an xz dictionary set larger) is refused by name before the
// decoder takes it: a hostile file can ask for 2 GiB in a few bytes.
inline std::uint64_t window_memory(std::size_t budget) { return std::max<std::uint64_t>(budget, unknown_window); }

// How many of a file's first bytes decoder_memory() looks at: zstd's
// skippable frames as pzstd writes them (12 bytes each) and a frame's
// header (18 bytes at most); xz's stream header (12) and its first
// block's header (1,024 at most).
constexpr std::size_t decoder_head_size = 2048;

namespace window_detail {

inline std::uint64_t byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The little-endian number of n bytes at i of s.
inline std::uint64_t little(std::string_view s, std::size_t i, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t k = n; k != 0; --k)
        v = v << 8 | byte(s, i + k - 1);
    return v;
}

// What a window is where the first bytes do not tell it.
constexpr std::uint64_t untold = UINT64_MAX;

// A zstd frame's window: its window descriptor's, or no more than the
// frame's content where its header gives that (a single-segment frame's
// window is its content).  Skippable frames before it (magic 0x184D2A50
// to 0x184D2A5F, little-endian, then the size of what follows) are
// passed over.
inline std::uint64_t zstd_window(std::string_view head)
{
    std::size_t at = 0;
    while (at + 8 <= head.size() && (little(head, at, 4) & ~std::uint64_t{0xf}) == 0x184d2a50)
        at += 8 + static_cast<std::size_t>(little(head, at + 4, 4));
    if (at + 6 > head.size() || little(head, at, 4) != 0xfd2fb528)
        return untold;
    const std::uint64_t descriptor = byte(head, at + 4);
    const bool single = (descriptor & 0x20) != 0;
    std::size_t field = at + 5;  // the window descriptor, or the dictionary id
    std::uint64_t window = untold;
    if (!single) {
        const std::uint64_t w = byte(head, field++);
        const std::uint64_t base = std::uint64_t{1} << (10 + (w >> 3));
        window = base + base / 8 * (w & 7);
    }
    constexpr std::size_t id_sizes[] = {0, 1, 2, 4}, content_sizes[] = {0, 2, 4, 8};
    field += id_sizes[descriptor & 3];
    const std::size_t content_size = (descriptor >> 6) == 0 ? (single ? 1 : 0) : content_sizes[descriptor >> 6];
    if (content_size == 0 || field + content_size > head.size())
        return window;
    return std::min(window, little(head, field, content_size) + (content_size == 2 ? 256 : 0));
}

// An xz variable-length integer at at of head, and at moved past it; false
// if it runs past head or is longer than nine bytes.
inline bool xz_number(std::string_view head, std::size_t& at, std::uint64_t& n)
{
    n = 0;
    for (std::size_t i = 0; i != 9 && at < head.size(); ++i) {
        const std::uint64_t b = byte(head, at++);
        n |= (b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// The dictionary of an xz stream's first block, its LZMA2 filter's, or
// what the block says it holds if that is less.
inline std::uint64_t xz_window(std::string_view head)
{
    constexpr std::size_t block = 12;  // past the stream header
    if (head.size() < block + 2 || byte(head, block) == 0)
        return untold;
    const std::uint64_t flags = byte(head, block + 1);
    std::size_t at = block + 2;
    std::uint64_t compressed = 0, uncompressed = UINT64_MAX, id = 0, size = 0;
    if ((flags & 0x40) != 0 && !xz_number(head, at, compressed))
        return untold;
    if ((flags & 0x80) != 0 && !xz_number(head, at, uncompressed))
        return untold;
    for (std::uint64_t f = 0; f <= (flags & 3); ++f) {
        if (!xz_number(head, at, id) || !xz_number(head, at, size) || at + size > head.size())
            return untold;
        if (id == 0x21 && size == 1) {  // LZMA2, its dictionary's size in a byte
            const std::uint64_t d = byte(head, at);
            const std::uint64_t dictionary = d >= 40 ? UINT32_MAX : (2 | (d & 1)) << (d / 2 + 11);
            return std::min(dictionary, uncompressed);
        }
        at += static_cast<std::size_t>(size);
    }
    return untold;
}

}  // namespace window_detail

// The memory that a decoder of format f takes for data that begins with
// head, under the run's memory budget: its buffer and state, and its
// window as head tells it (where it does not, unknown_window), no more
// than window_memory(budget), past which the decoder refuses the data.
// gzip's window is 32 KiB; bzip2's decoder takes 100 KB and four bytes
// for each byte of its block (100 to 900 KB, told by the digit after
// "BZh").
inline std::uint64_t decoder_memory(Format f, std::string_view head, std::size_t budget)
{
    std::uint64_t window = window_detail::untold;
    switch (f) {
    case Format::gzip:
        window = std::uint64_t{32} << 10;
        break;
    case Format::bzip2:
        window = std::uint64_t{100'000}
            * (1 + 4 * (head.size() > 3 && head[3] >= '1' && head[3] <= '9' ? window_detail::byte(head, 3) - '0' : 9));
        break;
    case Format::zstd:
        window = window_detail::zstd_window(head);
        break;
    case Format::xz:
        window = window_detail::xz_window(head);
        break;
    case Format::none:
        return 0;
    }
    return decoder_base + std::min(window != window_detail::untold ? window : unknown_window, window_memory(budget));
}

// The memory that a decoder of the regular file fd takes under the run's
// memory budget if it is to be read decompressed from offset at (0 if it
// is not compressed), by its first bytes, which are read with pread(2).
inline std::uint64_t decoder_memory_at(int fd, off_t at, std::string_view name, std::size_t budget)
{
    char head[decoder_head_size];
    const std::size_t got = read_at(fd, head, sizeof head, at, name);
    const std::string_view bytes(head, got);
    return decoder_memory(format_of(bytes), bytes, budget);
}

}  // namespace wordfreq
