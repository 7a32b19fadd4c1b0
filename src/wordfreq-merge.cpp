// wordfreq-merge: sum wordfreq reports into one report.
//
// It reads the reports named on the command line (or in a --files0-from
// list) in order, or standard input when none is named or for "-"; with
// -z, those that are compressed are decompressed as they are read.  A
// report line is a word (one or more bytes, none of them one of the six
// separators), a tab, a count in decimal from 1 to 2^63-1 without sign or
// leading zero, and a line feed.
// The counts of each word are summed exactly, and the sums are reported
// as wordfreq reports its counts: most frequent first, equal counts in
// ascending byte order.
//
// main runs the phases of wordfreq: tally (here, the sum of the reports,
// and with --fold, the sums folded and summed again), copy, rank, report
// (as far as --top and --min-count cut it, as tsv or csv).  Any line that is not a report line stops the run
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
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/budget_options.hpp"
#include "cli/input_options.hpp"
#include "cli/options.hpp"
#include "cli/report_options.hpp"
#include "core/carry.hpp"
#include "core/fold.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "input/decompress.hpp"
#include "input/names.hpp"
#include "parallel/pool.hpp"
#include "parallel/spill.hpp"
#include "parallel/sum.hpp"
#include "report/add.hpp"
#include "report/output.hpp"
#include "report/ranked_merge.hpp"
#include "report/reader.hpp"
#include "report/split.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

#ifndef WORDFREQ_VERSION
#define WORDFREQ_VERSION "unknown"
#endif

