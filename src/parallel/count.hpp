// The count on many threads: each thread takes ranges, blocks and files
// from the queue (count_tasks), reads them (parallel/read.hpp) and counts
// them into a table of its own (parallel/worker.hpp); and what --progress
// tells of the count so far.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "parallel/overflow.hpp"
#include "parallel/progress.hpp"
#include "parallel/read.hpp"
#include "parallel/sum.hpp"
#include "parallel/work.hpp"
#include "parallel/worker.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// What --progress tells of the count so far: the words counted on every
// thread, and a number of distinct words that is true however the
// threads' tables overlap: the larger of the partitions' tables' (which
// hold words of their own each, see Partition_sums::distinct()) and the
// largest thread's table, and no more than the words.  A thread tells
// its words as each range or block is counted, and the partitions' tables
// take the words it hands on while it counts: on distinct words, they
// held more words than the threads had told, and a line said
// "0 words, at least 1.6 M distinct".
inline Progress_figures counted_so_far(const std::vector<std::unique_ptr<Worker>>& workers, const Partition_sums& sums)
{
    Progress_figures f{0, sums.distinct()};
    for (const auto& w : workers) {
        f.words += w->words.load(std::memory_order_relaxed);
        f.distinct = std::max<std::uint64_t>(f.distinct, w->distinct.load(std::memory_order_relaxed));
    }
    f.distinct = std::min(f.distinct, f.words);
    return f;
}

// Fails if standard input is to be read and was closed as the run began.
inline void check_stdin(const std::vector<std::string_view>& files)
{
    if (std::find(files.begin(), files.end(), "-") != files.end() && standard_closed(STDIN_FILENO))
        throw Failure{"-", EBADF};
}

// One thread's part of the count: tasks from the queue until there are
// none, its overflow handed on to sums as it reaches hand_on_bytes and at
// the end; a table not yet limited is limited once it takes more than its
// memory.  A failure stops the other threads too.
inline void count_tasks(Worker& w, Work& work, std::atomic<bool>& stdin_taken, Partition_sums& sums)
{
    w.overflow.hand_on_at(w.hand_on, [&sums](Overflow& o) { sums.hand_on(o); });
    try {
        for (Task t;;) {
            w.bound();
            const Work::Kind kind = work.take(t);
            if (kind != Work::Kind::none)
                w.start();
            switch (kind) {
            case Work::Kind::none:
                sums.hand_on(w.overflow);
                return;
            case Work::Kind::range:
                count_range_of(w, t.source, t.from, t.to);
                work.reading.note(static_cast<std::size_t>(t.to - t.from));
                t.source.reset();
                break;
            case Work::Kind::block:
                count_block(w, work, t.block);
                break;
            case Work::Kind::file: {
                struct Done {
                    Work& work;
                    ~Done() { work.file_done(); }
                } done{work};
                open_file(w, work, t.file, stdin_taken);
                break;
            }
            }
        }
    } catch (...) {
        work.fail();
        if (w.decoders != nullptr)
            w.decoders->open();
        throw;
    }
}

}  // namespace wordfreq
