// xz data decompressed by liblzma, one stream after another with the
// padding between them, its dictionary bounded by the run's budget.  Built
// with liblzma alone (WORDFREQ_HAVE_LZMA): without it,
// decoder_of<Format::xz> stays nullptr and xz data is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if WORDFREQ_HAVE_LZMA
#include <lzma.h>
#endif

#include "input/framing.hpp"
#include "input/window.hpp"

namespace wordfreq {

// The memory of an xz decoder beside its window: a block of output, and
// its tables.  A window of the budget's size, then, is read under that
// budget: the check is of the window's exact size, as the stream tells it,
// not rounded to a power of two.
constexpr std::uint64_t decoder_state = std::uint64_t{1} << 20;

#if WORDFREQ_HAVE_LZMA
class Xz_decoder final : public Stream_decoder {
public:
    // memory is the run's budget, which bounds the dictionary (see
    // window_memory()).
    Xz_decoder(Raw& raw, std::size_t memory) : Stream_decoder(Format::xz, raw), xz_(std::make_unique<Lzma>())
    {
        xz_->memory = window_memory(memory) + decoder_state;
    }

private:
    // A stream begins: a new decoder of liblzma, under the limit.
    void start() override
    {
        lzma_end(&xz_->s);
        xz_->s = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&xz_->s, xz_->memory, 0) != LZMA_OK)
            throw std::bad_alloc();
        xz_->padding = 0;
    }

    // One xz stream after another, told where the input ends.  Zero bytes
    // after a stream, four at a time, are its padding, which another
    // stream or the end follows.  (liblzma reads concatenated streams
    // itself, but tells neither where one ends nor what follows.)
    std::size_t step(char* out, std::size_t size) override
    {
        lzma_stream& s = xz_->s;
        if (finished_) {
            const std::size_t zeros = zero_bytes();
            in_at_ += zeros;
            xz_->padding += zeros;
            if (in_left() == 0 && !in_ended_)
                return 0;
            if (xz_->padding % 4 != 0)
                fail(Damage::corrupt);
            if (in_left() == 0)
                return 0;
            begin_next_stream();
        }
        s.next_in = in_next();
        s.avail_in = in_left();
        s.next_out = reinterpret_cast<std::uint8_t*>(out);
        s.avail_out = size;
        const lzma_ret r = lzma_code(&s, in_ended_ ? LZMA_FINISH : LZMA_RUN);
        in_at_ = in_size_ - s.avail_in;
        if (r == LZMA_MEM_ERROR)
            throw std::bad_alloc();
        if (r == LZMA_MEMLIMIT_ERROR)
            refuse("xz data whose dictionary is larger than the memory budget lets a decoder take (a larger --memory reads it)");
        if (r == LZMA_OPTIONS_ERROR)
            refuse("xz data with a filter or options that this build's liblzma does not read");
        if (r != LZMA_OK && r != LZMA_STREAM_END)
            fail(r == LZMA_BUF_ERROR ? Damage::truncated : Damage::corrupt);
        finished_ = r == LZMA_STREAM_END;
        return size - s.avail_out;
    }

    struct Lzma {
        lzma_stream s = LZMA_STREAM_INIT;
        std::uint64_t memory = 0;   // its limit
        std::uint64_t padding = 0;  // the zero bytes after the last stream so far
        ~Lzma() { lzma_end(&s); }
    };
    std::unique_ptr<Lzma> xz_;
};
template <>
inline constexpr Make_decoder decoder_of<Format::xz> = make_decoder<Xz_decoder>;
#endif

}  // namespace wordfreq
