// Memory mapped for one use alone, on huge pages where the kernel gives
// them, the pages of a file's mapping given back once read, and the
// memory and address space this process may use.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__  // defined by the headers above
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "sys/cgroup.hpp"

namespace wordfreq {

// The size of a huge page, as x86-64 and most others have it.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Asks for the whole huge pages within the n bytes at p to be huge ones
// when first touched, which then costs a fraction of what small pages
// cost.  Advice, which a kernel may refuse: the pages then stay small.
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n)
{
#ifdef MADV_HUGEPAGE
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + huge_page - 1) / huge_page * huge_page, end = (at + n) / huge_page * huge_page;
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
#endif
}

// Memory mapped for one use alone: zero until written, given back to the
// system as soon as it is freed (memory from the heap would stay with the
// process), and on huge pages where the kernel gives them, whose first
// touch costs a fraction of that of small pages.
//
// Memory that is read before it is written, as a table is, is given its
// pages at once (prefault): a page first read is the shared zero page, and
// the write that follows faults again to replace it, which flushes the
// page from the TLB of every CPU that runs one of the process's threads,
// a cost that grows with the threads.  Also advice: where the kernel refuses, the pages come as they are
// touched.
//
// A mapping of an eighth of a huge page or more is made whole huge pages:
// a table of 1 MiB, the Bible's, then takes one entry of the TLB where
// it took 256.  The memory that this adds is less than a huge page, and only to mappings of
// 256 KiB and more; a run whose budget that would pass, as 16 tables of
// 256 KiB that take 32 MiB so would pass one of 16 MiB, makes none so
// (see round_to_huge_pages()), nor a mapping made with round false.
class Mapped {
public:
    Mapped() = default;
    explicit Mapped(std::size_t bytes, bool prefault = false, bool round = true) :
        bytes_(bytes >= huge_page / 8 && rounds_ && round ? (bytes + huge_page - 1) / huge_page * huge_page : bytes)
    {
        void* const p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        advise_huge_pages(p, bytes_);
#ifdef MADV_POPULATE_WRITE
        if (prefault)
            (void)madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
        data_ = p;
    }
    Mapped(Mapped&& m) noexcept : data_(std::exchange(m.data_, nullptr)), bytes_(std::exchange(m.bytes_, 0)) { }
    Mapped& operator=(Mapped&& m) noexcept
    {
        if (this != &m) {
            release();
            data_ = std::exchange(m.data_, nullptr);
            bytes_ = std::exchange(m.bytes_, 0);
        }
        return *this;
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() { release(); }

    void* data() const { return data_; }

    // The bytes it maps, which it may take: as asked, or whole huge pages.
    std::size_t size() const { return bytes_; }

    // Whether mappings made from now on of an eighth of a huge page or
    // more are made whole huge pages (by default they are).  Set before
    // any thread but the first makes one.
    static void round_to_huge_pages(bool round) { rounds_ = round; }

    // Gives the pages of the bytes from offset on their memory now, as
    // prefault does, or gives their memory back to the system, leaving
    // them zero.  offset is a multiple of the page size.  Advice too: where
    // the kernel has none of it, nothing changes.
    void populate([[maybe_unused]] std::size_t offset, [[maybe_unused]] std::size_t bytes) const
    {
#ifdef MADV_POPULATE_WRITE
        (void)madvise(static_cast<char*>(data_) + offset, bytes, MADV_POPULATE_WRITE);
#endif
    }
    void discard([[maybe_unused]] std::size_t offset, [[maybe_unused]] std::size_t bytes) const
    {
#ifdef MADV_DONTNEED
        (void)madvise(static_cast<char*>(data_) + offset, bytes, MADV_DONTNEED);
#endif
    }

    // Unmapping a whole mapping of the process's own fails only for a bad
    // address, which this cannot be.
    void release()
    {
        if (data_ != nullptr)
            munmap(data_, bytes_);
        data_ = nullptr;
        bytes_ = 0;
    }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    static inline bool rounds_ = true;
};

// Gives back the pages of the n counted bytes at p of a file's mapping,
// so that the resident size stays near a range per thread rather than
// grow to the file's, at no cost in time.  The pages at either end, which other ranges share, go too:
// the mapping is private and never written, so a page given back holds
// nothing but the file's bytes, which stay in the page cache, and a page
// read again, by another range or a word that runs on, is mapped again
// (ranges smaller than two pages otherwise gave back nothing, and a word
// carried across them kept the file resident beside its copy).  It is
// advice: if the kernel does not take it, the pages stay.
inline void release_pages(const char* p, std::size_t n)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) / page * page;
    if (end > begin)
        static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED));  // NOLINT(performance-no-int-to-ptr)
}

// Memory that tasks on several threads hold while they run, kept within a
// bound: a task waits for its share until those running leave room for
// it, and one task alone always runs, however much it takes.  Once
// opened (the run has failed), no task waits.
class Memory_gate {
public:
    explicit Memory_gate(std::uint64_t most) : most_(most) { }

