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
// FILE:LINE, as does a word that two inputs hold with the same count
// (its lines would meet in the report).  The lines written before then
// stay written: the output is then not a report.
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
#include "report/writer.hpp"
#include "sys/failure.hpp"

namespace wordfreq {

// One ranked input: its lines, and its pending line, whose word lies in
// the read buffer or, for a line that ran across reads, in the reader's
// carried word.  The line before it is kept in held, to check the order
// and, once it has been written, the next input's line against it.  A
// line in the buffer is copied there; one carried is swapped there, not
// copied, so that a line of N bytes takes about N bytes, however long.
class Ranked_input {
public:
    // The lines of the report whose bytes fill gives, of file.
    Ranked_input(Line_reader::Fill fill, std::string_view file) : lines_(std::move(fill), file, read_size) { }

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
        return true;
    }

    const Pair& current() const { return current_; }
    // The line before current(): once current() has been taken, the line
    // that was written last of this input.
    const Pair& previous() const { return previous_; }
    std::string_view file() const { return lines_.file(); }
    std::uint64_t line() const { return lines_.number(); }

private:
    static constexpr std::size_t read_size = std::size_t{128} * 1024;

    Line_reader lines_;
    Carried_word held_;
    Pair current_, previous_;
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
    const Ranked_input* last = nullptr;  // the input whose line was written last, held as its previous()
    bool more = true;                    // until the report is cut
    merge_in_order(
        pending, [](const Ranked_input* a, const Ranked_input* b) { return comp(a->current(), b->current()); },
        [&](Ranked_input* in) {
            if (!more)
                return false;
            if (last != nullptr && in != last && in->current().word.view() == last->previous().word.view())
                throw Failure{in->file(), 0, "the word is in another input too", in->line()};
            more = report.write(in->current());
            last = in;
            return more && in->advance();
        });
    report.flush();
}

}  // namespace wordfreq
