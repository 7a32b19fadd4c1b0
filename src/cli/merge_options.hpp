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
    "streamed, two lines of each in\nmemory"};
inline constexpr Option split_option{"--split", 0, "N",
    "write the report in N partitions of its vocabulary,\none file each, PREFIX0 to PREFIX(N-1), each a ranked\nreport; a word's "
    "partition is the same on every host\n(N from 1 to 65536)"};
inline constexpr Option prefix_option{
    "--prefix", 0, "PREFIX", "the files of --split: PREFIX, then the partition's\nnumber (default: partition-)"};
inline constexpr Option merge_options[] = {ranked_option, split_option, prefix_option, memory_option, temp_dir_option, decompress_option,
    files0_option, top_option, min_count_option, format_option, words_option, fold_option, exclude_option};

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
