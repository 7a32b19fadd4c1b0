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
// summed by partition, and with --fold folded and summed again), copy,
// rank, report (as far as --top and --min-count cut it, as tsv or csv).  Nothing is written until all
// is counted and ranked: a failure before that leaves standard output
// untouched, with "wordfreq-parallel: FILE: <reason>" or
// "wordfreq-parallel: <what>: <reason>" and exit status 1.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/options.hpp"
#include "cli/report_options.hpp"
#include "core/hash.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/scan.hpp"
#include "core/table.hpp"
#include "parallel/count.hpp"
#include "parallel/cpus.hpp"
#include "parallel/fold.hpp"
#include "parallel/pool.hpp"
#include "parallel/sum.hpp"
#include "parallel/work.hpp"
#include "report/output.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

#ifndef WORDFREQ_VERSION
#define WORDFREQ_VERSION "unknown"
#endif

namespace {

using namespace wordfreq;

constexpr std::string_view program = "wordfreq-parallel";

// The options, from which the command line is read and the help made.
constexpr Option jobs_option{"--jobs", 'j', "N", "count on N threads (default: the CPUs this\nprocess may use)"};
constexpr Option block_size_option{"--block-size", 0, "SIZE",
    "cut regular files into ranges, and streams into\nblocks, of SIZE bytes (K, M, G, of either case:\npowers of 1024; default 4M, or 256K "
    "with one\n"
    "thread)"};
constexpr Option options[] = {jobs_option, block_size_option, top_option, min_count_option, format_option, fold_option};

constexpr Program command{program, "[FILE]...",
    R"(Count the words of each FILE on many threads and write one report, in
wordfreq's format and order: most frequent first, equal counts in
ascending byte order.  The report is the one that wordfreq-merge makes of
one wordfreq report per FILE: each file's end ends a word.

With no FILE, or when FILE is -, read standard input.

)",
    "", options};

// The size of a range or a block when none is asked for: on many
// threads, smaller ones cost more time in the work's sharing out, and
// larger ones more memory in buffers.  One thread has nothing to share out and reads as wordfreq
// does, read_size at a time, so that it needs no more memory.
constexpr std::size_t default_block_size = std::size_t{4} << 20;

// The most threads one may ask for.
constexpr std::size_t max_jobs = 1024;

// What the command line asks: the files, the number of threads and the
// block size.
struct Run {
    std::vector<std::string_view> files;
    std::size_t jobs = 0;        // 0: as many as there are CPUs to run on
    std::size_t block_size = 0;  // 0: by the number of threads
    int done = -1;               // an exit status when the options have settled the run
    Report_options report;
};

Run parse(int argc, char** argv)
{
    Run r;
    const Command_line line = read_command_line(command, WORDFREQ_VERSION, argc, argv, [&r](const Option& o, std::string_view value) {
        if (is_report_option(o))
            return take_report_option(command, o, value, r.report);
        if (o.name == jobs_option.name && (r.jobs = number_of(value, max_jobs)) == 0) {
            refuse(command, "invalid number of jobs", value);
            return false;
        }
        if (o.name == block_size_option.name && (r.block_size = size_of(value, max_block_size)) == 0) {
            refuse(command, "invalid block size", value);
            return false;
        }
        return true;
    });
    r.files = line.operands;
    r.done = line.done;
    if (r.done >= 0)
        return r;
    if (r.files.empty())
        r.files.emplace_back("-");
    if (r.jobs == 0)
        r.jobs = std::min(available_cpus(), max_jobs);
    if (r.block_size == 0)
        r.block_size = r.jobs == 1 ? read_size : default_block_size;
    return r;
}

// A mapped file that shrinks while it is counted, or whose bytes cannot
// be read from its disk, raises SIGBUS where they are read.  That ends the
// run with a message; nothing has been written, as the count is not done.
// Several threads may meet it at once: the first tells and ends the run,
// the others wait for the end.
std::atomic_flag bus_error_told;  // clear, as C++20 makes it

void on_bus_error(int)
{
    if (bus_error_told.test_and_set())
        for (;;)
            pause();
    complain(program, "read error", "a mapped file could not be read (Bus error)");
    _exit(1);
}

void catch_bus_errors()
{
    struct sigaction action { };
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) < 0)
        throw Failure{"sigaction", errno};
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace wordfreq;
    return run_program(program, [&] {
        const Run run = parse(argc, argv);
        if (run.done >= 0)
            return run.done;
        const std::size_t jobs = run.jobs;
        if (run.report.fold)
            check_folding();

        // Tally: every file, in ranges and blocks, each thread into a
        // table of its own, all under one key.
        check_stdin(run.files);
        catch_bus_errors();
        const Hash_key key = draw_key();
        std::vector<std::unique_ptr<Worker>> workers;
        for (std::size_t t = 0; t != jobs; ++t)
            workers.push_back(std::make_unique<Worker>(key, run.block_size));
        Work work(run.files, jobs, run.block_size);
        std::atomic<bool> stdin_taken{false};
        in_parallel(jobs, jobs, [&](std::size_t t) { count_tasks(*workers[t], work, stdin_taken); });

        // Sum: the tables' entries summed by the partition of their hash,
        // a partition per thread.  One table is its own sum.  The threads'
        // tables keep only their long words, which the sums and then the
        // records refer to.
        for (const auto& w : workers)
            w->release_buffers();
        std::deque<Counters> sums;
        if (jobs == 1) {
            sums.push_back(std::move(workers[0]->counters));
        } else {
            std::vector<Counters*> tables;
            for (const auto& w : workers)
                tables.push_back(&w->counters);
            sums = sum_by_partition(key, tables, std::min(jobs, max_parts), jobs);
        }

        // Fold: the words' case folded, the sums summed again.
        std::deque<Counters> folded;
        if (run.report.fold)
            fold_partitions(key, sums, folded, jobs);

        // Copy and rank: each partition on its own, most frequent first,
        // ties in byte order; of each, only the words that the cut may keep.
        const Cut cut{run.report.top, run.report.min_count};
        std::vector<std::vector<Pair>> ranked(sums.size());
        in_parallel(jobs, sums.size(), [&](std::size_t p) {
            copy(sums[p], ranked[p]);
            preselect(ranked[p], cut);
            rank(ranked[p]);
        });

        // Report: the partitions merged, in large blocks, as far as the cut.
        Report_output out(cut, run.report.csv ? Format::csv : Format::tsv);
        write_merged(ranked, out);
        return 0;
    });
}