namespace {

using namespace wordfreq;

constexpr std::string_view program = "wordfreq-merge";

// The parts of the vocabulary that sums past the budget are spilled by,
// and summed back one at a time: at some 64 bytes a word as a part is
// summed and ranked, a 64th of the words fits half the budget for
// vocabularies of up to half as many words as the budget has bytes.
constexpr std::size_t spill_parts = 64;

// The most partitions --split writes.
constexpr std::size_t max_split = 65536;

// The options, from which the command line is read and the help made.
constexpr Option ranked_option{"--ranked", 0, "",
    "merge reports that are each ranked already and share no\nword, such as the reports of the partitions of a\nvocabulary: they are "
    "streamed, two lines of each in memory"};
constexpr Option split_option{"--split", 0, "N",
    "write the report in N partitions of its vocabulary,\none file each, PREFIX0 to PREFIX(N-1), each a ranked\nreport; a word's "
    "partition is the same on every host\n(N from 1 to 65536)"};
constexpr Option prefix_option{"--prefix", 0, "PREFIX", "the files of --split: PREFIX, then the partition's\nnumber (default: partition-)"};
constexpr Option options[] = {ranked_option, split_option, prefix_option, memory_option, temp_dir_option, decompress_option, files0_option,
    top_option, min_count_option, format_option, fold_option};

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

// What the command line asks: the reports, and whether they are ranked.
struct Run {
    std::vector<std::string_view> files;
    bool ranked = false;  // --ranked: merge_ranked streams the inputs
    int done = -1;        // an exit status when the options have settled the run
    Report_options report;
    Budget_options budget;
    Input_options input;  // -z, --files0-from
    // --split: the partitions, each in a file named by --prefix; 0 for
    // one report on standard output.
    std::size_t split = 0;
    std::string_view prefix = "partition-";
    bool prefix_given = false;
};

Run parse(int argc, char** argv)
{
    Run r;
    const Command_line line = read_command_line(command, WORDFREQ_VERSION, argc, argv, [&r](const Option& o, std::string_view value) {
        if (is_report_option(o))
            return take_report_option(command, o, value, r.report);
        if (is_budget_option(o))
            return take_budget_option(command, o, value, r.budget);
        if (is_input_option(o))
            return take_input_option(command, o, value, r.input);
        if (o.name == split_option.name) {
            r.split = number_of(value, max_split);
            if (r.split == 0)
                refuse(command, out_of_range("invalid number of partitions", max_split, false), value);
            return r.split != 0;
        }
        if (o.name == prefix_option.name) {
            r.prefix = value;
            r.prefix_given = true;
        }
        if (o.name == ranked_option.name)
            r.ranked = true;
        return true;
    });
    r.files = line.operands;
    r.done = line.done;
    if (r.done < 0 && r.ranked && r.report.fold) {
        refuse(command, "--fold cannot be used with --ranked", "");
        r.done = 1;
    }
    if (r.done < 0 && r.ranked && r.split != 0) {
        refuse(command, "option does not go with --ranked", "--split");
        r.done = 1;
    }
    // The partitions are reports for wordfreq-merge to read: tsv only.
    if (r.done < 0 && r.split != 0 && r.report.csv) {
        refuse(command, "option does not go with --split", "--format=csv");
        r.done = 1;
    }
    if (r.done < 0 && r.split == 0 && r.prefix_given) {
        refuse(command, "option goes only with --split", "--prefix");
        r.done = 1;
    }
    if (r.done < 0 && !settle_operands(command, r.input, r.files))
        r.done = 1;
    settle(r.budget);
    return r;
}

// Merges the ranked reports named in names, each read as it is or, with
// -z, decompressed, to out.
void merge_ranked_files(const std::vector<std::string_view>& names, const Reading& how, Report_output& out)
{
    std::deque<Input_file> files;  // a deque's elements never move
    std::vector<Ranked_input> inputs;
    inputs.reserve(names.size());
    for (const std::string_view name : names) {
        Input_file& f = files.emplace_back(name, how);
        inputs.emplace_back([&f](char* buf, std::size_t size) { return f.read(buf, size); }, name);
    }
    merge_ranked(inputs, out);
    for (Input_file& f : files)
        f.close();
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace wordfreq;
    // The names of the reports, which a failure names: they outlive the
    // run, and so its message.
    Names names;
    return run_program(program, [&] {
        const Run run = parse(argc, argv);
        if (run.done >= 0)
            return run.done;
        if (run.report.fold)
            check_folding();
        names.gather(run.files, run.input.files0_from, false);
        const Reading how{program, run.input.decompress};
        const Cut cut{run.report.top, run.report.min_count};
        Report_output out(cut, run.report.csv ? Report_format::csv : Report_format::tsv);
        if (run.ranked) {
            merge_ranked_files(names.list(), how, out);
            return 0;
        }

        // Tally: sum the counts of every report.  Once the table takes a
        // quarter of the budget (so that doubling it stays within half),
        // the sums so far are spilled to temporary files, by part of the
        // vocabulary, and the table emptied.
        const Hash_key key = draw_key();
        Counters counters(key);
        Temp_folder folder(run.budget.temp_dir);
        Spill spill(folder, run.budget.memory / 2, key, spill_parts);
        const auto bound = [&] {
            if (counters.memory() <= spill.budget / 2)
                return;
            spill.write(counters);
            counters = Counters(key);
        };
        for (const std::string_view file : names.list()) {
            Input_file in(file, how);
            add_report(
                counters, [&in](char* buf, std::size_t size) { return in.read(buf, size); }, file, bound);
            in.close();
        }

        // Spilled: each part summed from its files, ranked and written to
        // a file, one at a time, and those merged.
        if (spill.any) {
            if (run.report.fold)
                throw Failure{"--fold", 0, "the counts passed the memory budget (--memory), and a count that spills cannot fold"};
            if (run.split != 0)
                throw Failure{"--split", 0, "the counts passed the memory budget (--memory), and a count that spills cannot be split"};
            spill.write(counters);
            counters = Counters(key);
            Pool pool(1);
            report_spilled(pool, spill, out, false);
            return 0;
        }

        // Fold: the words' case folded, the counts of those that fold
        // alike summed.
        std::optional<Counters> folded;
        if (run.report.fold && !fold_table(counters, folded.emplace()))
            throw Failure{"--fold", 0, "the sum of the counts of words that fold alike is larger than 9223372036854775807"};

        // Copy: one record per distinct word, of those the cut may keep.
        std::vector<Pair> counters_sorted;
        copy(folded ? *folded : counters, counters_sorted);
        preselect(counters_sorted, cut);

        // Rank: most frequent first, ties in byte order.
        rank(counters_sorted);

        // Report: in large blocks, as far as the cut, or split into
        // partitions.
        if (run.split != 0) {
            write_split(counters_sorted, run.split, run.prefix);
            return 0;
        }
        for (const Pair& it : counters_sorted)
            if (!out.write(it))
                break;
        out.flush();
        return 0;
    });
}
