// Memory mapped for one use alone, on huge pages where the kernel gives
// them, and the pages of a file's mapping given back once read.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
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
// 256 KiB and more.
class Mapped {
public:
    Mapped() = default;
    explicit Mapped(std::size_t bytes, bool prefault = false) :
        bytes_(bytes >= huge_page / 8 ? (bytes + huge_page - 1) / huge_page * huge_page : bytes)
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

// The memory.max of the cgroup (v2) this process is in and of those
// above it, the least of them that are set, or SIZE_MAX.
inline std::size_t cgroup_memory_max()
{
    const std::uint64_t max = tightest_cgroup_limit("memory.max", [](const std::string& text) -> std::uint64_t {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && (end == text.data() + text.size() || *end == '\n') ? value : 0;  // "max": none
    });
    return max == 0 || max > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(max);
}

// The memory this process may use: the least of the machine's physical
// memory, its cgroups' memory.max and its RLIMIT_AS, those that are set.
inline std::size_t usable_memory()
{
    std::size_t most = cgroup_memory_max();
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        most = std::min(most, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page));
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        most = std::min<std::size_t>(most, as.rlim_cur);
    return most;
}

}  // namespace wordfreq
