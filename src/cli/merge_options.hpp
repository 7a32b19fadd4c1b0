// The command line of wordfreq-merge: its options, from which the
// command line is read, its help made and its man page's OPTIONS written
// (man/options.cpp).
#pragma once

#include "cli/budget_options.hpp"
#include "cli/input_options.hpp"
#include "cli/options.hpp"
#include "cli/report_options.hpp"

namespace wordfreq {

// The options of this program alone; the others are shared.
inline constexpr Option ranked_option{"--ranked", 0, "",
    "merge the N partitions that --split=N writes of a\nvocabulary (each summed apart, say), in their\norder: they are "
    "streamed, two lines of each in\nmemory",
    R"(Each input's lines must rank in order, and each word be of its input's
partition (see \fB\-\-split\fR): inputs that share words, or partitions
out of order, are refused at the first word out of place, and so are
some of the files of a larger split, once their words tell them from a
whole split.
A true split is refused so by a chance below 2^\-40, where the words'
hashes are random; but a report whose words all hold an even number of
odd bytes, or all an odd number, is refused on its own, as one of a
split into 2; a vocabulary too small to tell is merged unchecked.
A word that comes back further down one input is not caught: it is
reported twice.
A fault found once the report's first block is written leaves that
block written, and the exit status 1 says that it is no report.
With \fB\-\-top\fR or \fB\-\-min\-count\fR, the inputs are read only
as far as the cut.
Any number of inputs is merged, in rounds through temporary files where
the descriptors are short: nothing is then written before all are read.
It cannot be used with \fB\-\-words\fR, \fB\-\-fold\fR,
\fB\-\-exclude\fR or \fB\-\-split\fR; \fB\-\-memory\fR does not apply.)"};
// The letter 0 means there is no short form. The help is plain text that man/options.cpp turns
// into a sentence: it raises the first letter, adds the full stop and sets N in italics where it
// stands as a whole word, so in "PREFIX(N-1)" too. The text after it is roff and goes to the page
// as it stands, so its hyphens and requests must be written escaped here. N is a modulus, so it
// starts at 1. By FNV-1a with N = 2, the word "a" (byte 97) falls in partition 0 and "b" (byte 98)
// in partition 1.
inline constexpr Option split_option{"--split", 0, "N",
    "write the report in N partitions of its vocabulary,\none file each, PREFIX0 to PREFIX(N-1), each a ranked\nreport; a word's "
    "partition is the same on every host\n(N from 1 to 65536)",
    R"(Nothing is written to standard output; \fB\-\-ranked\fR merges the
files, given in order, back into the report.
A word's partition is the 64-bit FNV-1a hash of its bytes modulo
.IR N .
The report options apply to the report that is split; the files are
tsv (\fB\-\-format=csv\fR is refused).
Any
.I N
is written, whatever the limit of open files or the budget.
All or nothing: the files are written in a temporary folder beside
.I PREFIX
and renamed into place once all are written, each replacing the file of
its name (a symbolic link is replaced, not written through).
If a file cannot be written or renamed, or a signal ends the run, each
file replaced is put back and the new ones removed; a file that cannot
be put back is kept in the folder, which the message names.
After SIGKILL or a crash, see
.BR FILES .)"};
// The roff has no line feed at its end; entry() in man/options.cpp adds one, so that the next
// entry's .TP starts a line of its own.
inline constexpr Option prefix_option{
    "--prefix", 0, "PREFIX", "the files of --split: PREFIX, then the partition's\nnumber (default: partition-)", R"(Refused without
.BR \-\-split .)"};
// The elements are copies of the options named, so an option found here has another address than,
// say, memory_option. That is why is_budget_option() and take_input_option() compare names, and
// why each name must stand only once in the table.
inline constexpr Option merge_options[] = {ranked_option, split_option, prefix_option, memory_option, temp_dir_option, decompress_option,
    files0_option, top_option, min_count_option, format_option, words_option, fold_option, exclude_option};

// man-options picks this program by comparing its argument with the name here, so a new name must
// be passed there too. The "-" that stands for no FILE is put in by settle_operands(), and only
// when --files0-from is not given either. The largest count named is 2^63 - 1.
inline constexpr Program merge_command{"wordfreq-merge", "[FILE]...",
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
line above it or repeats its word, or whose word is not of its input's
partition, and so are inputs whose words show them to be some of the
files of a larger split; found once the report's first block is written,
the lines written are then not a report, and the exit status says so.
)",
    merge_options};

}  // namespace wordfreq
