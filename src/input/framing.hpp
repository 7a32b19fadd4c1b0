// What every decoder shares: the compressed bytes it reads from the raw
// stream, the loop that reads them until its stream is whole, and the
// framing between streams.  Every stream may be several streams one after
// another, as cat makes them of compressed files: after a whole stream,
// the bytes that follow must begin another stream of the format (its
// magic number, input/format.hpp), or end; any other bytes are trailing
// garbage, and an end within the magic number cuts the next stream short.
// Each format's decoder (input/gzip.hpp, zstd.hpp, xz.hpp, bzip2.hpp) is
// its step() alone, and the padding its format allows after a stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "input/damage.hpp"
#include "input/format.hpp"
#include "input/reading.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// A compressed stream's bytes, decompressed.  A corrupt or truncated
// stream fails with the file's name and what is wrong.
class Stream_decoder {
public:
    virtual ~Stream_decoder() = default;
    Stream_decoder(const Stream_decoder&) = delete;
    Stream_decoder& operator=(const Stream_decoder&) = delete;

    // The next decompressed bytes, up to size of them; 0 at the end.
    std::size_t read(char* out, std::size_t size)
    {
        for (;;) {
            if (in_at_ == in_size_ && !in_ended_) {
                in_size_ = raw_.read(in_.get(), in_capacity);
                in_at_ = 0;
                in_ended_ = in_size_ == 0;
            }
            const std::size_t made = step(out, size);
            if (made != 0)
                return made;
            if (in_at_ == in_size_ && in_ended_) {
                if (finished_)
                    return 0;
                fail(Damage::truncated);
            }
        }
    }

protected:
    Stream_decoder(Format f, Raw& raw) : format_(f), raw_(raw), in_(aligned_buffer(in_capacity)) { }

    // Decompresses what it can of the input into out, size bytes at most,
    // and says how many it made; finished_ tells whether the stream is
    // whole so far.
    virtual std::size_t step(char* out, std::size_t size) = 0;

    // Fails with "FILE: truncated FORMAT data", "FILE: corrupt FORMAT
    // data" or "FILE: trailing garbage after FORMAT data".
    [[noreturn]] void fail(Damage d) const { throw Failure{raw_.name(), 0, damage_message(format_, d)}; }

    // Fails for a valid stream that this decoder does not read, with the
    // reason.
    [[noreturn]] void refuse(const char* why) const { throw Failure{raw_.name(), 0, why}; }

    // Begins a stream: the format's decoder made anew.
    virtual void start() = 0;
    template <typename D>
    friend std::unique_ptr<Stream_decoder> make_decoder(Raw& raw, std::size_t memory);

    // After a whole stream, with input left: the next stream begun, once
    // its magic number is checked.
    void begin_next_stream()
    {
        check_next_stream();
        start();
        finished_ = false;
    }

    // After a whole stream, with input left: fails unless it begins
    // another stream of the format.  Where the input ends within the
    // format's magic number, the next stream is cut short; any other bytes
    // are trailing garbage, which a stream's decoder would call corrupt or,
    // when too few for its header, truncated.
    void check_next_stream()
    {
        fill_to(magic_size);
        const std::string_view head(in_.get() + in_at_, std::min(in_left(), magic_size));
        if (format_of(head) == format_)
            return;
        fail(in_ended_ && cut_magic(head) == format_ ? Damage::truncated : Damage::trailing);
    }

    std::uint8_t* in_next() const { return reinterpret_cast<std::uint8_t*>(in_.get()) + in_at_; }
    std::size_t in_left() const { return in_size_ - in_at_; }

    // The zero bytes that the input left begins with.
    std::size_t zero_bytes() const
    {
        const std::uint8_t* const begin = in_next();
        return static_cast<std::size_t>(std::find_if(begin, begin + in_left(), [](std::uint8_t b) { return b != 0; }) - begin);
    }

    std::size_t in_size_ = 0, in_at_ = 0;
    bool in_ended_ = false;
    bool finished_ = false;  // the stream so far is whole: its end may come

private:
    static constexpr std::size_t in_capacity = std::size_t{256} << 10;

    // Reads more input, after what is left, until n bytes are left or the
    // input ends.
    void fill_to(std::size_t n)
    {
        while (in_left() < n && !in_ended_) {
            std::memmove(in_.get(), in_.get() + in_at_, in_left());
            in_size_ -= in_at_;
            in_at_ = 0;
            const std::size_t got = raw_.read(in_.get() + in_size_, in_capacity - in_size_);
            in_size_ += got;
            in_ended_ = got == 0;
        }
    }

    Format format_;
    Raw& raw_;
    Read_buffer in_;
};

// What makes a format's decoder of a raw stream under the run's memory
// budget, which bounds its window (see window_memory()), its first stream
// begun.
using Make_decoder = std::unique_ptr<Stream_decoder> (*)(Raw& raw, std::size_t memory);

// The decoder of format f: nullptr unless its header, built with its
// library, says what makes it.
template <Format f>
inline constexpr Make_decoder decoder_of = nullptr;

template <typename D>
std::unique_ptr<Stream_decoder> make_decoder(Raw& raw, std::size_t memory)
{
    std::unique_ptr<Stream_decoder> d = std::make_unique<D>(raw, memory);
    d->start();
    return d;
}

}  // namespace wordfreq
