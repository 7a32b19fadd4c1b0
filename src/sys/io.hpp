// The system calls of reading and writing, each failure checked: reads
// that wait for non-blocking input and retry interrupted ones, writes that
// finish short ones, the buffers that input is read into, the one way to
// open a file, which never takes a standard descriptor, and a small file
// read whole.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "sys/failure.hpp"

namespace wordfreq {

// Waits until fd is ready for events; a non-blocking descriptor with
// nothing to read or no room to write is waited for, never given up on.
inline void wait_for(int fd, short events, std::string_view what)
{
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            throw Failure{what, errno};
}

// Reads the next bytes of fd into buf; 0 means its end.  A failure is
// told as what's: the file's name, or "read error".
inline std::size_t read_some(int fd, char* buf, std::size_t size, std::string_view what)
{
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_for(fd, POLLIN, what);
        else if (errno != EINTR)
            throw Failure{what, errno};
    }
}

// Input is read into buffers that start on a page: read(2) copies into a
// buffer 16 bytes off a 64-byte line (where an ordinary allocation puts
// it) at a fraction of the speed.
constexpr std::align_val_t read_alignment{4096};

// Reads up to n bytes of fd at offset into buf with pread(2), fewer only
// at the file's end; a failure names name.
inline std::size_t read_at(int fd, char* buf, std::size_t n, off_t offset, std::string_view name)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Failure{name, errno};
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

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
// each read takes a full block, and fewer reads make the run faster.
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

// After a write to fd (standard output, unless said) failed: returns when
// it may be tried again, because it was interrupted or, on a non-blocking
// descriptor, once there is room; throws on any other failure, told as
// what's ("write error", or the file's name).
inline void retry_write(int fd = STDOUT_FILENO, std::string_view what = "write error")
{
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        wait_for(fd, POLLOUT, what);
    else if (errno != EINTR)
        throw Failure{what, errno};
}

// Writes all of iov to fd, standard output unless said, finishing short
// writes; a failure is told as what's.
inline void write_all(iovec* iov, int count, int fd = STDOUT_FILENO, std::string_view what = "write error")
{
    while (count > 0) {
        const ssize_t n = writev(fd, iov, count);
        if (n < 0) {
            retry_write(fd, what);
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

// Writes the size bytes at data to fd, standard output unless said,
// finishing short writes; a failure is told as what's.
inline void write_all(const char* data, std::size_t size, int fd = STDOUT_FILENO, std::string_view what = "write error")
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            retry_write(fd, what);
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes text to standard output.
inline void write_text(const std::string& text)
{
    iovec iov{const_cast<char*>(text.data()), text.size()};
    write_all(&iov, 1);
}

// Raises the soft limit of the descriptors this process may hold open to
// at least want, as far as the hard limit allows: a soft limit of a few
// hundred, which shells and services may set, is otherwise the first to
// run out when many files are open at once.  Returns the soft limit now
// in force, which the caller may find too low: past the hard limit, the
// open that needs one more fails as it would have.
inline rlim_t allow_open_files(rlim_t want)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
        throw Failure{"getrlimit", errno};
    if (limit.rlim_cur >= want || limit.rlim_cur == limit.rlim_max)
        return limit.rlim_cur;
    limit.rlim_cur = std::min(want, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
        throw Failure{"setrlimit", errno};
    return limit.rlim_cur;
}

// The failure of an open(2) of the file name, whose errno is error:
// errno's, named by the file, but where the open-file limit is reached,
// which is no fault of the file nor of its folder: then the limit, with
// its value, since a run that holds many files at once (the end of a
// spill, a merge of many reports) needs more than a few.
inline Failure open_failure(std::string_view name, int error)
{
    if (error == ENFILE)
        return Failure{"too many files open at once", error};
    rlimit limit{};
    if (error != EMFILE || getrlimit(RLIMIT_NOFILE, &limit) < 0)
        return Failure{name, error};
    constexpr std::string_view head = "the open-file limit is ", tail = " (ulimit -n)";
    char message[head.size() + 24 + tail.size()];
    std::memcpy(message, head.data(), head.size());
    char* const end = std::to_chars(message + head.size(), message + head.size() + 24, limit.rlim_cur).ptr;
    std::memcpy(end, tail.data(), tail.size());
    return Failure{"too many files open at once", 0, std::string_view(message, static_cast<std::size_t>(end - message) + tail.size())};
}

// Standard input, output and error closed as the run began stay closed
// to it, but their numbers are taken at once, before any thread or file is
// made, by descriptors that read and write nothing (O_PATH: read(2) and
// write(2) fail on them with EBADF, as on a closed descriptor).  A file
// opened later would take a free number from 0 to 2, if only for the
// moment it took to move it above them, and a thread writing --progress's
// lines to standard error or reading standard input would reach it in
// that moment: the lines written into a spill file, the file read as
// input.  Returns 0, or -1 with errno set.
inline bool& standard_closed(int fd)
{
    static bool closed[STDERR_FILENO + 1] = {};
    return closed[fd];
}
inline int hold_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // The lowest free number: fd, as those below it are open.
        const int held = open("/dev/null", O_PATH | O_CLOEXEC);
        if (held < 0)
            return -1;
        standard_closed(fd) = true;
    }
    return 0;
}

// The one way the programs open a file: open(2) of path with flags (and
// mode, for O_CREAT), close-on-exec; never as a standard descriptor, once
// hold_standard_descriptors() has run.  Returns the descriptor, or -1
// with errno set.
inline int open_descriptor(const char* path, int flags, mode_t mode = 0) { return open(path, flags | O_CLOEXEC, mode); }

// Opens the file named path for reading; "-" is standard input.
inline int open_input(std::string_view path)
{
    if (path == "-")
        return STDIN_FILENO;
    const int fd = open_descriptor(std::string(path).c_str(), O_RDONLY);
    if (fd < 0)
        throw open_failure(path, errno);
    return fd;
}

// The bytes of the file name ("-": standard input), to its end.
inline std::string read_whole(std::string_view name)
{
    const int fd = open_input(name);
    std::string text;
    std::size_t size = 0;
    for (;;) {
        text.resize(size + 65536);
        const std::size_t n = read_some(fd, text.data() + size, 65536, name);
        size += n;
        if (n == 0)
            break;
    }
    text.resize(size);
    if (name != "-" && close(fd) < 0)
        throw Failure{name, errno};
    return text;
}

}  // namespace wordfreq
