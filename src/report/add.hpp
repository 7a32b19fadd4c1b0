// A report summed into a table: each line's count added to its word's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/carry.hpp"
#include "core/hash.hpp"
#include "core/table.hpp"
#include "report/reader.hpp"
#include "sys/failure.hpp"

namespace wordfreq {

// Report lines on their way into the table, a few at a time: the table's
// slots of all of them are fetched first, so that the waits for memory
// overlap, and the sums are made second.  The words are views into the
// caller's buffers, which must stay put until flush().
class Pending_lines {
public:
    Pending_lines(Counters& counters, std::string_view file) : counters_(counters), file_(file) { }

    // Takes the line r, numbered line.  If its word lies at the start of
    // a carried line, spare holds that line, whose buffer the table may
    // take over rather than copy a very long word.
    void add(const Report_line& r, std::uint64_t line, Carried_word* spare = nullptr)
    {
        words_[n_] = counters_.hashed(r.word);
        counters_.prefetch(words_[n_]);
        lines_[n_] = r;
        numbers_[n_] = line;
        spares_[n_] = spare;
        if (++n_ == size)
            flush();
    }

    // Adds every pending line's count to its word's sum, in input order.
    // The lines are taken off first, so that a flush after a failed one
    // does not sum them again.
    void flush()
    {
        const std::size_t n = std::exchange(n_, 0);
        for (std::size_t i = 0; i != n; ++i) {
            Entry& e = counters_.find(words_[i], lines_[i].word, spares_[i]);
            if (!counters_.add(e, lines_[i].count))
                throw Failure{file_, 0, "the sum of the word's counts is larger than 9223372036854775807", numbers_[i]};
        }
    }

private:
    static constexpr std::size_t size = 16;
    Counters& counters_;
    std::string_view file_;
    Hashed_word words_[size]{};
    Report_line lines_[size]{};
    std::uint64_t numbers_[size]{};
    Carried_word* spares_[size]{};
    std::size_t n_ = 0;
};

// Sums the report that lines reads, of file, into counters.  Lines are
// taken from each read in place; one that ran across reads is
// carried, whose buffer the table takes over for a very long word, so that
// a line of N bytes takes about N bytes.  A malformed line is reported
// only once the lines before it are summed, so that the first fault is the
// one named.  Each time all lines read so far are summed, before a read,
// after_flush() is called: it may empty counters.
template <typename After_flush>
void add_lines(Counters& counters, Line_reader& lines, std::string_view file, After_flush after_flush)
{
    Pending_lines pending(counters, file);
    const auto flush = [&] {  // the pending lines' words stay where they lie till then
        pending.flush();
        after_flush();
    };
    for (std::string_view text; lines.next(text, flush);) {
        try {
            Carried_word* const spare = lines.in_carried() ? &lines.carried() : nullptr;
            pending.add(parse_line(text.data(), text.size(), file, lines.number()), lines.number(), spare);
            if (spare != nullptr)
                pending.flush();  // before the carried line is reused
        } catch (const Failure&) {
            pending.flush();
            throw;
        }
    }
    pending.flush();
}

// How much a report's read asks for.
constexpr std::size_t report_read_size = std::size_t{256} * 1024;

// Sums the report that fd holds, named file in messages, into counters
// (see add_lines()).
template <typename After_flush>
void add_report(Counters& counters, int fd, std::string_view file, After_flush after_flush)
{
    Line_reader lines(fd, file, report_read_size);
    add_lines(counters, lines, file, after_flush);
}

// Sums the report whose bytes fill gives, of file, into counters.
template <typename After_flush>
void add_report(Counters& counters, Line_reader::Fill fill, std::string_view file, After_flush after_flush)
{
    Line_reader lines(std::move(fill), file, report_read_size);
    add_lines(counters, lines, file, after_flush);
}

inline void add_report(Counters& counters, int fd, std::string_view file)
{
    add_report(counters, fd, file, [] {});
}

}  // namespace wordfreq
