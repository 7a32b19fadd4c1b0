// A word or a line carried from one read to the next until its end is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/word.hpp"

namespace wordfreq {

// A block of memory from malloc(3) or realloc(3), freed with free(3).
struct Free_block {
    void operator()(char* p) const { std::free(p); }
};
using Heap_block = std::unique_ptr<char[], Free_block>;

// A word carried from one read to the next until its end is read, in a
// buffer that realloc(3) grows by a quarter at a time.  glibc moves a
// large block with mremap(2), which copies none of the word and touches
// no page the word does not fill, so a word of N bytes takes about N bytes
// of memory and at most 1.25 N of address space (a std::string copies its
// bytes into a block twice their size as it grows: 2 N at the peak).
// slack bytes of room always follow the word, and the table may take the
// buffer over (Counters::adopt) rather than copy a new long word.
class Carried_word {
public:
    bool empty() const { return size_ == 0; }

    void append(const char* p, std::size_t n)
    {
        if (n == 0)
            return;
        if (size_ + n + slack > capacity_)
            grow(size_ + n + slack);
        std::memcpy(block_.get() + size_, p, n);
        size_ += n;
    }
    void assign(const char* p, std::size_t n)
    {
        size_ = 0;
        append(p, n);
    }
    void clear() { size_ = 0; }

    // The word, followed by slack zero bytes, as hashing it for the table
    // needs it.
    std::string_view padded()
    {
        std::memset(block_.get() + size_, 0, slack);
        return {block_.get(), size_};
    }

    // Hands over the buffer, cut to the word and its slack, and starts
    // afresh with none.
    Heap_block take()
    {
        if (void* cut = std::realloc(block_.get(), size_ + slack)) {  // if the cut fails, the larger block serves
            static_cast<void>(block_.release());
            block_.reset(static_cast<char*>(cut));
        }
        size_ = capacity_ = 0;
        return std::move(block_);
    }

    // Frees the buffer.
    void release()
    {
        block_.reset();
        size_ = capacity_ = 0;
    }

private:
    // Grows the buffer to hold at least needed bytes, by a quarter or more.
    void grow(std::size_t needed)
    {
        const std::size_t capacity = std::max({needed, capacity_ + capacity_ / 4, std::size_t{64}});
        void* const larger = std::realloc(block_.get(), capacity);
        if (larger == nullptr)
            throw std::bad_alloc();
        static_cast<void>(block_.release());
        block_.reset(static_cast<char*>(larger));
        capacity_ = capacity;
    }

    Heap_block block_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace wordfreq
