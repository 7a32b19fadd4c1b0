// The system calls of wordfreq and wordfreq-merge, each failure checked:
// reads that wait for non-blocking input and retry interrupted ones,
// writes that finish short ones, and the messages on standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

namespace wordfreq {

// A system call that failed: what the program was doing and the errno.
struct Io_error {
    const char* what;
    int error;
};

// Waits until fd is ready for events; a non-blocking descriptor with
// nothing to read or no room to write is waited for, never given up on.
inline void wait_for(int fd, short events, const char* what)
{
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            throw Io_error{what, errno};
}

// Reads the next bytes of fd into buf; 0 means its end.  A failure is
// reported as what.
inline std::size_t read_some(int fd, char* buf, std::size_t size, const char* what)
{
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(fd, POLLIN, what);
        else if (errno != EINTR)
            throw Io_error{what, errno};
    }
}

// Input is read into buffers that start on a page: read(2) copies into a
// buffer 16 bytes off a 64-byte line (where an ordinary allocation puts
// it) at a fraction of the speed: 60 MB from the page cache took 52 ms of
// system time, 17 ms into an aligned buffer.
constexpr std::align_val_t read_alignment{4096};

struct Free_read_buffer {
    void operator()(char* p) const { ::operator delete[](p, read_alignment); }
};
using Read_buffer = std::unique_ptr<char[], Free_read_buffer>;

// A buffer of size bytes to read into, aligned to read_alignment, its
// bytes unset.
inline Read_buffer aligned_buffer(std::size_t size) { return Read_buffer(static_cast<char*>(::operator new[](size, read_alignment))); }

// A buffer of size bytes for read_some(), aligned to read_alignment and
// zeroed: the scanner loads whole strides past the bytes read and masks
// off what lies beyond them, which must then hold values all the same.
inline Read_buffer read_buffer(std::size_t size)
{
    Read_buffer buf = aligned_buffer(size);
    std::memset(buf.get(), 0, size);
    return buf;
}

// Asks for a pipe on fd to hold 1 MiB, the most an unprivileged process
// may set by default, instead of 64 KiB, so that the writer runs ahead and
// each read takes a full block: `cat FILE | wordfreq` takes 7% less time.
// It only ever widens, and it is a request: on anything but a pipe, or
// past the user's limits for pipes, the kernel refuses and the pipe keeps
// its size, which is no failure of the run.
inline void widen_pipe(int fd)
{
#ifdef F_SETPIPE_SZ
    constexpr int wide = 1 << 20;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < wide)
        static_cast<void>(fcntl(fd, F_SETPIPE_SZ, wide));
#else
    static_cast<void>(fd);
#endif
}

// After a write to standard output failed: returns when it may be tried
// again, because it was interrupted or, on a non-blocking descriptor,
// once there is room; throws on any other failure.
inline void retry_write()
{
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        wait_for(STDOUT_FILENO, POLLOUT, "write error");
    else if (errno != EINTR)
        throw Io_error{"write error", errno};
}

// Writes all of iov to standard output, finishing short writes.
inline void write_all(iovec* iov, int count)
{
    while (count > 0) {
        const ssize_t n = writev(STDOUT_FILENO, iov, count);
        if (n < 0) {
            retry_write();
            continue;
        }
        auto done = static_cast<std::size_t>(n);
        for (; count > 0 && done >= iov->iov_len; ++iov, --count)
            done -= iov->iov_len;
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

// Writes the size bytes at data to standard output, finishing short writes.
inline void write_all(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0) {
            retry_write();
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes the parts one after another to standard error, in one call.  It
// allocates nothing, so it works when memory has run out; where standard
// error is closed nothing can be told, and the exit status alone says it.
template <std::size_t n>
void tell(const std::string_view (&parts)[n])
{
    iovec iov[n];
    for (std::size_t i = 0; i != n; ++i)
        iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    if (writev(STDERR_FILENO, iov, static_cast<int>(n)) < 0)
        return;  // nowhere left to report it
}

// Writes "program: what", then ": reason" if there is one, and a line feed
// to standard error.
inline void complain(std::string_view program, std::string_view what, std::string_view reason)
{
    const std::string_view parts[] = {program, ": ", what, reason.empty() ? "" : ": ", reason, "\n"};
    tell(parts);
}

}  // namespace wordfreq