    // bytes taken until it goes.
    class Held {
    public:
        Held(Memory_gate& gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) { gate_.take(bytes_); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { gate_.give(bytes_); }

    private:
        Memory_gate& gate_;
        std::uint64_t bytes_;
    };

    void open()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        room_.notify_all();
    }

private:
    void take(std::uint64_t bytes)
    {
        std::unique_lock<std::mutex> hold(lock_);
        room_.wait(hold, [&] { return open_ || held_ == 0 || held_ + bytes <= most_; });
        held_ += bytes;
    }

    void give(std::uint64_t bytes)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        held_ -= bytes;
        room_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable room_;
    const std::uint64_t most_;
    std::uint64_t held_ = 0;
    bool open_ = false;
};

// The memory limit of the cgroup this process is in and of those above
// it, the least of them that are set, or SIZE_MAX: cgroup v2's
// memory.max and cgroup v1's memory.limit_in_bytes, whichever the
// machine has (a hybrid one may have both).  v1 tells no limit by a
// number near 2^63 (PAGE_COUNTER_MAX pages), more than any machine has,
// which the least of it and the machine's memory (usable_memory) sets
// aside.
inline std::size_t cgroup_memory_max()
{
    const auto number = [](const std::string& text) -> std::uint64_t {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && (end == text.data() + text.size() || *end == '\n') ? value : 0;  // "max": none
    };
    const std::uint64_t v2 = tightest_cgroup_limit("", "memory.max", number);
    const std::uint64_t v1 = tightest_cgroup_limit("memory", "memory.limit_in_bytes", number);
    const std::uint64_t max = v2 == 0 ? v1 : v1 == 0 ? v2 : std::min(v1, v2);
    return max == 0 || max > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(max);
}

// The address space left to this process under its soft RLIMIT_AS, past
// what it has mapped already (its VmSize, the first figure of
// /proc/self/statm, in pages), or SIZE_MAX if no limit is set.
inline std::size_t address_space_left()
{
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    std::size_t pages = 0;
    const std::string statm = small_file("/proc/self/statm");
    static_cast<void>(std::from_chars(statm.data(), statm.data() + statm.size(), pages));
    const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return as.rlim_cur > mapped ? static_cast<std::size_t>(as.rlim_cur) - mapped : 0;
}

// The address space that each thread started with the default attributes
// takes beside the memory it uses: its stack (the soft RLIMIT_STACK, as
// glibc takes it, 8 MiB on most systems) and its guard, reserved whole.
inline std::size_t thread_address_space()
{
    std::size_t stack = 0, guard = 0;
#ifdef __GLIBC__
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
#endif
    return stack != 0 ? stack + guard : std::size_t{8} << 20;
}

// Bounds what malloc(3) keeps of the memory that threads free, where the
// budget is too small for it: the arenas, to one for each arena_budget
// bytes of budget (to one under a limit of address space), and the
// blocks freed of 128 KiB or more, which go back to the system at once.
// glibc gives each thread that allocates an arena of its own, up to
// eight for each CPU.  Each reserves 64 MiB of address space (128 MiB
// while it is made) for the little it holds: 15 threads took 1.1 GiB of
// it on the Bible with --memory=1M, and failed under a limit of 1 GiB
// however small the budget.  And each arena keeps what its thread frees
// for its next allocations, and glibc serves a block as large as one
// freed before from an arena, not from a mapping of its own, and keeps
// it there once freed, between blocks still held: on 5 M distinct words
// under --memory=16M, 4 threads peaked at 45 MB so, 15 MB with one arena
// and blocks from 128 KiB mapped.  With memory to spare, the arenas spare
// the threads each other's locks, which a count that spills takes often
// at its end: with 4 arenas for 15 threads, 50 M distinct words under
// --memory=256M took 4.5 s, where they took 2.9 s with one each.
// Called before the threads start.
constexpr std::size_t arena_budget = std::size_t{8} << 20;

inline void bound_malloc([[maybe_unused]] std::size_t budget, [[maybe_unused]] std::size_t threads)
{
#if defined(M_ARENA_MAX) && defined(M_MMAP_THRESHOLD)
    const std::size_t arenas = address_space_left() != SIZE_MAX ? 1 : std::max<std::size_t>(budget / arena_budget, 1);
    if (arenas >= threads)
        return;
    static_cast<void>(mallopt(M_ARENA_MAX, static_cast<int>(arenas)));
    static_cast<void>(mallopt(M_MMAP_THRESHOLD, 128 << 10));
#endif
}

// The memory this process may use: the least of the machine's physical
// memory, its cgroups' memory limits and the address space left to it under
// its RLIMIT_AS, less reserve bytes that the run is yet to map beside the
// memory it uses (its threads' stacks), those that are set.
inline std::size_t usable_memory(std::size_t reserve = 0)
{
    std::size_t most = cgroup_memory_max();
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        most = std::min(most, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page));
    if (const std::size_t left = address_space_left(); left != SIZE_MAX)
        most = std::min(most, left > reserve ? left - reserve : 0);
    return most;
}

}  // namespace wordfreq
