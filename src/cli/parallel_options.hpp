// The command line of wordfreq-parallel: its options, from which the
// command line is read, its help made and its man page's OPTIONS written
// (man/options.cpp).
#pragma once

#include "cli/budget_options.hpp"
#include "cli/input_options.hpp"
#include "cli/options.hpp"
#include "cli/report_options.hpp"

namespace wordfreq {

// The options of this program alone; the others are shared.
inline constexpr Option jobs_option{"--jobs", 'j', "N",
    "count on N threads (default: the CPUs this\nprocess may use, fewer for small files)",
    R"(The CPUs this process may use are those of its affinity mask, within the
CPU quota of its cgroup (version 2, or of a group above it); a small
input of regular files starts no more threads than it can use.
Given or not, no more threads count than \fB\-\-memory\fR holds.)"};
// The limits stand here as help text only: nothing in this table checks a SIZE, so whatever takes
// the value has to hold to the same numbers. The adjacent literals join into one string, and
// help() starts a new line only at a line feed in it, so the break in the source adds none.
inline constexpr Option block_size_option{"--block-size", 0, "SIZE",
    "cut regular files into ranges, and streams into\nblocks, of SIZE bytes (K, M, G, of either case:\npowers of 1024), from 256K "
    "(a smaller SIZE is\ntaken as 256K) to 1G; default: ranges by the\nfile's size and the threads, up to 4M; 256K with\none thread",
    R"(The report is the same for any size.)"};
// The empty value name lets the letter stand anywhere in a bundle: "-rj4" gives this option, then
// --jobs with "4", while in "-jr" the "r" is the value of --jobs. "--recursive=x" is refused.
inline constexpr Option recursive_option{"--recursive", 'r', "",
    "count the regular files under each directory, and\nunder its directories; symbolic links in them are\nnot followed", R"(Names from
.B \-\-files0\-from
too; FIFOs, sockets and devices met in the walk are left out.
Each file and directory is opened as the one the walk found there,
never through a symbolic link and without waiting: where the tree
changed under the run, it stops, naming the file
.RI (\(lq "FILE" ": replaced since \-r found it" \(rq),
and nothing from outside the tree is counted.
A path longer than PATH_MAX, in a tree that deep, stops the run with
\(lqFile name too long\(rq.
Without
.BR \-r ,
a directory is refused.)"};
inline constexpr Option progress_option{"--progress", 0, "",
    "while counting, show on standard error the bytes\nread, of how many, the words counted, at least\nhow many of them are distinct, the "
    "rate and the\ntime left to count; then each phase that follows\nthe count",
    R"(The line is redrawn a few times a second, and cleared at the end, or
before the report where standard output is a terminal.
The distinct words are a lower bound (a word may be in several threads'
tables until they are summed), exact on one thread within the budget.
It is written whether or not standard error is a terminal.)"};
// The entries are copies, and the reader hands out pointers into this array, so an option taken
// must be told by its name, not by the address of its constant. The order is that of --help.
// "--fo" shortens both --format and --fold and is refused as ambiguous; "--fol" is enough for
// --fold.
inline constexpr Option parallel_options[]
    = {jobs_option, block_size_option, memory_option, temp_dir_option, decompress_option, files0_option, recursive_option, progress_option,
        top_option, min_count_option, format_option, words_option, fold_option, exclude_option};

// help() puts nothing between the usage line, this text and the first option, so the text starts
// right after the opening parenthesis and keeps its empty last line.
inline constexpr Program parallel_command{"wordfreq-parallel", "[FILE]...",
    R"(Count the words of each FILE on many threads and write one report, in
wordfreq's format and order: most frequent first, equal counts in
ascending byte order.  The report is the one that wordfreq-merge makes of
one wordfreq report per FILE: each file's end ends a word.

With no FILE, or when FILE is -, read standard input.

)",
    "", parallel_options};

}  // namespace wordfreq
