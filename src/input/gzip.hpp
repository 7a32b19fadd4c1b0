// gzip data decompressed by ISA-L's igzip (three times zlib's speed on
// text, bench/inflate.cpp), one member after another.  Built with ISA-L
// alone (WORDFREQ_HAVE_ISAL): without it, decoder_of<Format::gzip> stays
// nullptr and gzip data is refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#if WORDFREQ_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "input/framing.hpp"

namespace wordfreq {

#if WORDFREQ_HAVE_ISAL
class Gzip_decoder final : public Stream_decoder {
public:
    Gzip_decoder(Raw& raw, std::size_t /*memory*/) : Stream_decoder(Format::gzip, raw), gzip_(std::make_unique<inflate_state>()) { }

private:
    // A member begins: igzip's state made new, to check the member's
    // gzip header and trailer.
    void start() override
    {
        isal_inflate_init(gzip_.get());
        gzip_->crc_flag = ISAL_GZIP;
    }

    // One gzip member after another: a member ends once its trailer is
    // checked, and bytes after it begin the next.  Zero bytes after the
    // last member are padding, as gzip takes them (a tape's last block):
    // no member begins with one, and they must run to the end (gzip
    // ignores a member after them, as trailing garbage).
    std::size_t step(char* out, std::size_t size) override
    {
        inflate_state& s = *gzip_;
        if (finished_ && in_left() != 0 && (padded_ || *in_next() == 0)) {
            in_at_ += zero_bytes();
            padded_ = true;
            if (in_left() != 0)
                fail(Damage::trailing);
            return 0;
        }
        if (finished_ && in_left() != 0)
            begin_next_stream();
        if (finished_)
            return 0;
        s.next_in = in_next();
        s.avail_in = static_cast<std::uint32_t>(in_left());
        s.next_out = reinterpret_cast<std::uint8_t*>(out);
        s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        const int r = isal_inflate(&s);
        in_at_ = in_size_ - s.avail_in;
        if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT && r != ISAL_OUT_OVERFLOW)
            fail(Damage::corrupt);
        finished_ = s.block_state == ISAL_BLOCK_FINISH;
        return static_cast<std::size_t>(reinterpret_cast<char*>(s.next_out) - out);
    }

    std::unique_ptr<inflate_state> gzip_;
    bool padded_ = false;  // the zero bytes after the last member have begun
};
template <>
inline constexpr Make_decoder decoder_of<Format::gzip> = make_decoder<Gzip_decoder>;
#endif

}  // namespace wordfreq
