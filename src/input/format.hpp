// The compressed formats that wordfreq-parallel -z reads, told by the
// magic bytes they begin with, never by a file's name.
#pragma once

#include <cstddef>
#include <string_view>

namespace wordfreq {

enum class Format { none, gzip, zstd, xz, bzip2 };

// The most bytes format_of() looks at.
constexpr std::size_t magic_size = 10;

// Whether head begins with a zstd skippable frame's magic number, one of
// 0x184D2A50 to 0x184D2A5F, little-endian.  zstd data may begin with such
// frames and hold them between its frames, as pzstd writes them (one
// before each frame, holding the frame's size).
inline bool skippable_frame(std::string_view head)
{
    using namespace std::string_view_literals;
    return head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50 && head.substr(1, 3) == "\x2a\x4d\x18"sv;
}

// The format whose magic number head begins with.  A bzip2 stream is
// "BZh", its block size as a digit and then the magic of its first block
// or of its end, which is checked too, so that a text that begins with
// "BZh" is not taken for one.  zstd data begins with a frame's magic or a
// skippable frame's.
inline Format format_of(std::string_view head)
{
    using namespace std::string_view_literals;
    if (head.starts_with("\x1f\x8b"sv))
        return Format::gzip;
    if (head.starts_with("\x28\xb5\x2f\xfd"sv) || skippable_frame(head))
        return Format::zstd;
    if (head.starts_with("\xfd"
                         "7zXZ\0"sv))
        return Format::xz;
    if (head.size() >= 10 && head.starts_with("BZh"sv)
        && (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv || head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv))
        return Format::bzip2;
    return Format::none;
}

// The format whose magic number data begins, and ends, within: data
// shorter than the magic, and a part of it, such as the first 8 bytes of
// a bzip2 file (none for empty data, or data that is a part of no magic).
// Such data is the format's, cut short.
inline Format cut_magic(std::string_view data)
{
    using namespace std::string_view_literals;
    const auto part_of = [data](std::string_view magic) { return !data.empty() && data.size() < magic.size() && magic.starts_with(data); };
    if (part_of("\x1f\x8b"sv))
        return Format::gzip;
    // The bytes of a magic that take any of several values take data's.
    const char skippable[] = {!data.empty() && (data[0] & 0xf0) == 0x50 ? data[0] : '\x50', '\x2a', '\x4d', '\x18'};
    if (part_of("\x28\xb5\x2f\xfd"sv) || part_of({skippable, sizeof skippable}))
        return Format::zstd;
    if (part_of("\xfd"
                "7zXZ\0"sv))
        return Format::xz;
    const char digit = data.size() > 3 && data[3] >= '1' && data[3] <= '9' ? data[3] : '9';
    const char block[] = {'B', 'Z', 'h', digit, '\x31', '\x41', '\x59', '\x26', '\x53', '\x59'};
    const char end[] = {'B', 'Z', 'h', digit, '\x17', '\x72', '\x45', '\x38', '\x50', '\x90'};
    if (part_of({block, sizeof block}) || part_of({end, sizeof end}))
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

}  // namespace wordfreq
