// A stream's bytes, as they are or decompressed: gzip by ISA-L's igzip
// (three times zlib's speed on text, bench/inflate.cpp), zstd by libzstd,
// xz by liblzma, bzip2 by libbz2.  Each library is optional at build time
// (WORDFREQ_HAVE_ISAL, _ZSTD, _LZMA, _BZ2); a format whose library was left
// out is refused when met, by name.  Every stream may be several streams
// one after another, as cat makes them of compressed files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#if WORDFREQ_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if WORDFREQ_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_DCtx_setMaxWindowSize()
#include <zstd.h>
#include <zstd_errors.h>
#endif
#if WORDFREQ_HAVE_LZMA
#include <lzma.h>
#endif
#if WORDFREQ_HAVE_BZ2
#include <bzlib.h>
#endif

#include "input/format.hpp"
#include "input/window.hpp"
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

// The memory of an xz decoder beside its window: a block of output, and
// its tables.  A window of the budget's size, then, is read under that
// budget: the check is of the window's exact size, as the stream tells it,
// not rounded to a power of two.
constexpr std::uint64_t decoder_state = std::uint64_t{1} << 20;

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

// A compressed stream's bytes, decompressed.  A corrupt or truncated
// stream fails with the file's name and what is wrong.
class Decoder {
public:
    // memory is the run's budget, which bounds the window (see
    // window_memory()).
    Decoder(Format f, Raw& raw, [[maybe_unused]] std::size_t memory) : format_(f), raw_(raw), in_(aligned_buffer(in_capacity))
    {
        // A format whose library the build left out is refused.
#if WORDFREQ_HAVE_ISAL
        if (f == Format::gzip) {
            gzip_ = std::make_unique<inflate_state>();
            start_gzip();
            return;
        }
#endif
#if WORDFREQ_HAVE_ZSTD
        if (f == Format::zstd) {
            zstd_.reset(ZSTD_createDStream());
            if (!zstd_)
                throw std::bad_alloc();
            // The window's exact size is checked, where ZSTD_d_windowLogMax
            // takes a power of two: a window of 145 MiB was refused under
            // a budget of 200M.
            const std::uint64_t most = std::uint64_t{1} << ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound;
            if (ZSTD_isError(ZSTD_DCtx_setMaxWindowSize(zstd_.get(), std::min(most, window_memory(memory)))))
                throw std::bad_alloc();
            return;
        }
#endif
#if WORDFREQ_HAVE_LZMA
        if (f == Format::xz) {
            xz_ = std::make_unique<Lzma>();
            xz_->memory = window_memory(memory) + decoder_state;
            start_xz();
            return;
        }
#endif
#if WORDFREQ_HAVE_BZ2
        if (f == Format::bzip2) {
            bz2_ = std::make_unique<Bzip2>();
            start_bzip2();
            return;
        }
#endif
        if (f != Format::none)
            refuse_format();
    }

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

private:
    static constexpr std::size_t in_capacity = std::size_t{256} << 10;

    // Fails for a format whose library this build left out.
    [[noreturn]] void refuse_format() const { throw Failure{raw_.name(), 0, left_out_message(format_)}; }

    static const char* left_out_message(Format f)
    {
        switch (f) {
        case Format::gzip:
            return "gzip data, and this build has no gzip decompression (it needs ISA-L: libisal-dev)";
        case Format::zstd:
            return "zstd data, and this build has no zstd decompression (it needs libzstd-dev)";
        case Format::xz:
            return "xz data, and this build has no xz decompression (it needs liblzma-dev)";
        case Format::bzip2:
            return "bzip2 data, and this build has no bzip2 decompression (it needs libbz2-dev)";
        case Format::none:
            break;
        }
        return "";
    }

    // Fails with "FILE: truncated FORMAT data", "FILE: corrupt FORMAT
    // data" or "FILE: trailing garbage after FORMAT data".
    [[noreturn]] void fail(Damage d) const { throw Failure{raw_.name(), 0, damage_message(format_, d)}; }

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

    // Fails for a valid stream that this decoder does not read, with the
    // reason.
    [[noreturn]] void refuse(const char* why) const { throw Failure{raw_.name(), 0, why}; }

    // Decompresses what it can of the input into out, size bytes at most,
    // and says how many it made; finished_ tells whether the stream is
    // whole so far.
    std::size_t step([[maybe_unused]] char* out, [[maybe_unused]] std::size_t size)
    {
#if WORDFREQ_HAVE_ISAL
        if (format_ == Format::gzip)
            return step_gzip(out, size);
#endif
#if WORDFREQ_HAVE_ZSTD
        if (format_ == Format::zstd)
            return step_zstd(out, size);
#endif
#if WORDFREQ_HAVE_LZMA
        if (format_ == Format::xz)
            return step_xz(out, size);
#endif
#if WORDFREQ_HAVE_BZ2
        if (format_ == Format::bzip2)
            return step_bzip2(out, size);
#endif
        return 0;
    }

    std::uint8_t* in_next() const { return reinterpret_cast<std::uint8_t*>(in_.get()) + in_at_; }
    std::size_t in_left() const { return in_size_ - in_at_; }

    // The zero bytes that the input left begins with.
    std::size_t zero_bytes() const
    {
        const std::uint8_t* const begin = in_next();
        return static_cast<std::size_t>(std::find_if(begin, begin + in_left(), [](std::uint8_t b) { return b != 0; }) - begin);
    }

#if WORDFREQ_HAVE_ISAL
    void start_gzip()
    {
        isal_inflate_init(gzip_.get());
        gzip_->crc_flag = ISAL_GZIP;
    }

