// wordfreq-parallel: count the words of files on every core of a machine
// and report them as wordfreq-merge would report the sum of one wordfreq
// report per file.
//
// Regular files are cut into byte ranges that the threads read and count
// in place; a stream (a pipe, a terminal) is read in blocks by one thread
// and counted by the others.  Each thread counts into a table of its own;
// the tables are summed by hash partition, a thread per partition, each
// partition is ranked on its own, and the ranked partitions are merged
// into the report, which is written in large blocks.
//
// main runs the phases of wordfreq: tally (here, on every thread, then
// summed by partition, and with --words, --fold or --exclude the words
// made of those counted and summed again), copy, rank, report (as far as --top and --min-count cut it, in the format asked).  Nothing is
// written until all is counted and ranked: a failure before that leaves standard output untouched, with "wordfreq-parallel: FILE: <reason>"
// or "wordfreq-parallel: <what>: <reason>" and exit status 1.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/budget_options.hpp"
#include "cli/input_options.hpp"
#include "cli/options.hpp"
#include "cli/parallel_options.hpp"
#include "cli/report_options.hpp"
#include "core/hash.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/scan.hpp"
#include "core/start.hpp"
#include "core/table.hpp"
#include "input/names.hpp"
#include "parallel/count.hpp"
#include "parallel/cpus.hpp"
#include "parallel/pool.hpp"
#include "parallel/progress.hpp"
#include "parallel/spill.hpp"
#include "parallel/sum.hpp"
#include "parallel/transform.hpp"
#include "parallel/work.hpp"
#include "parallel/write.hpp"
#include "report/output.hpp"
#include "report/writer.hpp"
#include "spill/spill.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/memory.hpp"
#include "sys/temp.hpp"

#ifndef WORDFREQ_VERSION
#define WORDFREQ_VERSION "unknown"
#endif

namespace {

using namespace wordfreq;

constexpr std::string_view program = parallel_command.name;

constexpr const Program& command = parallel_command;

// The size of a block, and the largest range, when none is asked for:
// on many threads, smaller ones cost more time in the work's sharing out,
// and larger ones more memory in buffers.  One thread has nothing to share out and reads as wordfreq
// does, read_size at a time, so that it needs no more memory.
constexpr std::size_t default_block_size = std::size_t{4} << 20;

// The threads' share of the budget is a quarter of it, a share of that
// for each thread.  A thread takes what it must whether the input asks
// for it or not: its table, of 1,024 words at the least, the overflow it
// gathers before handing it on, a range read into its buffer and its
// part of a stream's blocks in flight, some 512 KiB in all at the least,
// however small its share.  So a budget holds no more threads than a
// quarter of it holds of those, and -j is cut to that (15 threads under
// --memory=1M took 45 MB on the Bible; 64 under --memory=16M, 530 MB on
// 5 M distinct words).
constexpr std::size_t thread_least = std::size_t{512} << 10;

std::size_t threads_within(std::size_t memory) { return std::max<std::size_t>(memory / 4 / thread_least, 1); }

// What a thread's share of the budget gives it.  Its table holds no more
// than thread_table_words, nor more than half its share, at some 32 bytes
// a word (its slot, at the table's most load, and its share of the slots
// doubled ahead).  Its overflow is handed on at an eighth of its share,
// 1 MiB at the most.  A stream's blocks, up to five a thread in flight
// (queued, spare, being counted and being read), take a sixteenth of its
// share each, from least_block_size to default_block_size.  The partitions' tables
// take another quarter of the budget, and the rest is for the end: the
// records of the report, or the spill's sums.
struct Thread_share {
    std::size_t words, hand_on, block;

