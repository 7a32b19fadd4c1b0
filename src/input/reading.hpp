// The front of every read of wordfreq-parallel's files and wordfreq-merge's
// reports: how the inputs are read (Reading: decompressed or as they are),
// the format a stream's first bytes say it is in, and the raw bytes of a
// stream (Raw), its first bytes read ahead to tell the format and then
// given again to whoever reads it, as they are or through a decoder
// (input/decompress.hpp).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "input/damage.hpp"
#include "input/format.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// How the inputs are read: decompressed or as they are (-z), and the name
// of the program, for its warnings.
struct Reading {
    std::string_view program;
    bool decompress = false;
    std::atomic<std::uint64_t>* bytes_read = nullptr;  // if set (--progress), the bytes read of every file
    std::size_t memory = 0;                            // the run's memory budget (--memory), which bounds a decoder's window

    void note(std::size_t bytes) const
    {
        if (bytes_read != nullptr)
            bytes_read->fetch_add(bytes, std::memory_order_relaxed);
    }
};

// Tells on standard error that the file name, read as it is, holds data
// compressed in format f.
inline void warn_compressed(const Reading& how, std::string_view name, Format f)
{
    constexpr std::string_view head = "warning: ", tail = " data, counted as it is (-z decompresses it)";
    const std::string_view format = name_of(f);
    char why[head.size() + 8 + tail.size()];
    std::memcpy(why, head.data(), head.size());
    std::memcpy(why + head.size(), format.data(), format.size());
    std::memcpy(why + head.size() + format.size(), tail.data(), tail.size());
    complain(how.program, name, {why, head.size() + format.size() + tail.size()});
}

// The format that data named name is read as, by its first bytes, head
// (all of it, where ended): with -z, the format whose magic number head
// begins with, to be decompressed; without it, none, with a warning where
// head begins with one.  Data that ends within a format's magic number
// (cut_magic()) is refused under -z as that format's, truncated.
inline Format format_to_read(std::string_view head, bool ended, const Reading& how, std::string_view name)
{
    const Format f = format_of(head);
    if (f == Format::none && ended && how.decompress && cut_magic(head) != Format::none)
        throw Failure{name, 0, damage_message(cut_magic(head), Damage::truncated)};
    if (f != Format::none && !how.decompress)
        warn_compressed(how, name, f);
    return how.decompress ? f : Format::none;
}

// The same for the regular file fd from offset at, its first bytes read
// with pread(2) and so left where they are.
inline Format format_at(int fd, off_t at, const Reading& how, std::string_view name)
{
    char head[magic_size];
    const std::size_t got = read_at(fd, head, magic_size, at, name);
    return format_to_read({head, got}, got < magic_size, how, name);
}

// The bytes of a stream read with read(2), its first few read ahead to
// tell its format and then given again.
class Raw {
public:
    Raw(int fd, std::string_view name, const Reading& how) : fd_(fd), name_(name), how_(how) { }

    // The stream's first bytes, magic_size of them, or fewer where it ends
    // (ended() then says so).
    std::string_view head()
    {
        while (!ended_ && head_size_ < magic_size) {
            const std::size_t n = read_some(fd_, head_ + head_size_, magic_size - head_size_, name_);
            head_size_ += n;
            ended_ = n == 0;
            how_.note(n);
        }
        return {head_, head_size_};
    }
    bool ended() const { return ended_; }

    // The next bytes, up to size of them; 0 at the end.
    std::size_t read(char* buf, std::size_t size)
    {
        if (head_at_ != head_size_) {
            const std::size_t n = std::min(size, head_size_ - head_at_);
            std::memcpy(buf, head_ + head_at_, n);
            head_at_ += n;
            return n;
        }
        const std::size_t n = ended_ ? 0 : read_some(fd_, buf, size, name_);
        how_.note(n);
        return n;
    }

    std::string_view name() const { return name_; }

private:
    int fd_;
    std::string_view name_;
    const Reading& how_;
    char head_[magic_size]{};
    std::size_t head_size_ = 0, head_at_ = 0;
    bool ended_ = false;  // when the head was read
};

}  // namespace wordfreq
