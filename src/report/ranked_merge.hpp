// The merge of ranked reports, in the manner of sort -m: each input is a
// report already in wordfreq's order, and no word is in two of them (the
// reports of the partitions of a vocabulary), so the report of them all
// is their lines, interleaved in that order.  It streams: one pending
// line per input, held in a heap, and the report written in large
// blocks as it goes, so that memory stays at a read buffer and two lines
// per input (the line pending and the one before it, which its order is
// checked against), however large the reports.
//
// Every line is checked as wordfreq-merge checks it, and each input's
// order besides: a line that is malformed, that ranks before the line
// above it, or whose word is the word above it, stops the merge with
// FILE:LINE.  That no word is in two inputs cannot be checked in memory
// that stays flat, so wordfreq-merge --ranked takes the partitions that
// --split writes, and checks each word's: input i of n holds only words
// whose partition of n is i, and so no other input may hold them.  The
// lines written before a fault stay written: the output is then not a
// report, and the exit status says so.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/carry.hpp"
#include "core/merge.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "report/reader.hpp"
#include "report/split.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"

namespace wordfreq {

// One ranked input: its lines, and its pending line, whose word lies in
// the read buffer or, for a line that ran across reads, in the reader's
// carried word.  The line before it is kept in held, to check the order
// against.  A line in the buffer is copied there; one carried is swapped
// there, not copied, so that a line of N bytes takes about N bytes,
// however long.
class Ranked_input {
public:
    // The lines of the report whose bytes fill gives, of file, asked for
    // size bytes at a time.
    Ranked_input(Line_reader::Fill fill, std::string_view file, std::size_t size = read_size) : lines_(std::move(fill), file, size) { }

    // The lines of the regular file fd from offset start, read in reads
    // of size bytes with pread(2).
    Ranked_input(int fd, std::string_view file, off_t start, std::size_t size) : lines_(fd, file, size, start) { }

    // Takes the next line as current(), checked against the line before
    // it; false at the end of the input.
    bool advance()
    {
        if (lines_.number() != 0) {
            const std::size_t length = current_.word.size();
            if (lines_.in_carried())
                std::swap(held_, lines_.carried());
            else
                held_.assign(current_.word.data(), length);
            previous_ = Pair{Word(held_.padded().substr(0, length)), current_.amout};
        }
        std::string_view text;
        if (!lines_.next(text, [] {}))
            return false;
        const Report_line r = parse_line(text.data(), text.size(), file(), line());
        current_ = Pair{Word(r.word), r.count};
        if (line() > 1) {
            if (current_.word.view() == previous_.word.view())
                throw Failure{file(), 0, "the word is the word of the line before", line()};
            if (!comp(previous_, current_))
                throw Failure{file(), 0, "the line ranks before the line above it", line()};
        }
        if (partitions_ > 1 && partition_of(current_.word.view(), partitions_) != partition_)
            throw Failure{
                file(), 0, "the word is not of this input's partition: --ranked takes the N files of --split=N, in order", line()};
        return true;
    }

    // Takes this input for partition p of n, as --split makes them: each
    // word's partition is checked.
    void hold_to_partition(std::size_t p, std::size_t n)
    {
        partition_ = p;
        partitions_ = n;
    }

    const Pair& current() const { return current_; }
    std::string_view file() const { return lines_.file(); }
    std::uint64_t line() const { return lines_.number(); }

private:
    static constexpr std::size_t read_size = std::size_t{128} * 1024;

    Line_reader lines_;
    Carried_word held_;
    Pair current_, previous_;
    std::size_t partition_ = 0, partitions_ = 0;  // the partition its words must lie in, of how many; 0: not checked
};

// Writes the report of the ranked reports inputs to report
// (report/output.hpp's Report_output): each round writes the first-ranked
// of the inputs' pending lines and takes that input's next, until
// report.write() takes no more; the lines past that are not read.
template <typename Output>
void merge_ranked(std::vector<Ranked_input>& inputs, Output& report)
{
    std::vector<Ranked_input*> pending;
    for (Ranked_input& in : inputs)
        if (in.advance())
            pending.push_back(&in);
    bool more = true;  // until the report is cut
    merge_in_order(
        pending, [](const Ranked_input* a, const Ranked_input* b) { return comp(a->current(), b->current()); },
        [&](Ranked_input* in) {
            if (!more)
                return false;
            more = report.write(in->current());
            return more && in->advance();
        });
    report.flush();
}

}  // namespace wordfreq
