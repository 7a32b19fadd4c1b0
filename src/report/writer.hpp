// The report's lines, written: one writer of lines under every format, a
// line at a time, in large blocks or held in memory; and the merge of
// ranked parts into a report.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/merge.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The bytes that a report's lines are gathered in before they are
// written: the block of a report written in blocks, and the longest word
// that a line written on its own, or held in memory, copies.  A longer
// word goes out from where it lies, as copying it would double the memory
// that a huge word takes.
constexpr std::size_t report_block = std::size_t{1} << 16;
constexpr std::size_t longest_copied_word = report_block;

// The most bytes that follow a word in its report line: a tab, a count of
// up to 20 characters and a line feed (or the two of CR LF).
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

// How a Line_writer hands its lines on.
enum class Handing {
    // Each line in one system call once it is whole, so that a reader
    // sees it at once: wordfreq's report.  A line is made whole in the
    // buffer and handed over with one write(2), which costs less than
    // gathering its two parts with writev(2).
    each_line,
    // In blocks of the writer's size, and what is left at flush(): the
    // reports of the other programs, whose output is a file more often
    // than a reader, and the files of a run's own.
    in_blocks,
    // Held in memory until write_out(): a piece of the report made on one
    // thread while others make the next pieces, written in its turn.
    held,
};

// The one writer of report lines, under every format: wordfreq's own line
// (word, tab, count, line feed) from a word and its count, or the bytes
// of a line of another format, put one after another and ended by
// end_line().  Lines go to fd, their failures told as what's.  A line
// of wordfreq's whose word is longer than the writer copies (in blocks, a
// line longer than the block; else longest_copied_word) is not copied:
// what is buffered is written, then the word and its tail in one
// writev(2), or, held, the word is kept by its view and written from
// where it lies.  Other bytes go through the buffer a block at a time.
class Line_writer {
public:
    Line_writer(int fd, std::string_view what, Handing handing = Handing::in_blocks, std::size_t block = report_block) :
        fd_(fd),
        what_(what),
        handing_(handing),
        longest_(handing == Handing::in_blocks ? block - line_tail : longest_copied_word),
        buf_(handing == Handing::held ? 0 : longest_ + line_tail)
    {
    }

    // Lines held in memory, to be written to standard output.
    static Line_writer held() { return {STDOUT_FILENO, "write error", Handing::held}; }

    // Writes wordfreq's report line of word and count.
    void write(std::string_view word, std::int64_t count)
    {
        if (word.size() > longest_) {
            write_long(word, count);
            return;
        }
        make_room(word.size() + line_tail);
        std::memcpy(buf_.data() + used_, word.data(), word.size());
        used_ += word.size();
        used_ += format_tail(buf_.data() + used_, count);
        end_line();
    }

    // The same of p, as the merges of ranked parts hand their lines on
    // (see write_merged()): it takes every line.
    bool write(const Pair& p)
    {
        write(p.word.view(), p.amout);
        return true;
    }

    // Puts bytes of a line of another format.
    void put(std::string_view bytes)
    {
        if (handing_ == Handing::held) {
            make_room(bytes.size());
            std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
            return;
        }
        while (!bytes.empty()) {
            if (used_ == buf_.size())
                flush();
            const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
            std::memcpy(buf_.data() + used_, bytes.data(), n);
            used_ += n;
            bytes.remove_prefix(n);
        }
    }

    // Ends a line whose bytes were put.
    void end_line()
    {
        if (handing_ == Handing::each_line)
            flush();
    }

    // Writes what is buffered; held lines wait for write_out().
    void flush()
    {
        if (handing_ == Handing::held)
            return;
        write_all(buf_.data(), used_, fd_, what_);
        written_ += used_;
        used_ = 0;
    }

    // The descriptor written to, and what its failures are told as.
    int fd() const { return fd_; }
    std::string_view what() const { return what_; }

    // Where the next line goes in the output.
    std::uint64_t position() const { return written_ + used_; }

    // Writes the held lines.
    void write_out() const
    {
        std::size_t done = 0;
        for (const auto& [at, word] : long_words_) {
            write_all(buf_.data() + done, at - done, fd_, what_);
            write_all(word.data(), word.size(), fd_, what_);
            done = at;
        }
        write_all(buf_.data() + done, used_ - done, fd_, what_);
    }

    // Drops the held lines, keeping the memory they took.
    void clear()
    {
        used_ = 0;
        long_words_.clear();
    }

private:
    // Makes room for size more bytes in the buffer: held, by growing it;
    // else by writing what it holds, if it has not the room.
    void make_room(std::size_t size)
    {
        if (handing_ == Handing::held) {
            if (size > buf_.size() - used_)
                buf_.resize(std::max(2 * buf_.size(), used_ + size));
        } else if (size > buf_.size() - used_) {
            flush();
        }
    }

    void write_long(std::string_view word, std::int64_t count)
    {
        if (handing_ == Handing::held) {
            long_words_.push_back({used_, word});
            make_room(line_tail);
            used_ += format_tail(buf_.data() + used_, count);
            return;
        }
        flush();
        char tail[line_tail];
        iovec iov[2] = {
            {const_cast<char*>(word.data()), word.size()},
            {tail, format_tail(tail, count)},
        };
        write_all(iov, 2, fd_, what_);
        written_ += word.size() + iov[1].iov_len;
    }

    int fd_;
    std::string_view what_;
    Handing handing_;
    std::size_t longest_;  // the longest word copied
    std::vector<char> buf_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;                                         // the bytes written to fd_
    std::vector<std::pair<std::size_t, std::string_view>> long_words_;  // held: where in buf_ each goes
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

}  // namespace wordfreq
