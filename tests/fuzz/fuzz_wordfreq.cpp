// Fuzz target for libFuzzer: runs wordfreq's pieces, from the tally to the
// report, on each input inside this process, with standard input and
// output pointed at memory files, and holds the table to its invariants
// and the report to the plain reference.  Any broken invariant,
// difference, failure, crash, leak or sanitizer report stops the fuzzer
// with the input that caused it.  It is built with reads
// of 100 bytes and a fixed hash key (see tests/CMakeLists.txt).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/carry.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/scan.hpp"
#include "core/table.hpp"
#include "reference.h"
#include "report/writer.hpp"

namespace {

int memory_file(const char* name)
{
    const int fd = memfd_create(name, 0);
    if (fd < 0)
        std::abort();
    return fd;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// wordfreq's phases: tally, copy, rank, report.
void count_and_report()
{
    wordfreq::Counters counters;
    wordfreq::tally(counters);
    if (!counters.check().empty())
        std::abort();
    std::vector<wordfreq::Pair> counters_sorted;
    wordfreq::copy(counters, counters_sorted);
    wordfreq::rank(counters_sorted);
    wordfreq::Line_writer report(STDOUT_FILENO, "write error", wordfreq::Handing::each_line);
    for (const wordfreq::Pair& it : counters_sorted)
        report.write(it.word.view(), it.amout);
}

std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    if (lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0)
            std::abort();
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int in = memory_file("input"), out = memory_file("report");
    write_all(in, data, size);
    if (lseek(in, 0, SEEK_SET) != 0)
        std::abort();
    const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    count_and_report();
    dup2(saved_in, STDIN_FILENO);
    dup2(saved_out, STDOUT_FILENO);
    close(saved_in);
    close(saved_out);
    const std::string report = read_all(out);
    close(in);
    close(out);
    if (report != reference({reinterpret_cast<const char*>(data), size}))
        std::abort();
    return 0;
}
