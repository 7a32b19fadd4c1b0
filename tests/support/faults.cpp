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
//   WORDFREQ_FAULT=open:N:E       the N-th open(2) or openat(2) fails with E
//   WORDFREQ_FAULT=fileread:N:E   the N-th read(2) of a descriptor other than standard
//                                 input fails with E
//   WORDFREQ_FAULT=filewrite:N:E  the N-th write(2) or writev(2) to a descriptor above
//                                 standard error fails with E
//   WORDFREQ_FAULT=close:N:E      the N-th close(2) closes the descriptor and fails with
//                                 E, as Linux's does on EIO
//   WORDFREQ_FAULT=unlink:N:E     the N-th unlink(2) fails with E
//   WORDFREQ_FAULT=mkdir:N:E      the N-th mkdir(2) or mkdtemp(3) fails with E
//   WORDFREQ_FAULT=rename:N:E     the N-th rename(2) fails with E
//   WORDFREQ_FAULT=link:N:E       the N-th link(2) fails with E
//   WORDFREQ_FAULT_UNDER=DIR      only the calls on DIR's files count for open,
//                                 fileread, filewrite, close, unlink, mkdir,
//                                 rename, link and pread: a path under DIR (as
//                                 named, or as the kernel resolves it; for
//                                 rename and link, the first), or a
//                                 descriptor of one
//   WORDFREQ_FAULT_REPEAT=1       the N-th call fails, and every later one of
//                                 its kind that counts
//   WORDFREQ_FAULT_COUNTS=F       at exit, "R W A G O FR FW C U M P" (reads, writes,
//                                 allocations, getrandom calls, then the opens, file
//                                 reads and writes, closes, unlinks, mkdirs and
//                                 preads that count) is written to F
//   WORDFREQ_SWAP=AT:FROM:TO      at the first open(2) or openat(2) of the path AT, as
//                                 named, the files FROM and TO (paths without ':')
//                                 are exchanged first, by renameat2(2)'s
//                                 RENAME_EXCHANGE: a file or a directory that the
//                                 program found is another when it opens AT, as a
//                                 tree that others write to may change under it
//
// Calls are counted across threads: with many, which call is the N-th is
// not fixed, only that one fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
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
    // WORDFREQ_FAULT_UNDER: as named, and as the kernel resolves it
    // ("" if unset); with a '/' at the end.
    char under[PATH_MAX + 1] = "";
    char resolved[PATH_MAX + 1] = "";
    bool repeat = false;  // WORDFREQ_FAULT_REPEAT: the calls after the N-th fail too
    // WORDFREQ_SWAP ("" if unset).
    char swap_at[PATH_MAX + 1] = "", swap_from[PATH_MAX + 1] = "", swap_to[PATH_MAX + 1] = "";
};

Fault parse()
{
    Fault f;
    if (const char* spec = std::getenv("WORDFREQ_FAULT"))
        std::sscanf(spec, "%15[a-z]:%lu:%d", f.call, &f.nth, &f.error);
    f.repeat = std::getenv("WORDFREQ_FAULT_REPEAT") != nullptr;
    if (const char* dir = std::getenv("WORDFREQ_FAULT_UNDER"); dir != nullptr && *dir != '\0') {
        std::snprintf(f.under, sizeof f.under, "%s/", dir);
        char real[PATH_MAX];
        if (realpath(dir, real) != nullptr)
            std::snprintf(f.resolved, sizeof f.resolved, "%s/", real);
    }
    if (const char* swap = std::getenv("WORDFREQ_SWAP"))
        std::sscanf(swap, "%4096[^:]:%4096[^:]:%4096[^:]", f.swap_at, f.swap_from, f.swap_to);
    return f;
}

const Fault& fault()
{
    static const Fault f = parse();
    return f;
}

using Count = std::atomic<unsigned long>;  // counted by many threads at once
Count reads, writes, allocations, random_draws, threads, maps, preads;
Count opens, file_reads, file_writes, closes, unlinks, mkdirs, renames, links;

// Counts a call of the given kind and tells whether it is the one to fail.
bool fails(const char* call, Count& count)
{
    const unsigned long n = ++count;
    return std::strcmp(fault().call, call) == 0 && (n == fault().nth || (fault().repeat && n > fault().nth));
}

// Whether a call on path counts: with WORDFREQ_FAULT_UNDER, only one
// under its folder.
bool counts_path(const char* path)
{
    const Fault& f = fault();
    if (f.under[0] == '\0')
        return true;
    return std::strncmp(path, f.under, std::strlen(f.under)) == 0
        || (f.resolved[0] != '\0' && std::strncmp(path, f.resolved, std::strlen(f.resolved)) == 0);
}

