// A shim for LD_PRELOAD that makes one of wordfreq's reads, writes,
// allocations or requests for random bytes fail, so that the tests can
// check what it does then.
//
//   WORDFREQ_FAULT=read:N:E       the N-th read(2) of standard input fails with errno E
//   WORDFREQ_FAULT=write:N:E      the N-th write(2) or writev(2) to standard output fails with E
//   WORDFREQ_FAULT=new:N          the N-th allocation throws std::bad_alloc
//   WORDFREQ_FAULT=getrandom:N:E  the N-th getrandom(2) fails with E, as a kernel
//                                 without it (ENOSYS) or a sandbox (EPERM) makes it
//   WORDFREQ_FAULT_COUNTS=F       at exit, "R W A G" (reads, writes, allocations,
//                                 getrandom calls) is written to F
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Fault {
    char call[16] = "";
    unsigned long nth = 0;
    int error = 0;
};

Fault parse()
{
    Fault f;
    if (const char* spec = std::getenv("WORDFREQ_FAULT"))
        std::sscanf(spec, "%15[a-z]:%lu:%d", f.call, &f.nth, &f.error);
    return f;
}

const Fault& fault()
{
    static const Fault f = parse();
    return f;
}

unsigned long reads, writes, allocations, random_draws;

// Counts a call of the given kind and tells whether it is the one to fail.
bool fails(const char* call, unsigned long& count)
{
    ++count;
    return std::strcmp(fault().call, call) == 0 && count == fault().nth;
}

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

[[gnu::destructor]] void report_counts()
{
    if (const char* path = std::getenv("WORDFREQ_FAULT_COUNTS")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%lu %lu %lu %lu\n", reads, writes, allocations, random_draws);
            std::fclose(f);
        }
    }
}

void* allocate(std::size_t n)
{
    if (fails("new", allocations))
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

// The read buffers are aligned: a multiple of the alignment is asked for,
// as aligned_alloc requires.
void* allocate_aligned(std::size_t n, std::align_val_t alignment)
{
    if (fails("new", allocations))
        throw std::bad_alloc();
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, std::size_t n)
{
    static const auto next = real<ssize_t (*)(int, void*, std::size_t)>("read");
    if (fd == STDIN_FILENO && fails("read", reads)) {
        errno = fault().error;
        return -1;
    }
    return next(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void* buf, std::size_t n)
{
    static const auto next = real<ssize_t (*)(int, const void*, std::size_t)>("write");
    if (fd == STDOUT_FILENO && fails("write", writes)) {
        errno = fault().error;
        return -1;
    }
    return next(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count)
{
    static const auto next = real<ssize_t (*)(int, const iovec*, int)>("writev");
    if (fd == STDOUT_FILENO && fails("write", writes)) {
        errno = fault().error;
        return -1;
    }
    return next(fd, iov, count);
}

extern "C" ssize_t getrandom(void* buf, std::size_t n, unsigned flags)
{
    static const auto next = real<ssize_t (*)(void*, std::size_t, unsigned)>("getrandom");
    if (fails("getrandom", random_draws)) {
        errno = fault().error;
        return -1;
    }
    return next(buf, n, flags);
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
