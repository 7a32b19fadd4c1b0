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
// and with --words, --fold or --exclude, the words made of the sums and
// summed again), copy, rank, report
// (as far as --top and --min-count cut it, in the format asked).  Any line that is not a report line stops the run
// before anything is written, with "wordfreq-merge: FILE:LINE: <what>"
// and exit status 1: a report of part of the input is never written.
// With --ranked, main hands the inputs to merge_ranked_files instead,
// which streams them (ranked_merge.hpp), in rounds through temporary
// files when there are more than it may open at once.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/budget_options.hpp"
#include "cli/input_options.hpp"
#include "cli/merge_options.hpp"
#include "cli/options.hpp"
#include "cli/report_options.hpp"
#include "core/carry.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/start.hpp"
#include "core/table.hpp"
#include "core/transform.hpp"
#include "input/decompress.hpp"
#include "input/names.hpp"
#include "report/add.hpp"
#include "report/file.hpp"
#include "report/output.hpp"
#include "report/ranked_merge.hpp"
#include "report/reader.hpp"
#include "report/split.hpp"
#include "report/tsv.hpp"
#include "report/writer.hpp"
#include "spill/end.hpp"
#include "spill/spill.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

#ifndef WORDFREQ_VERSION
#define WORDFREQ_VERSION "unknown"
#endif

namespace {

using namespace wordfreq;

constexpr std::string_view program = merge_command.name;

// The parts of the vocabulary that sums past the budget are spilled by,
// and summed back one at a time: at some 64 bytes a word as a part is
// summed and ranked, a 64th of the words fits half the budget for
// vocabularies of up to half as many words as the budget has bytes.
constexpr std::size_t spill_parts = 64;

constexpr const Program& command = merge_command;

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
            r.split = number_of(value, max_partitions);
            if (r.split == 0)
                refuse(command, out_of_range("invalid number of partitions", max_partitions, false), value);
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
    // The report's words are made of the sums (core/words.hpp), which
    // --ranked does not make: its inputs stream through.
    for (const auto& [given, name] :
        {std::pair{r.report.words, "--words"}, {r.report.fold, "--fold"}, {!r.report.exclude.empty(), "--exclude"}})
        if (r.done < 0 && r.ranked && given) {
            refuse(command, std::string(name) + " cannot be used with --ranked", "");
            r.done = 1;
        }
    if (r.done < 0 && r.ranked && r.split != 0) {
        refuse(command, "option does not go with --ranked", "--split");
        r.done = 1;
    }
    // The partitions are reports for wordfreq-merge to read: tsv only.
    if (r.done < 0 && r.split != 0 && r.report.format != &tsv_format) {
        refuse(command, "option does not go with --split", "--format=" + std::string(r.report.format->name));
        r.done = 1;
    }
    if (r.done < 0 && r.split == 0 && r.prefix_given) {
        refuse(command, "option goes only with --split", "--prefix");
        r.done = 1;
    }
    if (r.done < 0 && (!settle_operands(command, r.input, r.files) || !settle_exclude(command, r.report, r.input, r.files)))
        r.done = 1;
    if (r.done < 0)
        settle(r.budget);
    return r;
}

// The size of each read of a merge of inputs at once: 128 KiB for a few,
// less for many, from 16 KiB, so that the buffers of a merge of
// max_files_at_once take up to 16 MiB (and, under -z, each input's
// decompressor its own).
std::size_t read_size_of(std::size_t inputs)
{
    return std::clamp((std::size_t{16} << 20) / std::max(inputs, std::size_t{1}), std::size_t{16} << 10, std::size_t{128} << 10);
}

// Merges the ranked reports names[first, last) to out, each read as it
// is or, with -z, decompressed, and each checked to hold the words of
// its partition: input i of all of names, of as many partitions, checked
// by check to be all of them.
template <typename Output>
void merge_reports(
    const std::vector<std::string_view>& names, std::size_t first, std::size_t last, const Reading& how, Split_check& check, Output& out)
{
    const std::size_t read = read_size_of(last - first);
    std::deque<Input_file> files;  // a deque's elements never move
    std::vector<Ranked_input> inputs;
    inputs.reserve(last - first);
    for (std::size_t i = first; i != last; ++i) {
        Input_file& f = files.emplace_back(names[i], how);
        inputs.emplace_back([&f](char* buf, std::size_t size) { return f.read(buf, size); }, names[i], read);
        inputs.back().hold_to_partition(i, names.size(), check);
    }
    merge_ranked(inputs, out);
    for (Input_file& f : files)
        f.close();
}

