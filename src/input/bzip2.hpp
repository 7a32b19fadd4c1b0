// bzip2 data decompressed by libbz2, one stream after another, as pbzip2
// writes them.  Built with libbz2 alone (WORDFREQ_HAVE_BZ2): without it,
// decoder_of<Format::bzip2> stays nullptr and bzip2 data is refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if WORDFREQ_HAVE_BZ2
#include <bzlib.h>
#endif

#include "input/framing.hpp"

namespace wordfreq {

#if WORDFREQ_HAVE_BZ2
class Bzip2_decoder final : public Stream_decoder {
public:
    Bzip2_decoder(Raw& raw, std::size_t /*memory*/) : Stream_decoder(Format::bzip2, raw), bz2_(std::make_unique<Bzip2>()) { }

private:
    // A stream begins: the last one's state freed, and a new one made.
    void start() override
    {
        if (bz2_->started)
            BZ2_bzDecompressEnd(&bz2_->s);
        bz2_->s = {};
        bz2_->started = BZ2_bzDecompressInit(&bz2_->s, 0, 0) == BZ_OK;
        if (!bz2_->started)
            throw std::bad_alloc();
    }

    // One bzip2 stream after another.
    std::size_t step(char* out, std::size_t size) override
    {
        bz_stream& s = bz2_->s;
        if (finished_ && in_left() != 0)
            begin_next_stream();
        if (finished_)
            return 0;
        s.next_in = reinterpret_cast<char*>(in_next());
        s.avail_in = static_cast<unsigned>(in_left());
        s.next_out = out;
        s.avail_out = static_cast<unsigned>(std::min<std::size_t>(size, UINT32_MAX));
        const int r = BZ2_bzDecompress(&s);
        in_at_ = in_size_ - s.avail_in;
        if (r == BZ_MEM_ERROR)
            throw std::bad_alloc();
        if (r != BZ_OK && r != BZ_STREAM_END)
            fail(Damage::corrupt);
        finished_ = r == BZ_STREAM_END;
        return static_cast<std::size_t>(s.next_out - out);
    }

    struct Bzip2 {
        bz_stream s{};
        bool started = false;
        ~Bzip2()
        {
            if (started)
                BZ2_bzDecompressEnd(&s);
        }
    };
    std::unique_ptr<Bzip2> bz2_;
};
template <>
inline constexpr Make_decoder decoder_of<Format::bzip2> = make_decoder<Bzip2_decoder>;
#endif

}  // namespace wordfreq
