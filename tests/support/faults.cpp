// A shim for LD_PRELOAD that makes one of wordfreq's reads, writes,
// allocations or requests for random bytes fail, so that the tests can
// check what it does then.
//
//   WORDFREQ_FAULT=read:N:E       the N-th read(2) of standard input fails with errno E
//   WORDFREQ_FAULT=write:N:E      the N-th write(2) or writev(2) to standard output fails with E
//   WORDFREQ_FAULT=new:N          the N-th allocation throws std::bad_alloc
//   WORDFREQ_FAULT=getrandom:N:E  the N-th getrandom(2) fails with E, as a kernel
//                                 without it (ENOSYS) or a sandbox (EPERM) makes it
//   WORDFREQ_FAULT=thread:N:E     the N-th pthread_create(3) fails with E
//   WORDFREQ_FAULT=pread:N:E      the N-th pread(2), of any thread, fails with E
//   WORDFREQ_FAULT=mmap:N:E       the N-th mmap(2) of a file fails with E; with E 0, it
//                                 succeeds and the file is then cut to nothing, so
//                                 that reading the mapping raises SIGBUS
//   WORDFREQ_FAULT_COUNTS=F       at exit, "R W A G" (reads, writes, allocations,
//                                 getrandom calls) is written to F
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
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

unsigned long reads, writes, allocations, random_draws, threads, maps;
std::atomic<unsigned long> preads;  // counted by many threads at once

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

extern "C" ssize_t pread(int fd, void* buf, std::size_t n, off_t offset)
{
    static const auto next = real<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    if (std::strcmp(fault().call, "pread") == 0 && ++preads == fault().nth) {
        errno = fault().error;
        return -1;
    }
    return next(fd, buf, n, offset);
}

extern "C" void* mmap(void* at, std::size_t n, int protection, int flags, int fd, off_t offset)
{
    static const auto next = real<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap");
    if (fd < 0 || !fails("mmap", maps))
        return next(at, n, protection, flags, fd, offset);
    if (fault().error != 0) {
        errno = fault().error;
        return MAP_FAILED;
    }
    void* const map = next(at, n, protection, flags, fd, offset);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (map != MAP_FAILED && truncate(path, 0) < 0)
        return MAP_FAILED;  // the file cannot be cut: then it is read instead
    return map;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static const auto next = real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    if (fails("thread", threads))
        return fault().error;
    return next(thread, attr, start, arg);
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
