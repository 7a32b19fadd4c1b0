// What is wrong with a file's compressed data, and with a format this
// build cannot read, as a failure tells it: one message a format and a
// kind of fault, so that every decoder, and the reading of a file's first
// bytes, tells the same fault in the same words.
#pragma once

#include <cstddef>

#include "input/format.hpp"

namespace wordfreq {

// What is wrong with data of a format, as a failure tells it: it ends
// before its end (within a stream, or within the magic number of the
// next), it is not what the format allows, or a stream is followed by
// bytes that begin none (gzip and bzip2 call them trailing garbage, and
// ignore them with a warning, where a report of them would not be whole).
enum class Damage { truncated, corrupt, trailing };

inline const char* damage_message(Format f, Damage d)
{
    static constexpr const char* messages[][4] = {
        {"truncated gzip data", "truncated zstd data", "truncated xz data", "truncated bzip2 data"},
        {"corrupt gzip data", "corrupt zstd data", "corrupt xz data", "corrupt bzip2 data"},
        {"trailing garbage after gzip data", "trailing garbage after zstd data", "trailing garbage after xz data",
            "trailing garbage after bzip2 data"},
    };
    return f == Format::none ? "" : messages[static_cast<std::size_t>(d)][static_cast<std::size_t>(f) - 1];
}

// What a failure tells of data of a format whose library this build left
// out, and the package that the build needs for it.
inline const char* left_out_message(Format f)
{
    static constexpr const char* messages[] = {
        "gzip data, and this build has no gzip decompression (it needs ISA-L: libisal-dev)",
        "zstd data, and this build has no zstd decompression (it needs libzstd-dev)",
        "xz data, and this build has no xz decompression (it needs liblzma-dev)",
        "bzip2 data, and this build has no bzip2 decompression (it needs libbz2-dev)",
    };
    return f == Format::none ? "" : messages[static_cast<std::size_t>(f) - 1];
}

}  // namespace wordfreq