// Merges the ranked reports named in names to out (see merge_reports()).
// Those that can be open at once are merged in one: a fault is then found
// as the merge reaches it.  More are merged in rounds: groups of them,
// each merged into a temporary file in temp_dir, then those files in
// rounds (merge_down()) until they can be open at once, merged to out;
// every input is then read whole, and checked, before out is written to.
void merge_ranked_files(const std::vector<std::string_view>& names, const Reading& how, std::string_view temp_dir, Report_output& out)
{
    const std::size_t at_once = files_at_once(names.size());
    Split_check check(std::max(names.size(), std::size_t{1}), max_partitions);
    if (names.size() <= at_once) {
        merge_reports(names, 0, names.size(), how, check, out);
        return;
    }
    Temp_folder folder(temp_dir);
    std::vector<Ranked_file> files;
    for (std::size_t first = 0; first < names.size(); first += at_once) {
        Ranked_writer to(folder, 0);
        merge_reports(names, first, std::min(first + at_once, names.size()), how, check, to);
        files.push_back(to.finish());
    }
    merge_down(folder, files, at_once, 0, read_size_of(at_once), [] {});
    merge_files(folder, files, read_size_of(files.size()), out);
}

// Makes the report's words of the sums by t (see core/words.hpp): of
// counters, or, if spill.any, of each part of spill summed from its files
// in turn, into counters, now a table of the words made (the sums' slots
// are given back as they are transformed), which spills to made past its
// budget as the sums do: then all the words made are in made's files.
// False if a sum would pass 2^63 - 1.
bool transform_sums(Word_transform& t, Counters& counters, Spill& spill, Spill& made, const Hash_key& key)
{
    Counters words(transform_key(key));
    const auto full = [&] {
        if (words.memory() > made.budget / 2) {
            made.write(words);
            words = Counters::empty_like(words);
        }
        return true;
    };
    bool whole = true;
    if (!spill.any) {
        whole = transform_range(counters, 0, counters.slot_count(), t, words, full);
    } else {
        for (std::size_t p = 0; p != spill.parts(); ++p) {
            if (!spill.holds(p))
                continue;
            Counters sum = sum_part(spill, p);
            whole = transform_range(sum, 0, sum.slot_count(), t, words, full) && whole;
        }
    }
    if (made.any) {
        made.write(words);
        words = Counters::empty_like(words);
    }
    counters = std::move(words);
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace wordfreq;
    return run_report_program(program, argc, argv, parse, [&](const Run& run, const Hash_key& key, const Transform& transform) {
        Names names;
        names.gather(run.files, run.input.files0_from, false);
        const Reading how{program, run.input.decompress, nullptr, run.budget.memory};
        const Cut cut{run.report.top, run.report.min_count};
        Report_output out(cut, *run.report.format);
        if (run.ranked) {
            merge_ranked_files(names.list(), how, run.budget.temp_dir, out);
            return 0;
        }

        // Tally: sum the counts of every report.  Once the table takes a
        // quarter of the budget (so that doubling it stays within half),
        // the sums so far are spilled to temporary files, by part of the
        // vocabulary, and the table emptied.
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
        if (spill.any) {
            spill.write(counters);
            counters = Counters(key);
        }

        // The report's words made of the sums (cut, folded, the stop words
        // dropped), of the table or of each spilled part in turn, summed
        // again in a table of their own, which spills past the budget as
        // the sums do.
        Spill* last = &spill;
        std::optional<Spill> made_spill;
        if (transform) {
            Spill& made = made_spill.emplace(folder, run.budget.memory / 2, key, spill_parts);
            // Words are joined by --words and --fold alone.
            if (!transform_sums(*transform(), counters, spill, made, key))
                throw run.report.words
                    ? Failure{"--words", 0, "the sum of a word's counts is larger than 9223372036854775807"}
                    : Failure{"--fold", 0, "the sum of the counts of words that fold alike is larger than 9223372036854775807"};
            last = &made;
        }

        // Spilled: each part summed from its files, ranked and written to
        // a file, one at a time, and those merged.
        if (last->any) {
            if (run.split == 0) {
                report_spilled(*last, out);
                return 0;
            }
            // Split as the ranked parts are merged, each line cut as the
            // report would be.
            Split split(run.prefix, run.split);
            split.write(
                [&](Spread& to) {
                    Cut_output<Spread> kept(cut, to);
                    report_spilled(*last, kept);
                },
                folder, run.budget.memory, spill_parts);
            split.install(program);
            return 0;
        }

        // Copy: one record per distinct word, of those the cut may keep.
        std::vector<Pair> counters_sorted;
        copy(counters, counters_sorted);
        preselect(counters_sorted, cut);

        // Rank: most frequent first, ties in byte order.
        rank(counters_sorted);

        // Report: in large blocks, as far as the cut, or split into
        // partitions.
        if (run.split != 0) {
            Split split(run.prefix, run.split);
            split.write(counters_sorted);
            split.install(program);
            return 0;
        }
        for (const Pair& it : counters_sorted)
            if (!out.write(it))
                break;
        out.flush();
        return 0;
    });
}