    // One gzip member after another: a member ends once its trailer is
    // checked, and bytes after it begin the next.  Zero bytes after the
    // last member are padding, as gzip takes them (a tape's last block):
    // no member begins with one, and they must run to the end (gzip
    // ignores a member after them, as trailing garbage).
    std::size_t step_gzip(char* out, std::size_t size)
    {
        inflate_state& s = *gzip_;
        if (finished_ && in_left() != 0 && (padded_ || *in_next() == 0)) {
            in_at_ += zero_bytes();
            padded_ = true;
            if (in_left() != 0)
                fail(Damage::trailing);
            return 0;
        }
        if (finished_ && in_left() != 0) {
            check_next_stream();
            start_gzip();
            finished_ = false;
        }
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
#endif

#if WORDFREQ_HAVE_ZSTD
    // zstd goes on from one frame to the next by itself, skippable frames
    // skipped; a frame is whole when its decompression returns 0.  A frame
    // whose window passes window_memory(), or that needs a dictionary, is
    // valid data that is refused for what it is.
    std::size_t step_zstd(char* out, std::size_t size)
    {
        if (finished_ && in_left() == 0)  // a call now would begin another frame
            return 0;
        if (finished_)
            check_next_stream();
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
#endif

#if WORDFREQ_HAVE_LZMA
    void start_xz()
    {
        lzma_end(&xz_->s);
        xz_->s = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&xz_->s, xz_->memory, 0) != LZMA_OK)
            throw std::bad_alloc();
    }

    // One xz stream after another, told where the input ends.  Zero bytes
    // after a stream, four at a time, are its padding, which another
    // stream or the end follows.  (liblzma reads concatenated streams
    // itself, but tells neither where one ends nor what follows.)
    std::size_t step_xz(char* out, std::size_t size)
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
            check_next_stream();
            start_xz();
            xz_->padding = 0;
            finished_ = false;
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
#endif

#if WORDFREQ_HAVE_BZ2
    void start_bzip2()
    {
        if (bz2_->started)
            BZ2_bzDecompressEnd(&bz2_->s);
        bz2_->s = {};
        bz2_->started = BZ2_bzDecompressInit(&bz2_->s, 0, 0) == BZ_OK;
        if (!bz2_->started)
            throw std::bad_alloc();
    }

    // One bzip2 stream after another, as pbzip2 writes them.
    std::size_t step_bzip2(char* out, std::size_t size)
    {
        bz_stream& s = bz2_->s;
        if (finished_ && in_left() != 0) {
            check_next_stream();
            start_bzip2();
            finished_ = false;
        }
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
#endif

    Format format_;
    Raw& raw_;
    Read_buffer in_;
    std::size_t in_size_ = 0, in_at_ = 0;
    bool in_ended_ = false;
    bool finished_ = false;  // the stream so far is whole: its end may come
#if WORDFREQ_HAVE_ISAL
    std::unique_ptr<inflate_state> gzip_;
    bool padded_ = false;  // the zero bytes after the last member have begun
#endif
#if WORDFREQ_HAVE_ZSTD
    struct Free_zstd {
        void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
    };
    std::unique_ptr<ZSTD_DStream, Free_zstd> zstd_;
#endif
#if WORDFREQ_HAVE_LZMA
    struct Lzma {
        lzma_stream s = LZMA_STREAM_INIT;
        std::uint64_t memory = 0;   // its limit
        std::uint64_t padding = 0;  // the zero bytes after the last stream so far
        ~Lzma() { lzma_end(&s); }
    };
    std::unique_ptr<Lzma> xz_;
#endif
#if WORDFREQ_HAVE_BZ2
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
#endif
};

// The bytes of fd from where it stands, named name: decompressed, with -z
// (how.decompress), if its first bytes say it is compressed; else as they
// are, with a warning if they say so.  It never moves: the decoder holds
// the raw stream.
class Input_stream {
public:
    Input_stream(int fd, std::string_view name, const Reading& how) : raw_(fd, name, how)
    {
        const std::string_view head = raw_.head();
        if (const Format f = format_to_read(head, raw_.ended(), how, name); f != Format::none)
            decoded_.emplace(f, raw_, how.memory);
    }
    Input_stream(const Input_stream&) = delete;
    Input_stream& operator=(const Input_stream&) = delete;

    // The next bytes, up to size of them; 0 at the end.
    std::size_t read(char* buf, std::size_t size) { return decoded_ ? decoded_->read(buf, size) : raw_.read(buf, size); }

private:
    Raw raw_;
    std::optional<Decoder> decoded_;
};

// The file name, standard input for "-", opened and read as an
// Input_stream; close() closes it, checked (standard input stays open).
class Input_file {
public:
    Input_file(std::string_view name, const Reading& how) : fd_(open_input(name)), name_(name), stream_(widened(fd_), name, how) { }
    ~Input_file()
    {
        if (fd_ > STDIN_FILENO)
            ::close(fd_);  // on a failure, which is told already
    }
    Input_file(const Input_file&) = delete;
    Input_file& operator=(const Input_file&) = delete;

    std::size_t read(char* buf, std::size_t size) { return stream_.read(buf, size); }

    void close()
    {
        if (fd_ > STDIN_FILENO && ::close(std::exchange(fd_, -1)) < 0)
            throw Failure{name_, errno};
    }

private:
    static int widened(int fd)
    {
        widen_pipe(fd);
        return fd;
    }

    int fd_;
    std::string_view name_;
    Input_stream stream_;
};

}  // namespace wordfreq