    Thread_share(std::size_t memory, std::size_t jobs)
    {
        const std::size_t share = memory / 4 / jobs;
        words = std::clamp(share / 2 / 32, std::size_t{1024}, thread_table_words);
        hand_on = std::clamp(share / 8, std::size_t{64} << 10, hand_on_bytes);
        block = std::clamp(share / 16, least_block_size, default_block_size);
    }
};

// Under a budget as small as this, no mapping is rounded up to whole huge
// pages (see Mapped): the partitions' tables of 256 KiB to 2 MiB, 16 of
// them and as many again in the end's sums, would take 2 MiB each, up to
// 64 MiB beyond what the budget counts, where they count a sixteenth of
// this.
constexpr std::size_t rounding_budget = std::size_t{1} << 30;

// The most threads one may ask for.
constexpr std::size_t max_jobs = 1024;

// What the command line asks: the files, the number of threads and the
// block size.
struct Run {
    std::vector<std::string_view> files;
    std::size_t jobs = 0;        // 0: as many as there are CPUs to run on
    bool jobs_given = false;     // -j: those threads, however small the input
    std::size_t block_size = 0;  // 0: by the number of threads and the budget
    Budget_options budget;
    Input_options input;     // -z, --files0-from
    bool recursive = false;  // -r
    bool progress = false;   // --progress
    int done = -1;           // an exit status when the options have settled the run
    Report_options report;
};

Run parse(int argc, char** argv)
{
    Run r;
    const Command_line line = read_command_line(command, WORDFREQ_VERSION, argc, argv, [&r](const Option& o, std::string_view value) {
        if (is_report_option(o))
            return take_report_option(command, o, value, r.report);
        if (o.name == jobs_option.name && (r.jobs = number_of(value, max_jobs)) == 0) {
            refuse(command, out_of_range("invalid number of jobs", max_jobs, false), value);
            return false;
        }
        if (o.name == block_size_option.name) {
            if ((r.block_size = size_of(value, max_block_size)) == 0) {
                refuse(command, out_of_range("invalid block size", max_block_size, true), value);
                return false;
            }
            r.block_size = std::max(r.block_size, least_block_size);
        }
        if (is_budget_option(o))
            return take_budget_option(command, o, value, r.budget);
        if (is_input_option(o))
            return take_input_option(command, o, value, r.input);
        r.recursive = r.recursive || o.name == recursive_option.name;
        r.progress = r.progress || o.name == progress_option.name;
        return true;
    });
    r.files = line.operands;
    r.done = line.done;
    if (r.done >= 0)
        return r;
    if (!settle_operands(command, r.input, r.files) || !settle_exclude(command, r.report, r.input, r.files)) {
        r.done = 1;
        return r;
    }
    r.jobs_given = r.jobs != 0;
    if (r.jobs == 0)
        r.jobs = std::min(available_cpus(), max_jobs);
    // The threads' stacks are yet to take their address space.
    settle(r.budget, r.jobs * thread_address_space());
    return r;
}

// A mapped file that shrinks while it is counted, or whose bytes cannot
// be read from its disk, raises SIGBUS where they are read.  That ends the
// run with a message; nothing has been written, as the count is not done.
void tell_bus_error() { complain(program, "read error", "a mapped file could not be read (Bus error)"); }

}  // namespace

