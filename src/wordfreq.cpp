// wordfreq: count the words of standard input and report them by frequency.
//
// A word is a maximal run of bytes other than the six white-space bytes of
// the C locale: space, tab, line feed, vertical tab, form feed and carriage
// return.  Every other byte value, NUL and 0x80-0xFF included, belongs to a
// word and is kept exactly as read.  The report has one line per distinct
// word: its bytes, a tab, its count in decimal, a line feed.  The most
// frequent words come first, equal counts in ascending byte order.
//
// main runs four phases, each once: tally, copy, rank, report.  Nothing is
// written until the ranking is done; any failure before that point leaves
// standard output untouched.  Failures are reported on standard error as
// "wordfreq: <what>: <reason>" with exit status 1.

#include <unistd.h>

#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/scan.hpp"
#include "core/table.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"

int main()
{
    using namespace wordfreq;
    return run_program("wordfreq", [] {
        // Tally: count every word of standard input.
        Counters counters;
        tally(counters);

        // Copy: one record per distinct word.
        std::vector<Pair> counters_sorted;
        copy(counters, counters_sorted);

        // Rank: most frequent first, ties in byte order.
        rank(counters_sorted);

        // Report: one line per record, each handed over as soon as it is made.
        Line_writer report(STDOUT_FILENO, "write error", Handing::each_line);
        for (const Pair& it : counters_sorted) {
            prefetch_ahead(counters_sorted, it);
            report.write(it.word.view(), it.amout);
        }
        return 0;
    });
}
