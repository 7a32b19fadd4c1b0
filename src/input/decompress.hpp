// A stream's bytes, as they are or decompressed: gzip by ISA-L's igzip,
// zstd by libzstd, xz by liblzma, bzip2 by libbz2 (input/gzip.hpp,
// zstd.hpp, xz.hpp, bzip2.hpp, a file each, on the framing that they share,
// input/framing.hpp).  Each library is optional at build time
// (WORDFREQ_HAVE_ISAL, _ZSTD, _LZMA, _BZ2); a format whose library was left
// out is refused when met, by name.  Here: the decoder of a format, and a
// stream or a file read either way.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "input/bzip2.hpp"
#include "input/damage.hpp"
#include "input/format.hpp"
#include "input/framing.hpp"
#include "input/gzip.hpp"
#include "input/reading.hpp"
#include "input/xz.hpp"
#include "input/zstd.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The decoder of the raw stream raw, compressed in format f, under the
// run's memory budget; a format whose library the build left out is
// refused.
inline std::unique_ptr<Stream_decoder> decoder_for(Format f, Raw& raw, std::size_t memory)
{
    static constexpr Make_decoder decoders[]  // by Format
        = {nullptr, decoder_of<Format::gzip>, decoder_of<Format::zstd>, decoder_of<Format::xz>, decoder_of<Format::bzip2>};
    const Make_decoder make = decoders[static_cast<std::size_t>(f)];
    if (make == nullptr)
        throw Failure{raw.name(), 0, left_out_message(f)};
    return make(raw, memory);
}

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
            decoded_ = decoder_for(f, raw_, how.memory);
    }
    Input_stream(const Input_stream&) = delete;
    Input_stream& operator=(const Input_stream&) = delete;

    // The next bytes, up to size of them; 0 at the end.
    std::size_t read(char* buf, std::size_t size) { return decoded_ ? decoded_->read(buf, size) : raw_.read(buf, size); }

private:
    Raw raw_;
    std::unique_ptr<Stream_decoder> decoded_;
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
