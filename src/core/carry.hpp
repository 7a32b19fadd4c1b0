// A word or a line carried from one read to the next until its end is
// read: Carried_word, its buffer; and Carried_reads, the one loop that
// cuts a stream's reads into whole words or lines, every program's.
//
//   a read     | ...end of a unit begun before | whole units ... | part of one |
//                 appended to the carried unit    given in place    carried on
//
// A unit that runs across reads is gathered in a Carried_word and given
// once its end is read; every other is given where it lies in the read
// buffer, uncopied.  wordfreq's scan and the report reader read so;
// wordfreq-parallel, whose blocks go to other threads, cuts its blocks
// with the same Word_ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/word.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// A block of memory from malloc(3) or realloc(3), freed with free(3).
struct Free_block {
    void operator()(char* p) const { std::free(p); }
};
using Heap_block = std::unique_ptr<char[], Free_block>;

// What ends a word: a separator.  first(): the first at or after p, or
// end; after_last(): the offset just past the last of buf[from, n), or
// from if there is none.
struct Word_ends {
    static const char* first(const char* p, const char* end) { return word_end(p, end); }
    static std::size_t after_last(const char* buf, std::size_t from, std::size_t n)
    {
        while (n > from && !is_separator(buf[n - 1]))
            --n;
        return n;
    }
};

// What ends a line: a line feed.
struct Line_ends {
    static const char* first(const char* p, const char* end)
    {
        const void* const lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        return lf != nullptr ? static_cast<const char*>(lf) : end;
    }
    static std::size_t after_last(const char* buf, std::size_t from, std::size_t n)
    {
        const void* const lf = memrchr(buf + from, '\n', n - from);
        return lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - buf) : from;
    }
};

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

    // Carries the unit on with the bytes of p[0, n) up to its end, as Ends
    // finds it, and returns their number: n where it goes on past them.
    template <typename Ends>
    std::size_t go_on(const char* p, std::size_t n)
    {
        const std::size_t stop = static_cast<std::size_t>(Ends::first(p, p + n) - p);
        append(p, stop);
        return stop;
    }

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

// A stream read into one buffer of read_size bytes and cut into whole
// units, words or lines as Ends tells their ends, a piece at a time.  room
// bytes follow the buffer's, zero before the first read.
template <typename Ends>
class Carried_reads {
public:
    Carried_reads(std::size_t read_size, std::size_t room) : read_size_(read_size), buf_(read_buffer(read_size + room)) { }

    // A piece of the stream: the whole units of data()[from, to), to just
    // past the end of the last; or, where carried, one unit that ran
    // across reads, whole in carried() without its end.
    struct Piece {
        std::size_t from = 0, to = 0;
        bool carried = false;
    };

    // Gives the next piece, or says there is none.  refill(buf, size)
    // reads up to size bytes into buf, 0 at the end; before it reads into
    // the buffer again, which ends the pieces given before, next() calls
    // before_read().  The stream's end ends a unit too: one it cut short
    // is given as carried, and unended() then says so.
    template <typename Refill, typename Before_read>
    bool next(Piece& piece, Refill refill, Before_read before_read)
    {
        if (given_carried_) {
            carried_.clear();
            given_carried_ = false;
        }
        for (;;) {
            if (at_ == end_) {
                before_read();
                end_ = refill(buf_.get(), read_size_);
                at_ = 0;
                if (end_ == 0) {
                    if (carried_.empty()) {
                        carried_.release();  // the carried units are given: keep no buffer for them
                        return false;
                    }
                    unended_ = given_carried_ = true;
                    piece = {0, 0, true};
                    return true;
                }
            }
            const char* const p = buf_.get();
            if (!carried_.empty()) {  // the unit carried from the reads before goes on here
                const std::size_t stop = at_ + carried_.go_on<Ends>(p + at_, end_ - at_);
                at_ = stop == end_ ? end_ : stop + 1;
                if (stop == end_)
                    continue;
                given_carried_ = true;
                piece = {0, 0, true};
                return true;
            }
            const std::size_t to = Ends::after_last(p, at_, end_);
            piece = {at_, to, false};
            carried_.assign(p + to, end_ - to);
            at_ = end_;
            if (to != piece.from)
                return true;
        }
    }

    const char* data() const { return buf_.get(); }
    Carried_word& carried() { return carried_; }
    bool unended() const { return unended_; }

private:
    std::size_t read_size_;
    Read_buffer buf_;
    std::size_t at_ = 0, end_ = 0;  // the buffer's bytes not yet given
    Carried_word carried_;
    bool given_carried_ = false;  // the last piece given was carried()
    bool unended_ = false;
};

}  // namespace wordfreq
