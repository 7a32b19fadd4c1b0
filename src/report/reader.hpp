// A report line as wordfreq-merge reads it: a word (one or more bytes,
// none of them a separator), a tab, a count in decimal from 1 to 2^63-1
// without sign or leading zero, and a line feed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "core/carry.hpp"
#include "core/word.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// One report line: its word and its count.
struct Report_line {
    std::string_view word;
    std::int64_t count;
};

// Parses one report line, of length bytes at p without its line feed, the
// line-th of file; one that is not a report line is a failure that names
// the file and the line.
inline Report_line parse_line(const char* p, std::size_t length, std::string_view file, std::uint64_t line)
{
    const auto bad = [&](const char* what) { return Failure{file, 0, what, line}; };
    if (length == 0)
        throw bad("empty line");
    const auto* tab = static_cast<const char*>(std::memchr(p, '\t', length));
    if (tab == nullptr)
        throw bad("no tab after the word");
    const std::string_view word(p, static_cast<std::size_t>(tab - p));
    if (word.empty())
        throw bad("empty word");
    if (std::any_of(word.begin(), word.end(), is_separator))
        throw bad("the word holds a separator byte");
    const std::string_view digits(tab + 1, length - word.size() - 1);
    if (digits.empty())
        throw bad("no count after the tab");
    if (digits[0] == '0')
        throw bad(digits.size() == 1 ? "the count is zero" : "the count has a leading zero");
    std::int64_t count = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            throw bad("the count is not a decimal number");
        if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, c - '0', &count))
            throw bad("the count is larger than 9223372036854775807");
    }
    return {word, count};
}

// The lines of a report read from fd, named file in messages, a read at a
// time (see Carried_reads).  A line, given without its line feed, lies in
// the read buffer, and stays there until the buffer is read into again,
// which next() says first; a line that ran across reads is gathered in the
// carried word, with slack bytes of room after it, as the table asks of a
// word, and its buffer may be taken over before the next line is asked
// for.  So a line of N bytes takes about N bytes, however long.
class Line_reader {
public:
    // Where the bytes may come from instead: fill(buf, size) gives up to
    // size of them, 0 at the end (a decompressed stream's, say).
    using Fill = std::function<std::size_t(char*, std::size_t)>;

    Line_reader(int fd, std::string_view file, std::size_t read_size) : fd_(fd), file_(file), reads_(read_size, slack) { widen_pipe(fd); }

    // The lines of the regular file fd from offset start on, read with
    // pread(2), so that several readers may share one descriptor.
    Line_reader(int fd, std::string_view file, std::size_t read_size, off_t start) :
        fd_(fd), file_(file), reads_(read_size, slack), offset_(start)
    {
    }

    // The lines of the bytes that fill gives.
    Line_reader(Fill fill, std::string_view file, std::size_t read_size) :
        fd_(-1), file_(file), reads_(read_size, slack), fill_(std::move(fill))
    {
    }

    // Gives the next line, or says there is none; before it reads into the
    // buffer again, it calls before_read().  A last line without its line
    // feed is a failure.
    template <typename Before_read>
    bool next(std::string_view& line, Before_read before_read)
    {
        in_carried_ = false;
        if (at_ == to_) {
            Carried_reads<Line_ends>::Piece piece;
            if (!reads_.next(
                    piece, [this](char* buf, std::size_t size) { return refill(buf, size); }, before_read))
                return false;
            if (piece.carried) {
                if (reads_.unended())
                    throw Failure{file_, 0, "the last line has no line feed", number_ + 1};
                ++number_;
                line = reads_.carried().padded();
                in_carried_ = true;
                return true;
            }
            at_ = piece.from;
            to_ = piece.to;
        }
        // The lines of the piece, each ended by a line feed, the last at to_.
        const char* const p = reads_.data() + at_;
        const auto* const lf = static_cast<const char*>(std::memchr(p, '\n', to_ - at_));
        line = std::string_view(p, static_cast<std::size_t>(lf - p));
        at_ = static_cast<std::size_t>(lf + 1 - reads_.data());
        ++number_;
        return true;
    }

    // Whether the line given last lies in carried().
    bool in_carried() const { return in_carried_; }
    Carried_word& carried() { return reads_.carried(); }
    // The number of the line given last, from 1.
    std::uint64_t number() const { return number_; }
    std::string_view file() const { return file_; }

private:
    // The next bytes into the buffer, from fill_, read(2) or pread(2);
    // how many.  Out of line: next() runs once a line, this once a read.
    [[gnu::noinline]] std::size_t refill(char* buf, std::size_t size)
    {
        if (fill_)
            return fill_(buf, size);
        if (offset_ < 0)
            return read_some(fd_, buf, size, file_);
        const std::size_t n = read_at(fd_, buf, size, offset_, file_);
        offset_ += static_cast<off_t>(n);
        return n;
    }

    int fd_;
    std::string_view file_;
    Carried_reads<Line_ends> reads_;
    Fill fill_;                    // if set, where the bytes come from
    off_t offset_ = -1;            // where pread(2) reads next; -1: read(2)
    std::size_t at_ = 0, to_ = 0;  // the lines of the piece not yet given
    bool in_carried_ = false;
    std::uint64_t number_ = 0;
};

}  // namespace wordfreq
