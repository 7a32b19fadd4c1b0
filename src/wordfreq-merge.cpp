// wordfreq-merge: sum wordfreq reports into one report.
//
// It reads the reports named on the command line in order, or standard
// input when none is named or for "-".  A report line is a word (one or
// more bytes, none of them one of the six separators), a tab, a count in
// decimal from 1 to 2^63-1 without sign or leading zero, and a line feed.
// The counts of each word are summed exactly, and the sums are reported
// as wordfreq reports its counts: most frequent first, equal counts in
// ascending byte order.
//
// main runs the phases of wordfreq: tally (here, the sum of the reports),
// copy, rank, report.  Any line that is not a report line stops the run
// before anything is written, with "wordfreq-merge: FILE:LINE: <what>"
// and exit status 1: a report of part of the input is never written.
// With --ranked, main hands the inputs to merge_ranked instead, which
// streams them (ranked_merge.hpp).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/options.hpp"
#include "core/carry.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "report/ranked_merge.hpp"
#include "report/reader.hpp"
#include "report/split.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

#ifndef WORDFREQ_VERSION
#define WORDFREQ_VERSION "unknown"
#endif

namespace {

using namespace wordfreq;

constexpr std::string_view program = "wordfreq-merge";

// The options, from which the command line is read and the help made.
constexpr Option ranked_option{"--ranked", 0, "",
    "merge reports that are each ranked already and share no\nword, such as the reports of the partitions of a\nvocabulary: they are "
    "streamed, two lines of each in memory"};
constexpr Option split_option{"--split", 0, "N",
    "write the report in N partitions of its vocabulary,\none file each, PREFIX0 to PREFIX(N-1), each a ranked\nreport; a word's "
    "partition is the same on every host\n(N from 1 to 65536)"};
constexpr Option prefix_option{"--prefix", 0, "PREFIX", "the files of --split: PREFIX, then the partition's\nnumber (default: partition-)"};
constexpr Option options[] = {ranked_option, split_option, prefix_option};

constexpr Program command{program, "[FILE]...",
    R"(Sum the counts of wordfreq reports and write one report of the sums, in
wordfreq's format and order: most frequent first, equal counts in
ascending byte order.

With no FILE, or when FILE is -, read standard input.

)",
    R"(
Each input line must be a word, a tab, a count from 1 to
9223372036854775807 and a line feed, as wordfreq writes them.  Any other
line is an error: it is named on standard error, nothing is written, and
the exit status is 1.  With --ranked, so is a line that ranks before the
line above it or repeats its word, and a word in two inputs with the same
count; the lines written before the error are then not a report.
)",
    options};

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

// Sums the report that fd holds, named file in messages, into counters.
// Lines are taken from each read in place; one that ran across reads is
// carried, whose buffer the table takes over for a very long word, so that
// a line of N bytes takes about N bytes.  A malformed line is reported
// only once the lines before it are summed, so that the first fault is the
// one named.
void add_report(Counters& counters, int fd, std::string_view file)
{
    constexpr std::size_t read_size = std::size_t{256} * 1024;
    Line_reader lines(fd, file, read_size);
    Pending_lines pending(counters, file);
    const auto flush = [&pending] { pending.flush(); };  // the pending lines' words stay where they lie till then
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

// What the command line asks: the reports, and whether they are ranked.
struct Run {
    std::vector<std::string_view> files;
    bool ranked = false;  // --ranked: merge_ranked streams the inputs
    int done = -1;        // an exit status when the options have settled the run
    // --split: the partitions, each in a file named by --prefix; 0 for
    // one report on standard output.
    std::size_t split = 0;
    std::string_view prefix = "partition-";
};

Run parse(int argc, char** argv)
{
    Run r;
    const Command_line line = read_command_line(command, WORDFREQ_VERSION, argc, argv, [&r](const Option& o, std::string_view value) {
        if (o.name == split_option.name) {
            r.split = number_of(value, 65536);
            if (r.split == 0)
                refuse(command, "not a number of partitions from 1 to 65536", value);
            return r.split != 0;
        }
        if (o.name == prefix_option.name)
            r.prefix = value;
        if (o.name == ranked_option.name)
            r.ranked = true;
        return true;
    });
    r.files = line.operands;
    r.done = line.done;
    if (r.done < 0 && r.ranked && r.split != 0) {
        refuse(command, "option does not go with --ranked", "--split");
        r.done = 1;
    }
    if (r.files.empty())
        r.files.emplace_back("-");
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace wordfreq;
    return run_program(program, [&] {
        const Run run = parse(argc, argv);
        if (run.done >= 0)
            return run.done;
        if (run.ranked) {
            merge_ranked(run.files);
            return 0;
        }

        // Tally: sum the counts of every report.
        Counters counters;
        for (const std::string_view file : run.files) {
            const int fd = open_input(file);
            add_report(counters, fd, file);
            if (fd != STDIN_FILENO && close(fd) < 0)
                throw Failure{file, errno};
        }

        // Copy: one record per distinct word.
        std::vector<Pair> counters_sorted;
        copy(counters, counters_sorted);

        // Rank: most frequent first, ties in byte order.
        rank(counters_sorted);

        // Report: in large blocks, or split into partitions.
        if (run.split != 0) {
            write_split(counters_sorted, run.split, run.prefix);
            return 0;
        }
        Buffered_report report;
        for (const Pair& it : counters_sorted)
            report.write(it);
        report.flush();
        return 0;
    });
}
