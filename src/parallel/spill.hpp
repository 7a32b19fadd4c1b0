// The end of a count whose partitions were spilled to temporary files:
// each partition summed from its files and its table, ranked and written
// to a file of its own, a few partitions at a time, so that memory holds
// no more than those few; then the ranked files merged into the report.
// The report is the one the count would have made in memory: the same
// counts, summed in another order, ranked by the same rule.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/table.hpp"
#include "parallel/pool.hpp"
#include "parallel/sum.hpp"
#include "report/add.hpp"
#include "report/file.hpp"
#include "report/ranked_merge.hpp"
#include "sys/failure.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// How many partitions may be summed at once within the budget.  A word
// takes some 12 bytes of a file (a short word, its count and the tab and
// line feed), and up to 64 as it is summed and ranked: its slot at a load
// of 3/8 to 3/4, and its record.
inline std::size_t partitions_at_once(const Spill& spill, std::size_t threads)
{
    const std::size_t largest = *std::max_element(spill.bytes.begin(), spill.bytes.end());
    return std::clamp(2 * spill.budget / (6 * largest + 1), std::size_t{1}, threads);
}

// Sums partition p from its files into its table, and writes it ranked to
// a new file, whose number it returns.
inline std::size_t rank_partition(Partition_sums& sums, Spill& spill, std::size_t p)
{
    Counters& table = sums.table(p);
    table.borrow_long_words(false);  // the files' words lie in read buffers
    for (const std::size_t number : spill.files[p]) {
        const int fd = spill.folder.open(number);
        add_report(table, fd, spill.folder.dir());
        if (close(fd) < 0)
            throw Failure{spill.folder.dir(), errno};
        spill.folder.remove(number);
    }
    std::vector<Pair> records;
    copy(table, records);
    rank(records);
    std::size_t number = 0;
    const int fd = spill.folder.create(number);
    Report_file out(fd, spill.folder.dir());
    out.write_all(records);
    out.finish();
    if (close(fd) < 0)
        throw Failure{spill.folder.dir(), errno};
    records = {};
    sums.empty(p);
    return number;
}

// Ranks every partition to a file and writes their merge to out, the
// report.
template <typename Output>
void report_spilled(Pool& pool, Partition_sums& sums, Spill& spill, Output& out)
{
    std::vector<std::size_t> ranked(sums.parts());
    std::atomic<std::size_t> next{0};
    pool.run(partitions_at_once(spill, pool.threads()), [&](std::size_t) {
        for (std::size_t p = next++; p < sums.parts(); p = next++)
            ranked[p] = rank_partition(sums, spill, p);
    });
    std::vector<std::string> paths;
    for (const std::size_t number : ranked)
        paths.push_back(spill.folder.path(number));
    merge_ranked(std::vector<std::string_view>(paths.begin(), paths.end()), out);
}

}  // namespace wordfreq
