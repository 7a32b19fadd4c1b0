// zstd data decompressed by libzstd, one frame after another, its window
// bounded by the run's budget.  Built with libzstd alone
// (WORDFREQ_HAVE_ZSTD): without it, decoder_of<Format::zstd> stays nullptr
// and zstd data is refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if WORDFREQ_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_DCtx_setMaxWindowSize()
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "input/framing.hpp"
#include "input/window.hpp"

namespace wordfreq {

#if WORDFREQ_HAVE_ZSTD
class Zstd_decoder final : public Stream_decoder {
public:
    // memory is the run's budget, which bounds the window (see
    // window_memory()).
    Zstd_decoder(Raw& raw, std::size_t memory) : Stream_decoder(Format::zstd, raw), zstd_(ZSTD_createDStream())
    {
        if (!zstd_)
            throw std::bad_alloc();
        // The window's exact size is checked, where ZSTD_d_windowLogMax
        // takes a power of two: a window of 145 MiB was refused under
        // a budget of 200M.
        const std::uint64_t most = std::uint64_t{1} << ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound;
        if (ZSTD_isError(ZSTD_DCtx_setMaxWindowSize(zstd_.get(), std::min(most, window_memory(memory)))))
            throw std::bad_alloc();
    }

private:
    // zstd goes on from one frame to the next by itself: nothing to begin.
    void start() override { }

    // zstd goes on from one frame to the next by itself, skippable frames
    // skipped; a frame is whole when its decompression returns 0.  A frame
    // whose window passes window_memory(), or that needs a dictionary, is
    // valid data that is refused for what it is.
    std::size_t step(char* out, std::size_t size) override
    {
        if (finished_ && in_left() == 0)  // a call now would begin another frame
            return 0;
        if (finished_)
            begin_next_stream();
        ZSTD_inBuffer in{in_next(), in_left(), 0};
        ZSTD_outBuffer o{out, size, 0};
        const std::size_t r = ZSTD_decompressStream(zstd_.get(), &o, &in);
        if (ZSTD_isError(r)) {
            switch (ZSTD_getErrorCode(r)) {
            case ZSTD_error_memory_allocation:
                throw std::bad_alloc();
            case ZSTD_error_frameParameter_windowTooLarge:
                refuse("zstd data whose window is larger than the memory budget lets a decoder take (made by zstd --long; a larger "
                       "--memory reads it)");
            case ZSTD_error_dictionary_wrong:
                refuse("zstd data made with a dictionary (zstd -D), which -z does not read");
            default:
                fail(Damage::corrupt);
            }
        }
        in_at_ += in.pos;
        finished_ = r == 0;
        return o.pos;
    }

    struct Free_zstd {
        void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
    };
    std::unique_ptr<ZSTD_DStream, Free_zstd> zstd_;
};
template <>
inline constexpr Make_decoder decoder_of<Format::zstd> = make_decoder<Zstd_decoder>;
#endif

}  // namespace wordfreq
