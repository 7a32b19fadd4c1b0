// The compressed formats that wordfreq-parallel -z reads, told by the
// magic bytes they begin with, never by a file's name.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

enum class Format { none, gzip, zstd, xz, bzip2 };

// The most bytes format_of() looks at.
constexpr std::size_t magic_size = 10;

// The format whose magic number head begins with.  A bzip2 stream is
// "BZh", its block size as a digit and then the magic of its first block
// or of its end, which is checked too, so that a text that begins with
// "BZh" is not taken for one.
inline Format format_of(std::string_view head)
{
    using namespace std::string_view_literals;
    if (head.starts_with("\x1f\x8b"sv))
        return Format::gzip;
    if (head.starts_with("\x28\xb5\x2f\xfd"sv))
        return Format::zstd;
    if (head.starts_with("\xfd"
                         "7zXZ\0"sv))
        return Format::xz;
    if (head.size() >= 10 && head.starts_with("BZh"sv)
        && (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv || head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv))
        return Format::bzip2;
    return Format::none;
}

inline std::string_view name_of(Format f)
{
    switch (f) {
    case Format::gzip:
        return "gzip";
    case Format::zstd:
        return "zstd";
    case Format::xz:
        return "xz";
    case Format::bzip2:
        return "bzip2";
    case Format::none:
        break;
    }
    return "plain";
}

// The format of the regular file fd, by its bytes from offset at, which
// are read with pread(2) and so left where they are.
inline Format format_at(int fd, off_t at, std::string_view name)
{
    char head[magic_size];
    const std::size_t got = read_at(fd, head, magic_size, at, name);
    return format_of({head, got});
}

}  // namespace wordfreq
