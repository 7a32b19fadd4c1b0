// The report's lines, written: word, tab, count and line feed, a line at
// a time or in large blocks.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/merge.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The most bytes that follow a word in its report line: a tab, a count of
// up to 20 characters and a line feed.
constexpr std::size_t line_tail = 24;

// Writes the tab, the count and the line feed that follow a word into
// tail, which has room for line_tail bytes, and returns their length.
inline std::size_t format_tail(char* tail, std::int64_t count)
{
    tail[0] = '\t';
    char* const last = std::to_chars(tail + 1, tail + line_tail - 1, count).ptr;
    *last = '\n';
    return static_cast<std::size_t>(last + 1 - tail);
}

// Starts fetching the word of the record fetch_ahead places after p, one
// of records, if there is one.
inline void prefetch_ahead(const std::vector<Pair>& records, const Pair& p)
{
    const auto i = static_cast<std::size_t>(&p - records.data()) + fetch_ahead;
    if (i < records.size())
        __builtin_prefetch(records[i].word.data());
}

// The longest word that write_line() copies to make its line whole.
constexpr std::size_t longest_copied_word = std::size_t{1} << 16;

// Writes one report line, word, tab, count, line feed, in one system
// call, so that a reader sees each line as soon as it is complete.  The
// line is made whole in a buffer of its own and handed over with one
// write(2), which costs less than gathering its two parts with writev(2).
// A word longer than longest_copied_word is not copied, which would
// double the memory that a huge word takes: its line goes out in one
// writev(2) of the word and its tail.
// (The buffer is made once and kept, so lines are written from one
// thread at a time.)
inline void write_line(const Pair& p)
{
    static const std::unique_ptr<char[]> line = std::make_unique<char[]>(longest_copied_word + line_tail);
    const std::size_t size = p.word.size();
    if (size > longest_copied_word) {
        char tail[line_tail];
        iovec iov[2] = {
            {const_cast<char*>(p.word.data()), size},
            {tail, format_tail(tail, p.amout)},
        };
        write_all(iov, 2);
        return;
    }
    std::memcpy(line.get(), p.word.data(), size);
    write_all(line.get(), size + format_tail(line.get() + size, p.amout));
}

// The report, written in large blocks rather than line by line: for
// wordfreq-merge, whose output is a file more often than a reader.  It
// goes to fd, standard output unless said, its failures told as what's,
// through a buffer of size bytes; a line longer than that goes out at
// once, word and tail in one writev(2), the word never copied.
class Buffered_report {
public:
    explicit Buffered_report(int fd = STDOUT_FILENO, std::string_view what = "write error", std::size_t size = std::size_t{1} << 16) :
        fd_(fd), what_(what), buf_(size)
    {
    }

    void write(const Pair& p)
    {
        if (p.word.size() + line_tail > buf_.size() - used_)
            flush();
        if (p.word.size() + line_tail > buf_.size()) {
            char tail[line_tail];
            iovec iov[2] = {
                {const_cast<char*>(p.word.data()), p.word.size()},
                {tail, format_tail(tail, p.amout)},
            };
            write_all(iov, 2, fd_, what_);
            return;
        }
        std::memcpy(buf_.data() + used_, p.word.data(), p.word.size());
        used_ += p.word.size();
        used_ += format_tail(buf_.data() + used_, p.amout);
    }

    void flush()
    {
        write_all(buf_.data(), used_, fd_, what_);
        used_ = 0;
    }

private:
    int fd_;
    std::string_view what_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

// A run of records in the report's order: [at, end).
struct Ranked_span {
    const Pair* at;
    const Pair* end;
};

// Writes the ranked parts, records in the report's order each, as one
// report to report (report/output.hpp's Report_output): each time the
// first of all parts' next records, until report.write() takes no more.
template <typename Output>
void write_merged(std::vector<Ranked_span> parts, Output& report)
{
    std::vector<Ranked_span*> sources;
    for (Ranked_span& part : parts)
        if (part.at != part.end)
            sources.push_back(&part);
    bool more = true;  // until the report is cut
    merge_in_order(
        sources, [](const Ranked_span* a, const Ranked_span* b) { return comp(*a->at, *b->at); },
        [&report, &more](Ranked_span* part) {
            if (!more)
                return false;
            if (part->end - part->at > static_cast<std::ptrdiff_t>(fetch_ahead))  // as wordfreq's report does
                __builtin_prefetch(part->at[fetch_ahead].word.data());
            more = report.write(*part->at);
            return more && ++part->at != part->end;
        });
    report.flush();
}

template <typename Output>
void write_merged(const std::vector<std::vector<Pair>>& ranked, Output& report)
{
    std::vector<Ranked_span> parts;
    for (const std::vector<Pair>& records : ranked)
        parts.push_back({records.data(), records.data() + records.size()});
    write_merged(std::move(parts), report);
}

// Report lines made in memory, to be written later: a piece of the
// report made on one thread while others make the next pieces.  A word
// longer than longest_copied_word is not copied but kept by its view, and
// written from where it lies.
class Text_block {
public:
    bool write(const Pair& p)
    {
        const std::size_t size = p.word.size();
        std::size_t at = text_.size();
        if (size > longest_copied_word) {
            long_words_.push_back({at, p.word.view()});
            text_.resize(at + line_tail);
        } else {
            text_.resize(at + size + line_tail);
            std::memcpy(text_.data() + at, p.word.data(), size);
            at += size;
        }
        text_.resize(at + format_tail(text_.data() + at, p.amout));
        return true;
    }
    void flush() { }

    // Writes the block to standard output.
    void write_out() const
    {
        std::size_t done = 0;
        for (const auto& [at, word] : long_words_) {
            write_all(text_.data() + done, at - done);
            write_all(word.data(), word.size());
            done = at;
        }
        write_all(text_.data() + done, text_.size() - done);
    }

    void clear()
    {
        text_.clear();
        long_words_.clear();
    }

private:
    std::vector<char> text_;
    std::vector<std::pair<std::size_t, std::string_view>> long_words_;  // where in text_ each goes
};

}  // namespace wordfreq