int main(int argc, char** argv)
{
    using namespace wordfreq;
    return run_report_program(program, argc, argv, parse, [&](const Run& run, const Hash_key& key, const Transform& transform) {
        // Tally: every file, in ranges and blocks, each thread into a
        // table of its own, all under one key, on no more threads than the
        // budget holds.
        Names names;
        names.gather(run.files, run.input.files0_from, run.recursive);
        check_stdin(names.list());
        const std::size_t memory = run.budget.memory;
        const std::size_t jobs
            = std::min(run.jobs_given ? run.jobs : threads_for(names.list(), run.jobs, run.input.decompress), threads_within(memory));
        const Thread_share share(memory, jobs);
        const std::size_t block_size = run.block_size != 0 ? run.block_size : jobs == 1 ? read_size : share.block;
        Mapped::round_to_huge_pages(memory >= rounding_budget);
        bound_malloc(memory, jobs);
        tell_on_signal(SIGBUS, tell_bus_error);
        Temp_folder folder(run.budget.temp_dir);
        const std::size_t parts = partitions_within(memory);
        Spill spill(folder, memory / 4, key, count_spill_parts, count_spill_parts / parts);
        Partition_sums sums(key, parts, &spill);
        // Each thread makes its own: a table's hash takes a few thousand
        // SipHash rounds to draw.
        // The decoders of the files read at once take an eighth of it.
        Memory_gate decoders(memory / 8);
        Pool pool(jobs);
        std::vector<std::unique_ptr<Worker>> workers(jobs);
        pool.run(jobs, [&](std::size_t t) {
            workers[t] = std::make_unique<Worker>(key, block_size, sums.partitioner(), jobs, share.words, memory / 4);
            workers[t]->hand_on = share.hand_on;
            workers[t]->decoders = &decoders;
        });
        Work work(names.list(), jobs, block_size, run.block_size == 0 && jobs > 1, memory);
        work.reading = {program, run.input.decompress, nullptr, memory};
        work.found = &names.found();
        std::optional<Progress> progress;
        if (run.progress)
            work.reading.bytes_read = &progress.emplace(program, names.list(), [&] { return counted_so_far(workers, sums); }).bytes_read;
        std::atomic<bool> stdin_taken{false};
        pool.run(jobs, [&](std::size_t t) { count_tasks(*workers[t], work, stdin_taken, sums); });
        Progress* const told = progress ? &*progress : nullptr;

        // Sum: the threads' tables added to the partitions' by the
        // partition of their words' hashes, a partition at a time on each
        // thread.  One thread's table, never limited, is its own sum.  The
        // threads' tables keep only their long words, which the sums and
        // then the records refer to.
        for (const auto& w : workers)
            w->release_buffers();
        std::vector<Counters*> tables;
        if (jobs == 1 && !workers[0]->limited) {
            tables.push_back(&workers[0]->counters);
        } else {
            if (told != nullptr)
                told->phase("summing the threads' tables");
            for (const auto& w : workers)
                tables.push_back(&w->counters);
            sum_by_partition(pool, sums, tables);
            tables = made_tables(sums);
        }
        // Past the budget, every word goes to the spill's files.
        if (spill.any) {
            if (told != nullptr)
                told->phase("spilling the partitions' tables");
            spill_the_rest(pool, sums, spill);
            tables.clear();
        }

        // The report's words made of those counted (cut, folded, the
        // stop words dropped), their sums summed again by the partition of
        // the new words, spilled past the budget as the count's.  A
        // count's sums stay far below 2^63: each word is made of a token's
        // bytes, so the counts of a word's tokens sum to no more than the
        // input's length.
        Spill* last = &spill;
        std::optional<Transformed> transformed;
        if (transform) {
            if (told != nullptr)
                told->phase(run.report.words ? "cutting the words"
                        : run.report.fold    ? "folding the words' case"
                                             : "dropping the stop words");
            transformed.emplace(folder, memory / 4, key, transformed_parts(tables, spill, parts));
            static_cast<void>(transform_sums(pool, transform, tables, spill, *transformed));
            last = &transformed->spill;
            if (last->any)
                spill_the_rest(pool, transformed->sums, *last);
            tables = made_tables(transformed->sums);
        }
        const Cut cut{run.report.top, run.report.min_count};
        Report_output out(cut, *run.report.format);
        if (last->any) {
            report_spilled(pool, *last, out, out.plain(), told);
            if (told != nullptr)
                told->stop();
            return 0;
        }

        // Copy and rank: each partition on its own, most frequent first,
        // ties in byte order; of each, only the words that the cut may keep.
        if (told != nullptr)
            told->phase("ranking the words");
        std::vector<std::vector<Pair>> ranked(tables.size());
        pool.run(tables.size(), [&](std::size_t p) {
            copy(*tables[p], ranked[p]);
            preselect(ranked[p], cut);
            rank(ranked[p]);
        });

        // Report: the partitions merged, in large blocks, as far as the cut.
        if (jobs > 1 && out.plain() && worth_writing_on_many(ranked)) {
            write_merged_on(pool, ranked, told);
        } else {
            if (told != nullptr)
                told->writing("writing the report");
            write_merged(ranked, out);
        }
        if (told != nullptr)
            told->stop();
        return 0;
    });
}