// Whether a call on the descriptor fd counts: with WORDFREQ_FAULT_UNDER,
// only one of a file under its folder.
bool counts_fd(int fd)
{
    if (fault().under[0] == '\0')
        return true;
    char link[64], path[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return false;
    path[n] = '\0';
    return counts_path(path);
}

// Before an open of path: WORDFREQ_SWAP's exchange, once, if path is its
// AT.  A swap that cannot be made ends the run, for the test to see.
std::atomic<bool> swapped{false};

void swap_before_open(const char* path)
{
    const Fault& f = fault();
    if (f.swap_at[0] == '\0' || std::strcmp(path, f.swap_at) != 0 || swapped.exchange(true))
        return;
    if (renameat2(AT_FDCWD, f.swap_from, AT_FDCWD, f.swap_to, RENAME_EXCHANGE) < 0) {
        std::perror("WORDFREQ_SWAP");
        std::abort();
    }
}

// Counts a call on path or fd, if it counts, and tells whether it is the
// one to fail; errno is then set.  An open's path is swapped first, if
// asked (WORDFREQ_SWAP).
bool fails_on_path(const char* call, Count& count, const char* path)
{
    if (std::strcmp(call, "open") == 0)
        swap_before_open(path);
    if (!counts_path(path) || !fails(call, count))
        return false;
    errno = fault().error;
    return true;
}

bool fails_on_fd(const char* call, Count& count, int fd)
{
    if (!counts_fd(fd) || !fails(call, count))
        return false;
    errno = fault().error;
    return true;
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
            std::fprintf(f, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n", reads.load(), writes.load(), allocations.load(),
                random_draws.load(), opens.load(), file_reads.load(), file_writes.load(), closes.load(), unlinks.load(), mkdirs.load(),
                preads.load());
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

// The mode argument of an open, there when the flags make a file.
mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, std::size_t n)
{
    static const auto next = real<ssize_t (*)(int, void*, std::size_t)>("read");
    if (fd == STDIN_FILENO && fails("read", reads)) {
        errno = fault().error;
        return -1;
    }
    if (fd != STDIN_FILENO && fails_on_fd("fileread", file_reads, fd))
        return -1;
    return next(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void* buf, std::size_t n)
{
    static const auto next = real<ssize_t (*)(int, const void*, std::size_t)>("write");
    if (fd == STDOUT_FILENO && fails("write", writes)) {
        errno = fault().error;
        return -1;
    }
    if (fd > STDERR_FILENO && fails_on_fd("filewrite", file_writes, fd))
        return -1;
    return next(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count)
{
    static const auto next = real<ssize_t (*)(int, const iovec*, int)>("writev");
    if (fd == STDOUT_FILENO && fails("write", writes)) {
        errno = fault().error;
        return -1;
    }
    if (fd > STDERR_FILENO && fails_on_fd("filewrite", file_writes, fd))
        return -1;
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
    if (fails_on_fd("pread", preads, fd))
        return -1;
    return next(fd, buf, n, offset);
}

// open(2) and openat(2) under each of the names that glibc's headers may
// call them by (64-bit offsets, _FORTIFY_SOURCE's checked forms).
extern "C" int open(const char* path, int flags, ...)
{
    static const auto next = real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return fails_on_path("open", opens, path) ? -1 : next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    static const auto next = real<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return fails_on_path("open", opens, path) ? -1 : next(path, flags, mode);
}

extern "C" int __open_2(const char* path, int flags)  // NOLINT(bugprone-reserved-identifier): glibc's name
{
    static const auto next = real<int (*)(const char*, int)>("__open_2");
    return fails_on_path("open", opens, path) ? -1 : next(path, flags);
}

extern "C" int __open64_2(const char* path, int flags)  // NOLINT(bugprone-reserved-identifier): glibc's name
{
    static const auto next = real<int (*)(const char*, int)>("__open64_2");
    return fails_on_path("open", opens, path) ? -1 : next(path, flags);
}

extern "C" int openat(int dir, const char* path, int flags, ...)
{
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return fails_on_path("open", opens, path) ? -1 : next(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...)
{
    static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return fails_on_path("open", opens, path) ? -1 : next(dir, path, flags, mode);
}

extern "C" int __openat_2(int dir, const char* path, int flags)  // NOLINT(bugprone-reserved-identifier): glibc's name
{
    static const auto next = real<int (*)(int, const char*, int)>("__openat_2");
    return fails_on_path("open", opens, path) ? -1 : next(dir, path, flags);
}

extern "C" int close(int fd)
{
    static const auto next = real<int (*)(int)>("close");
    if (!fails_on_fd("close", closes, fd))
        return next(fd);
    const int error = errno;
    next(fd);
    errno = error;
    return -1;
}

extern "C" int unlink(const char* path)
{
    static const auto next = real<int (*)(const char*)>("unlink");
    return fails_on_path("unlink", unlinks, path) ? -1 : next(path);
}

extern "C" int mkdir(const char* path, mode_t mode)
{
    static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
    return fails_on_path("mkdir", mkdirs, path) ? -1 : next(path, mode);
}

extern "C" int rename(const char* from, const char* to)
{
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return fails_on_path("rename", renames, from) ? -1 : next(from, to);
}

extern "C" int link(const char* from, const char* to)
{
    static const auto next = real<int (*)(const char*, const char*)>("link");
    return fails_on_path("link", links, from) ? -1 : next(from, to);
}

// glibc's mkdtemp calls its own mkdir, which the shim's does not stand in for.
extern "C" char* mkdtemp(char* pattern)
{
    static const auto next = real<char* (*)(char*)>("mkdtemp");
    return fails_on_path("mkdir", mkdirs, pattern) ? nullptr : next(pattern);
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
