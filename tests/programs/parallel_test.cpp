// Black-box tests of wordfreq-parallel: files in, the report that
// wordfreq-merge makes of one wordfreq report per file out, whatever the
// number of threads and the size of the ranges; and every file that cannot
// be read, failed thread and failed write refused with a message, exit
// status 1 and nothing (or, for a write, a prefix) on standard output.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"
#include "sys/cgroup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

// A file for the duration of one test.
struct Temp_file {
    std::string path;
    explicit Temp_file(const std::string& content, const std::string& tag = "file") : path(temp_path(tag.c_str())) { spit(path, content); }
    ~Temp_file() { unlink(path.c_str()); }
    Temp_file(const Temp_file&) = delete;
    Temp_file& operator=(const Temp_file&) = delete;
};

Result parallel(std::vector<std::string> args, const std::string& input = "", const std::string& binary = parallel_binary())
{
    Child r;
    r.binary = binary;
    r.input = input;
    r.args = std::move(args);
    return run(r);
}

// The tests that cut short inputs into ranges and blocks of a few bytes
// run the build that takes them (see small_blocks_binary()).
Result small_blocks(std::vector<std::string> args, const std::string& input = "")
{
    return parallel(std::move(args), input, small_blocks_binary());
}

// The report of files counted each on its own and summed: their words
// counted as one text in which each file's end ends a word.
std::string report_of(const std::vector<std::string>& contents)
{
    std::string joined;
    for (const std::string& c : contents)
        joined += c + "\n";
    return reference(joined);
}

// The same as wordfreq and wordfreq-merge make it, one report per file.
std::string merged_reports(const std::vector<std::string>& paths)
{
    std::vector<std::unique_ptr<Temp_file>> reports;
    std::vector<std::string> args;
    for (const std::string& path : paths) {
        Child r;
        r.in = In::file;
        r.input = slurp(path);
        reports.push_back(std::make_unique<Temp_file>(run(r).out, "report" + std::to_string(reports.size())));
        args.push_back(reports.back()->path);
    }
    Child m;
    m.binary = merge_binary();
    m.args = args;
    m.in = In::file;  // empty: no report at all gives an empty one
    return run(m).out;
}

void expect_failure(const Result& res, const std::string& err)
{
    EXPECT_EQ(res.out.size(), 0u) << "output on failure";
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, 1);
}

// Files, each counted on its own: the report of all is the sum of theirs,
// however many threads count them and however small the ranges they are
// cut into.  The words of one file never join those of the next.
TEST(Parallel, SumsFiles)
{
    const std::string word(100, 'L');  // longer than several ranges of the small sizes
    const struct {
        const char* name;
        std::vector<std::string> contents;
    } cases[] = {
        {"one file", {"the cat and the hat\n"}},
        {"many files", {"a b c\n", "b c\n", "c\n", "a a a\n"}},
        {"empty files", {"", "", ""}},
        {"empty among full", {"", "x y\n", "", "y\n", ""}},
        {"no final separator", {"tail without end", "end"}},
        {"words that would join", {"ab", "cd", "ab", "\tcd"}},
        {"only separators", {" \t\n\v\f\r", "\n\n"}},
        {"any byte", {"\0a \xff\x80 \0a"s, "\x01\x7f"s}},
        {"long words across ranges", {word + " " + word + "x " + word, "y" + word + "\n" + word}},
        {"whole pages, the last word at the end", {std::string(8191, 'p') + " " + std::string(4095, 'q') + "\n" + std::string(4096, 'r')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Temp_file>> files;
        std::vector<std::string> paths;
        for (const std::string& content : c.contents) {
            files.push_back(std::make_unique<Temp_file>(content, "f" + std::to_string(files.size())));
            paths.push_back(files.back()->path);
        }
        const std::string report = report_of(c.contents);
        EXPECT_EQ(merged_reports(paths), report);
        for (const char* jobs : {"1", "3", "16"}) {
            for (const char* block : {"1", "2", "7", "64", "4M"}) {
                SCOPED_TRACE(std::string("-j ") + jobs + " --block-size=" + block);
                std::vector<std::string> args = {"-j", jobs, "--block-size="s + block};
                args.insert(args.end(), paths.begin(), paths.end());
                expect_report(small_blocks(args), report);
            }
        }
    }
}

// Text with words of every length up to many ranges, cut into ranges of
// 5 bytes: a word is counted once, whole, by the range it begins in,
// however many ranges it crosses, on any number of threads.
TEST(Parallel, EveryJobCount)
{
    std::string text;
    for (int i = 0; i != 400; ++i)
        text += std::string(static_cast<std::size_t>(i * 7 % 41 + 1), static_cast<char>('a' + i % 5)) + (i % 3 == 0 ? "\n" : " ");
    text += std::string(60, 'z');  // the last word, without a separator, over twelve ranges
    const Temp_file file(text);
    const std::string report = reference(text);
    for (int jobs = 1; jobs <= 16; ++jobs) {
        SCOPED_TRACE("-j " + std::to_string(jobs));
        expect_report(small_blocks({"-j", std::to_string(jobs), "--block-size=5", file.path}), report);
        expect_report(small_blocks({"-j", std::to_string(jobs), "--block-size=5"}, text), report);
    }
}

// Standard input: a pipe, "-" among files, a regular file (counted in
// ranges from where it stands), and a FIFO named as a file.
TEST(Parallel, Streams)
{
    const std::string text = "one two two three three three\nfour";
    const Temp_file file("two four\n");
    const std::string report = reference(text);
    expect_report(small_blocks({"--block-size=3"}, text), report);
    expect_report(
        small_blocks({"-j", "4", "--block-size=3", file.path, "-", file.path}, text), report_of({"two four\n", text, "two four\n"}));
    // Standard input is at its end the second time: it is not read by two
    // threads at once, which would cut its words apart.
    std::string long_text;
    for (int i = 0; i != 20000; ++i)
        long_text += "word" + std::to_string(i % 300) + (i % 7 == 0 ? "\n" : " ");
    expect_report(small_blocks({"-j", "4", "--block-size=100", "-", "-"}, long_text), reference(long_text));

    Child r;
    r.binary = small_blocks_binary();
    r.in = In::file;
    r.input = text;
    for (const char* block : {"1", "4", "1M"}) {
        r.args = {"-j", "5", "--block-size", block};
        expect_report(run(r), report);
    }

    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { spit(fifo, text); });
    expect_report(small_blocks({"-j", "3", "--block-size=2", fifo, file.path}), report_of({text, "two four\n"}));
    writer.join();
    unlink(fifo.c_str());
}

// One stream named twice: standard input as "-" and /dev/stdin, or
// /dev/stdin twice, and a FIFO named twice, on one thread and on four.
// The first naming reads it all and the second finds its end, as one
// program reading the names in turn would, without opening the FIFO again
// (which would wait for a writer that has gone): two threads reading it at
// once took blocks apart and cut words where they met.
TEST(Parallel, OneStreamNamedTwice)
{
    std::string text;
    for (int i = 0; i != 30000; ++i)
        text += "word" + std::to_string(i % 500) + (i % 9 == 0 ? "\n" : " ");
    const std::string report = reference(text);
    for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{{"-", "/dev/stdin"}, {"/dev/stdin", "/dev/stdin"}}) {
        SCOPED_TRACE(names[0] + " " + names[1]);
        std::vector<std::string> args = {"-j", "4", "--block-size=64"};
        args.insert(args.end(), names.begin(), names.end());
        expect_report(small_blocks(args, text), report);
    }
    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE("a FIFO twice, -j "s + jobs);
        std::thread writer([&] { spit(fifo, text); });
        expect_report(small_blocks({"-j", jobs, "--block-size=64", fifo, fifo}), report);
        writer.join();
    }
    unlink(fifo.c_str());
}

// Files whose size says 0 but that hold bytes, made as they are read, as
// those of /proc do: read to their end, alone, beside other files, twice,
// and as standard input.
TEST(Parallel, FilesWhoseSizeSaysZero)
{
    const std::vector<std::string> proc = {"/proc/version", "/proc/filesystems"};
    struct stat st { };
    ASSERT_EQ(stat(proc[0].c_str(), &st), 0);
    if (st.st_size != 0 || slurp(proc[0]).empty())
        GTEST_SKIP() << proc[0] << " does not say 0 for its size here";
    const Temp_file good("good words\n");
    for (const std::vector<std::string>& files :
        std::vector<std::vector<std::string>>{{proc[0]}, {good.path, proc[1], good.path}, {proc[0], proc[0], proc[1]}}) {
        SCOPED_TRACE(files[0] + ", " + std::to_string(files.size()) + " files");
        const std::string report = merged_reports(files);
        for (const char* jobs : {"1", "3"}) {
            std::vector<std::string> args = {"-j", jobs};
            args.insert(args.end(), files.begin(), files.end());
            expect_report(parallel(args), report);
        }
    }
    Child r;
    r.binary = "/bin/sh";
    r.args = {"-c", "exec \"$0\" -j 2 - < /proc/version", parallel_binary()};
    expect_report(run(r), merged_reports({proc[0]}));
}

// Standard input that is a regular file already read in part: its ranges
// are cut from where it stands, and the first range's byte before, which
// tells whether a word goes on into it, is the one at that place, not at
// 0 ("abc" was read, so "de" begins a word).  And a stream whose last
// word has no separator after it, of 63 to 65 bytes (the room that blocks
// keep after them is 64), at -j 2, where one thread reads and the other
// counts: the last word is counted.
TEST(Parallel, WhereInputStartsAndEnds)
{
    const Temp_file file("abcde fgh\n");
    for (const char* args : {"-j 2", "-j 2 --block-size=1", "-j 1", "-j 3 --block-size=2"}) {
        SCOPED_TRACE(args);
        Child r;
        r.binary = "/bin/sh";
        r.args
            = {"-c", "exec 0<\"$1\" && dd bs=3 count=1 of=/dev/null 2>/dev/null && exec \"$0\" $2", small_blocks_binary(), file.path, args};
        expect_report(run(r), "de\t1\nfgh\t1\n");
    }
    for (const std::size_t length : {63, 64, 65}) {
        for (const char* block : {"64", "4M"}) {
            SCOPED_TRACE(std::to_string(length) + "-byte word, --block-size=" + block);
            const std::string word(length, 'w');
            expect_report(small_blocks({"-j", "2", "--block-size="s + block}, word), word + "\t1\n");
            expect_report(small_blocks({"-j", "2", "--block-size="s + block}, "a b\n" + word), "a\t1\nb\t1\n" + word + "\t1\n");
        }
    }
}

// Many files whose sizes are whole multiples of the block size, under a
// limit of 40 descriptors: each file is closed (and unmapped) once its last
// range is counted, or the files opened later find no descriptor.
TEST(Parallel, FilesClosedWhenCounted)
{
    std::vector<std::unique_ptr<Temp_file>> files;
    std::vector<std::string> contents;
    std::string names;
    for (int i = 0; i != 100; ++i) {
        contents.push_back(i % 2 == 0 ? "ab\n" : "ab cd\n");  // 3 and 6 bytes: one range, two ranges
        files.push_back(std::make_unique<Temp_file>(contents.back(), "many" + std::to_string(i)));
        names += " " + files.back()->path;
    }
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE("-j "s + jobs);
        Child r;
        r.binary = "/bin/sh";
        r.args = {"-c", "ulimit -n 40 && exec \"$0\" -j "s + jobs + " --block-size=3" + names, small_blocks_binary()};
        expect_report(run(r), report_of(contents));
    }
}

// Random texts in random files, random block sizes and thread counts,
// against wordfreq and wordfreq-merge.  The seed is gtest's
// (--gtest_random_seed=N repeats a run).
TEST(Parallel, RandomInputs)
{
    const auto seed = static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string bytes = "ab \n\t\0\xff"s;
    for (int round = 0; round != 30; ++round) {
        std::vector<std::unique_ptr<Temp_file>> files;
        std::vector<std::string> paths, contents;
        const int n = static_cast<int>(random() % 5) + 1;
        for (int f = 0; f != n; ++f) {
            std::string text;
            const std::size_t length = random() % 3 == 0 ? random() % 20 : random() % 20000;
            while (text.size() < length) {
                if (random() % 50 == 0)
                    text += std::string(random() % 3000, 'w');  // a word over many ranges
                else
                    text += bytes[random() % bytes.size()];
            }
            contents.push_back(text);
            files.push_back(std::make_unique<Temp_file>(text, "r" + std::to_string(f)));
            paths.push_back(files.back()->path);
        }
        const std::string block = std::to_string(random() % 2 == 0 ? random() % 16 + 1 : random() % 5000 + 1);
        const std::string jobs = std::to_string(random() % 16 + 1);
        SCOPED_TRACE("round " + std::to_string(round) + ": -j " + jobs + " --block-size=" + block);
        std::vector<std::string> args = {"-j", jobs, "--block-size=" + block};
        args.insert(args.end(), paths.begin(), paths.end());
        const std::string report = merged_reports(paths);
        expect_report(small_blocks(args), report);
        // The first file through a pipe instead.
        args[3] = "-";
        expect_report(small_blocks(args, contents[0]), report);
    }
}

// A file that cannot be counted stops the run before anything is
// written, whichever file it is among good ones.
TEST(Parallel, RefusesUnusableFiles)
{
    std::string big;
    for (int i = 0; i != 20000; ++i)
        big += "w" + std::to_string(i) + " ";
    const Temp_file good(big);
    const std::string missing = temp_path("missing");
    expect_failure(parallel({good.path, missing, good.path}), "wordfreq-parallel: " + missing + ": No such file or directory\n");
    expect_failure(parallel({"-j", "1", good.path, "/"}), "wordfreq-parallel: /: Is a directory\n");
    expect_failure(parallel({"-j", "4", "/", good.path}), "wordfreq-parallel: /: Is a directory\n");
    for (const In in : {In::closed, In::directory}) {
        Child r;
        r.binary = parallel_binary();
        r.in = in;
        r.args = {good.path, "-"};
        expect_failure(run(r), in == In::closed ? "wordfreq-parallel: -: Bad file descriptor\n" : "wordfreq-parallel: -: Is a directory\n");
    }
}

Result with_fault(
    const std::string& fault, std::vector<std::string> args, const std::string& input = "", const std::string& binary = parallel_binary())
{
    Child r;
    r.binary = binary;
    r.args = std::move(args);
    r.input = input;
    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT=" + fault};
    return run(r);
}

Result small_blocks_with_fault(const std::string& fault, std::vector<std::string> args, const std::string& input = "")
{
    return with_fault(fault, std::move(args), input, small_blocks_binary());
}

// Read errors, of a regular file and of a stream, and threads that cannot
// be started: the message, once, and nothing on standard output.
TEST(Parallel, Faults)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    std::string text;
    for (int i = 0; i != 5000; ++i)
        text += "w" + std::to_string(i % 700) + "\n";
    const Temp_file file(text);
    // A file that cannot be mapped is read instead; a mapped file cut
    // short as it is counted raises SIGBUS; the last range, read into a
    // buffer with room after it, fails to be read.
    expect_report(small_blocks_with_fault("mmap:1:19", {"-j", "4", "--block-size=1K", file.path}), reference(text));
    expect_failure(small_blocks_with_fault("mmap:1:0", {"-j", "4", "--block-size=1K", file.path}),
        "wordfreq-parallel: read error: a mapped file could not be read (Bus error)\n");
    spit(file.path, text);
    expect_failure(small_blocks_with_fault("pread:1:5", {"-j", "4", "--block-size=1K", file.path}),
        "wordfreq-parallel: " + file.path + ": Input/output error\n");
    for (const char* nth : {"1", "5", "40"}) {
        SCOPED_TRACE(nth);
        expect_failure(small_blocks_with_fault("read:"s + nth + ":5", {"-j", "4", "--block-size=100"}, text),
            "wordfreq-parallel: -: Input/output error\n");
    }
    for (const char* nth : {"1", "2", "3"}) {  // each of the threads, all started before the count
        SCOPED_TRACE(nth);
        expect_failure(with_fault("thread:"s + nth + ":11", {"-j", "4", file.path}),
            "wordfreq-parallel: cannot start a thread: Resource temporarily unavailable\n");
    }
    expect_report(with_fault("thread:1000:11", {"-j", "4", file.path}), reference(text));
}

// Memory that runs out at any allocation, as the run starts (the options
// read, the help made, an option refused) or in a whole run of a small
// file on one thread, is told as any other failure, never by the C++
// runtime's abort: nothing is made before the program's one catch.
TEST(Parallel, OutOfMemoryAtEachAllocation)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    expect_out_of_memory_in_turn(parallel_binary(), "wordfreq-parallel", {"--help"}, 0);
    expect_out_of_memory_in_turn(parallel_binary(), "wordfreq-parallel", {"--jobs=x"}, 1);
    const Temp_file file("a b a\n");
    expect_out_of_memory_in_turn(parallel_binary(), "wordfreq-parallel", {"-j1", file.path}, 0);
}

// The first n CPUs of set.
cpu_set_t first_cpus(const cpu_set_t& set, int n)
{
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; CPU_COUNT(&some) < n; ++cpu)
        if (CPU_ISSET(cpu, &set))
            CPU_SET(cpu, &some);
    return some;
}

// A run on "a b a\n" whose first thread start failed: with one thread,
// which starts none, the report; with more, the failure.
void expect_one_thread(const Result& res, bool one)
{
    if (one)
        expect_report(res, "a\t2\nb\t1\n");
    else
        expect_failure(res, "wordfreq-parallel: cannot start a thread: Resource temporarily unavailable\n");
}

// With no -j, as many threads as the CPUs the process may run on: on one,
// no thread is started (the first start fails here, unnoticed); on two,
// one is.
TEST(Parallel, DefaultJobs)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2)
        GTEST_SKIP() << "needs two CPUs";
    for (const int cpus : {1, 2}) {
        const cpu_set_t some = first_cpus(all, cpus);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);       // the child inherits it
        const Result res = with_fault("thread:1:11", {}, "a b a\n");  // a pipe: any number of bytes may come
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        SCOPED_TRACE(std::to_string(cpus) + " CPUs");
        expect_one_thread(res, cpus == 1);
    }
    // Files too small to share start no thread, unless -j asks; from
    // 256 KiB a second thread, and /dev/null none.
    const Temp_file small("a b a\n");
    expect_one_thread(with_fault("thread:1:11", {small.path, "/dev/null"}), true);
    expect_one_thread(with_fault("thread:1:11", {"-j", "2", small.path}), false);
    std::string text;
    while (text.size() <= (std::size_t{256} << 10))
        text += "a b a\n";
    const Temp_file large(text);
    expect_failure(with_fault("thread:1:11", {large.path}), "wordfreq-parallel: cannot start a thread: Resource temporarily unavailable\n");
}

// With no -j and a cgroup CPU quota, no more threads than the quota allows,
// rounded up, the tightest of the group's and its ancestors'.  Run in a
// mount namespace of its own, where /proc/self/cgroup and /sys/fs/cgroup
// are made up: a cgroup of the machine's own is not touched.  As above, a
// first thread start fails unnoticed on one CPU.
TEST(Parallel, DefaultJobsFollowCpuQuota)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2 || geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0
        || system("/usr/bin/unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs two CPUs, and root to make a mount namespace";
    const Temp_file file("a b a\n");
    const cpu_set_t one = first_cpus(all, 1);
    // Each case: the cpu.max of the group /a/b and of /a ("" for none),
    // whether the affinity mask holds one CPU only, and whether one CPU is
    // allowed.
    const struct {
        const char* own;
        const char* parent;
        bool one_in_mask;
        bool one;
    } cases[] = {
        {"100000 100000\n", "400000 100000\n", false, true},  // the tighter, set below
        {"max 100000\n", "50000 100000\n", false, true},      // a half, rounded up, set above
        {"150000 100000\n", "", false, false},                // one and a half: two
        {"max 100000\n", "", false, false}, {"", "", false, false},
        {"400000 100000\n", "", true, true},  // the quota allows more than the mask
    };
    // sh -c SCRIPT BINARY FILE OWN PARENT FAULTS END; the group's line is
    // the last of the made-up /proc/self/cgroup, after a line of a version
    // 1 hierarchy, with a line feed after it or none (END).  FILE comes
    // through a FIFO, whose size does not bound the threads, and the
    // program takes the shell's process, whose cgroup file is made up.
    const std::string script = "mount --make-rprivate / && printf '1:name=systemd:/x\\n0::/a/b%s' \"$5\" >\"$1.cgroup\""
                               " && mount --bind \"$1.cgroup\" /proc/$$/cgroup"
                               " && mount -t tmpfs none /sys/fs/cgroup && mkdir -p /sys/fs/cgroup/a/b"
                               " && { [ -z \"$2\" ] || printf %s \"$2\" >/sys/fs/cgroup/a/b/cpu.max; }"
                               " && { [ -z \"$3\" ] || printf %s \"$3\" >/sys/fs/cgroup/a/cpu.max; }"
                               " && rm \"$1.cgroup\" && mkfifo \"$1.fifo\" && { cat \"$1\" >\"$1.fifo\" & }"
                               " && exec <\"$1.fifo\" && rm \"$1.fifo\" && LD_PRELOAD=$4 WORDFREQ_FAULT=thread:1:11 exec \"$0\"";
    for (const auto& c : cases) {
        for (const char* end : {"", "\n"}) {
            SCOPED_TRACE("cpu.max \""s + c.own + "\" under \"" + c.parent + "\"" + (*end != 0 ? ", a line feed after the group" : ""));
            Child r;
            r.binary = "/usr/bin/unshare";
            r.args = {"-m", "sh", "-c", script, parallel_binary(), file.path, c.own, c.parent, WORDFREQ_FAULTS, end};
            ASSERT_EQ(sched_setaffinity(0, sizeof all, c.one_in_mask ? &one : &all), 0);  // the child inherits it
            const Result res = run(r);
            ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
            expect_one_thread(res, c.one);
        }
    }
}

// Memory that runs out, wherever it does: on any thread, as a file's
// ranges or a stream's blocks are counted (the table of a counting thread
// grows in the scanner, which two builds of the processor's kinds share),
// at several limits.
TEST(Parallel, OutOfMemory)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string input;
    for (int i = 0; i < 3000000; ++i)
        input += std::to_string(i) + "\n";
    const Temp_file file(input);
    for (const char* jobs : {"1", "2", "3"}) {
        for (const rlim_t limit : {64, 80, 96}) {
            for (const bool stream : {false, true}) {
                SCOPED_TRACE("-j "s + jobs + ", " + std::to_string(limit) + " MiB" + (stream ? ", a pipe" : ", a file"));
                Child r;
                r.binary = parallel_binary();
                r.args = {"-j", jobs};
                if (stream)
                    r.input = input;
                else
                    r.args.push_back(file.path);
                r.address_space = limit << 20;
                // Asked to keep the counts within more than the limit.
                r.args.push_back("--memory=1G");
                expect_failure(run(r), "wordfreq-parallel: out of memory\n");
            }
        }
    }
}

// One word of N bytes takes little more than N bytes of memory, as in
// wordfreq: a word of 200 MiB from a file, mapped and cut into ranges that
// every other thread finds inside the word, and through a pipe, on one
// thread and on four.  A block that doubled to hold the word, the sum's
// copy of it beside the thread's, or the mapped file's pages kept beside
// the carried word, each took twice the word.  The peak resident set,
// which counts the file's mapped pages, is measured; this process holds a
// MiB of the word at a time, since a child's peak counts the pages it
// shared with its parent before it ran the program.
TEST(Parallel, OneHugeWord)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const std::string piece(std::size_t{1} << 20, 'h');
    constexpr std::size_t pieces = 200, size = pieces << 20;
    const Temp_file file("");
    {
        const int fd = open(file.path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        for (std::size_t i = 0; i != pieces; ++i)
            ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        close(fd);
    }
    for (const char* jobs : {"1", "4"}) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE("-j "s + jobs + (piped ? ", a pipe" : ", a file"));
            Child r;
            r.binary = parallel_binary();
            r.args = {"-j", jobs};
            if (piped) {
                r.input = piece;
                r.repeat = pieces;
            } else {
                r.args.push_back(file.path);
            }
            const Result res = run(r);
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            ASSERT_EQ(res.out.size(), size + 3);
            EXPECT_EQ(res.out.find_first_not_of('h'), size);
            EXPECT_EQ(res.out.substr(size), "\t1\n");
            EXPECT_LT(res.peak_kb, static_cast<long>(size / 1024 * 13 / 10)) << "peak resident set, KiB";
        }
    }
}

// A failed write: the message, exit status 1, and what was written is
// the report's beginning.
TEST(Parallel, WriteFailures)
{
    std::string text;
    for (int i = 0; i != 100000; ++i)
        text += std::to_string(i) + " ";
    const Temp_file file(text);
    const std::string report = reference(text);
    for (const Out out : {Out::dev_full, Out::closed}) {
        Child r;
        r.binary = parallel_binary();
        r.args = {file.path};
        r.out = out;
        const Result res = run(r);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err.rfind("wordfreq-parallel: write error: ", 0), 0u) << res.err;
    }
    Child r;
    r.binary = parallel_binary();
    r.args = {"-j", "4", file.path};
    r.out = Out::file;
    r.file_size = 100000;
    r.ignore_sigxfsz = true;
    const Result res = run(r);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "wordfreq-parallel: write error: File too large\n");
    EXPECT_EQ(res.out.size(), 100000u);
    EXPECT_EQ(report.compare(0, res.out.size(), res.out), 0) << "the output is not the report's beginning";
}

TEST(Parallel, Options)
{
    const Result help = parallel({"--help"});
    EXPECT_EQ(help.out.rfind("Usage: wordfreq-parallel [OPTION]... [FILE]...\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(parallel({"--he", "no-such-file"}).out, help.out);  // shortened, and before any file is read
    const Result version = parallel({"--version"});
    EXPECT_EQ(version.out.rfind("wordfreq-parallel (wordfreq) ", 0), 0u);
    EXPECT_EQ(version.status, 0);

    const std::string text = "b a b\n";
    const Temp_file dashed("a\n", "--help");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-j", "2"}, {"-j2"}, {"--jobs=3"}, {"--jobs", "3"},
             {"--jo=1"}, {"--j", "16"}, {"-j", "1024"}, {"--block-size=1"}, {"--block-size", "1K"}, {"--bl=2M"}, {"--block-size=1G"},
             {"-j", "2", "--", "-"}, {"--block-size=4k"}, {"--block-size", "0000000000004m"}, {"-j", "00000000000002"}}) {
        SCOPED_TRACE(args[0]);
        expect_report(parallel(args, text), reference(text));
    }
    expect_report(parallel({"--", dashed.path, "-"}, text), "a\t2\nb\t2\n");
    expect_failure(parallel({"--", "--help"}), "wordfreq-parallel: --help: No such file or directory\n");
    // After --, an argument that looks like an option, even one that takes
    // its value in itself, is a file, here one named -j2 in the folder it
    // runs in.
    {
        const Temp_dir dir;
        spit(dir.path + "/-j2", "a\n");
        Child r;
        r.binary = parallel_binary();
        r.dir = dir.path;
        r.args = {"--", "-j2", "-"};
        r.input = text;
        expect_report(run(r), "a\t2\nb\t2\n");
    }

    const std::string usage = "Usage: wordfreq-parallel [OPTION]... [FILE]...\nTry 'wordfreq-parallel --help' for more information.\n";
    const std::string jobs = "invalid number of jobs (from 1 to 1024)", block = "invalid block size (from 1 to 1G)";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } wrong[] = {
        {{"--bogus"}, "unrecognized option: --bogus"},
        {{"-x"}, "invalid option: -x"},
        {{"-j", "0"}, jobs + ": 0"},
        {{"-j", "x"}, jobs + ": x"},
        {{"-j-1"}, jobs + ": -1"},
        {{"--jobs=1025"}, jobs + ": 1025"},
        {{"--jobs=1K"}, jobs + ": 1K"},
        {{"-j"}, "option requires an argument: -j"},
        {{"--jobs"}, "option requires an argument: --jobs"},
        {{"--block-size=0"}, block + ": 0"},
        {{"--block-size=2G"}, block + ": 2G"},
        {{"--block-size=1T"}, block + ": 1T"},
        {{"--block-size=17179869185G"}, block + ": 17179869185G"},  // 2^64 + 1 GiB: must not wrap to 1G
        {{"--block-size=18446744073709551617"}, block + ": 18446744073709551617"},
        {{"--block-size="}, block},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.err);
        expect_failure(parallel(w.args, text), "wordfreq-parallel: " + w.err + "\n" + usage);
    }
}

// Whichever thread takes a stream's one block, the report holds it: the
// thread that began first (the caller's) need not count anything.  Run
// many times, as which thread that is depends on the scheduler.
TEST(Parallel, AnyThreadMayCountAlone)
{
    int wrong = 0;
    for (int i = 0; i != 400; ++i) {
        const Result res = parallel({"-j", "64"}, "b a b\n");
        wrong += res.out != "b\t2\na\t1\n" || res.status != 0;
    }
    EXPECT_EQ(wrong, 0);
}

// A report of many words is merged and formatted in pieces, on all
// threads, and written in order: words of every length, one of them
// longer than a line copied whole, counts that tie across the pieces'
// cuts.
TEST(Parallel, ReportWrittenInPieces)
{
    std::string text;
    for (int i = 0; i != 120000; ++i)
        text += "w" + std::to_string(i * 7919 % 120000) + (i % 3 == 0 ? " x" + std::to_string(i % 1000) : "") + "\n";
    text += std::string(100000, 'L') + "\n" + std::string(100000, 'L') + " " + std::string(70000, 'M') + "\n";
    const Temp_file file(text);
    for (const char* jobs : {"2", "5", "16"}) {
        SCOPED_TRACE(jobs);
        expect_report(parallel({"-j", jobs, file.path}), reference(text));
    }
}

// A file whose size is a whole number of pages, counted in ranges where
// it lies mapped: no byte past the file's end is read.  The scan reads
// up to 64 bytes past what it counts, so a last range counted in place
// would read past the end of the mapping, into whatever lay there, and
// crash only where nothing did (5 runs in 12); the page mapped past every
// file's end makes such a read fail every time.  The last range is read
// into a buffer with room after it: the text ending in a separator, whose
// last stride the scan reads whole, and ending in a word.
TEST(Parallel, WholePagesCountedInPlace)
{
    for (const std::size_t pages : {256, 259}) {
        for (const bool separator_last : {true, false}) {
            std::string text;
            for (int i = 0; text.size() < pages * 4096 - 20; ++i)
                text += "w" + std::to_string(i % 5000) + (i % 9 == 0 ? "\n" : " ");
            text.resize(pages * 4096 - 1, 'x');
            text += separator_last ? '\n' : 'y';
            const Temp_file file(text);
            const std::string report = reference(text);
            for (const std::vector<std::string>& args :
                std::vector<std::vector<std::string>>{{"-j", "2"}, {"-j", "2", "--block-size=256K"}, {"-j", "4", "--block-size=320K"}}) {
                SCOPED_TRACE(std::to_string(pages) + " pages, " + (separator_last ? "a separator" : "a word") + " last, " + args[1]
                    + " threads" + (args.size() > 2 ? ", " + args[2] : ""));
                std::vector<std::string> with_file = args;
                with_file.push_back(file.path);
                expect_report(parallel(with_file), report);
            }
        }
    }
}

// A --block-size under 256K is taken as 256K: smaller ranges and blocks
// cost more than they give (a stream of 50 MB read in blocks of one byte
// took 300 s).  Here a stream of 1 MiB asked for in blocks of one byte or
// of 1K is read in reads of 256K at most, which a pipe may cut shorter:
// some tens of them, where blocks of the size asked for take one read
// each, 1,048,576 or 1,024.
TEST(Parallel, LeastBlockSize)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 20); ++i)
        text += "w" + std::to_string(i % 3000) + (i % 7 == 0 ? "\n" : " ");
    const std::string report = reference(text);
    const Temp_dir dir;
    const std::string counts = dir.path + "/counts";
    for (const char* size : {"1", "1K"}) {
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE("--block-size="s + size + " -j " + jobs);
            Child r;
            r.binary = parallel_binary();
            r.args = {"-j", jobs, "--block-size="s + size};
            r.input = text;
            r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT_COUNTS=" + counts};
            expect_report(run(r), report);
            EXPECT_LT(std::stoul(slurp(counts)), 256u) << "reads of standard input";
        }
    }
}

// --top, --min-count and --format=csv on many threads, where the
// partitions' records that the cut may keep are 65,536 or more, as many
// as make the uncut report worth writing in pieces on all threads: the
// report is cut and formatted all the same.  Of 100,000 words, 70,000
// are counted twice; the 16 partitions keep up to 5,000 records each
// for --top=5000, 80,000 in all.
TEST(Parallel, CutReportOfManyRecords)
{
    std::string text;
    for (int i = 1; i <= 100000; ++i)
        text += std::to_string(i) + "\n";
    for (int i = 1; i <= 70000; ++i)
        text += std::to_string(i) + "\n";
    const Temp_file file(text);
    const std::string whole = reference(text);
    const auto first_lines = [&whole](std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 0; i != n; ++i)
            at = whole.find('\n', at) + 1;
        return whole.substr(0, at);
    };
    std::string csv = "word,count\r\n";
    for (std::size_t at = 0; at != whole.size();) {
        const std::size_t tab = whole.find('\t', at), end = whole.find('\n', tab);
        csv += whole.substr(at, tab - at) + "," + whole.substr(tab + 1, end - tab - 1) + "\r\n";
        at = end + 1;
    }
    const struct {
        std::vector<std::string> options;
        std::string report;
    } cases[] = {
        {{"--top=5000"}, first_lines(5000)},
        {{"--top=70001"}, first_lines(70001)},
        {{"--min-count=2"}, first_lines(70000)},
        {{"--format=csv"}, csv},
    };
    for (const auto& c : cases) {
        for (const char* jobs : {"4", "16"}) {
            SCOPED_TRACE(c.options[0] + " -j " + jobs);
            std::vector<std::string> args = {"-j", jobs, file.path};
            args.insert(args.end(), c.options.begin(), c.options.end());
            expect_report(parallel(args), c.report);
        }
    }
}

// Words enough that a thread's table fills and hands words on, and that a
// small budget spills: n words, about distinct of them distinct, short
// and long, some far more frequent than others, some cut by ranges.
std::string many_words(int n, int distinct)
{
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i != n; ++i) {
        const int w = static_cast<int>(rng() % static_cast<unsigned>(distinct)) / (i % 3 == 0 ? 100 : 1);
        text += (w % 5 == 0 ? "a-long-word-of-the-vocabulary-" : "w") + std::to_string(w);
        text += i % 11 == 0 ? "\n" : " ";
    }
    return text;
}

// Counts handed on from full tables, and spilled past a budget, on every
// number of threads, from files cut into small ranges and from a stream:
// the report is wordfreq's, byte for byte, and the spill files are gone.
TEST(Spill, ExactAtAnyBudget)
{
    const std::string text = many_words(400000, 150000);
    const Temp_file file(text);
    const std::string want = reference(text);
    const Temp_dir tmp;
    for (const char* jobs : {"1", "2", "3", "8"})
        for (const char* memory : {"64K", "1M", "16M", "1G"})
            for (const bool stream : {false, true}) {
                SCOPED_TRACE("-j "s + jobs + " --memory=" + memory + (stream ? ", a pipe" : ", a file"));
                std::vector<std::string> args = {"-j", jobs, "--memory="s + memory, "-T", tmp.path, "--block-size=64K"};
                if (!stream)
                    args.push_back(file.path);
                expect_report(parallel(args, stream ? text : ""), want);
                EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
            }
    // With the default budget, on many threads: tables full, nothing spilled.
    expect_report(parallel({"-j", "4", "-T", tmp.path, file.path}), want);
}

// A temporary directory that cannot be made in, or that fills: the
// directory and the reason, exit status 1, no report, no file left.
TEST(Spill, DirectoryFailures)
{
    const std::string text = many_words(200000, 100000);
    const Temp_file file(text);
    expect_failure(parallel({"--memory=64K", "-T", "/nonexistent/dir", file.path}),
        "wordfreq-parallel: /nonexistent/dir: No such file or directory\n");
    expect_failure(parallel({"--memory=64K", "-T", file.path, file.path}), "wordfreq-parallel: " + file.path + ": Not a directory\n");
    const Temp_dir tmp;
    Child r;
    r.binary = parallel_binary();
    r.args = {"-j", "2", "--memory=64K", "-T", tmp.path, file.path};
    r.file_size = 1024;
    r.ignore_sigxfsz = true;
    expect_failure(run(r), "wordfreq-parallel: " + tmp.path + ": File too large\n");
    EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
    // $TMPDIR is the default directory.
    r.args = {"--memory=64K", file.path};
    r.env = {"TMPDIR=" + tmp.path};
    expect_failure(run(r), "wordfreq-parallel: " + tmp.path + ": File too large\n");
    r.file_size.reset();
    expect_report(run(r), reference(text));
    EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
    // An empty $TMPDIR means /tmp, for both programs.
    r.file_size = 1024;
    r.env = {"TMPDIR="};
    expect_failure(run(r), "wordfreq-parallel: /tmp: File too large\n");
    r.binary = merge_binary();
    r.args = {"--memory=64K"};
    r.input = reference(text);
    expect_failure(run(r), "wordfreq-merge: /tmp: File too large\n");
}

// The end of a count that spilled holds a ranked file open for each part
// of the vocabulary, more than a low soft limit of descriptors allows: the
// limit is raised as far as the hard one, on one thread and on many.
TEST(Spill, LowSoftLimitOfOpenFiles)
{
    const std::string text = many_words(200000, 100000);
    const Temp_file file(text);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE("-j "s + jobs);
        Child r;
        r.binary = parallel_binary();
        r.args = {"-j", jobs, "--memory=64K", file.path};
        r.open_files = 64;
        expect_report(run(r), reference(text));
    }
}

// Past the hard limit too: the 512 ranked files of the end are merged in
// rounds until the rest may be open at once, whole on many threads, cut
// or on one, folded, and under a limit as low as 6 descriptors; a limit
// too low for any merge is told as the limit's, not the folder's, and
// no file is left.  (The end failed below some 530 descriptors with
// "wordfreq-parallel: /tmp: Too many open files".)
TEST(Spill, UnderAnyHardLimitOfOpenFiles)
{
    const std::string text = many_words(200000, 100000);
    const Temp_file file(text);
    const Temp_dir tmp;
    const auto limited = [&](const char* limit, std::vector<std::string> args) {
        Child r;
        r.binary = "/bin/sh";
        r.args = {"-c", "ulimit -n "s + limit + " && exec \"$0\" \"$@\"", parallel_binary(), "--memory=64K", "-T", tmp.path};
        r.args.insert(r.args.end(), args.begin(), args.end());
        r.args.push_back(file.path);
        return run(r);
    };
    const std::string want = reference(text);
    for (const char* limit : {"6", "16", "64", "300"})
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE("ulimit -n "s + limit + ", -j " + jobs);
            expect_report(limited(limit, {"-j", jobs}), want);
            EXPECT_EQ(limited(limit, {"-j", jobs, "--top=3"}).out, parallel({"--top=3", file.path}).out);
            EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
        }
    expect_report(limited("16", {"-j", "4", "--fold"}), parallel({"--fold", file.path}).out);
    // The sanitizers' runtime takes a pipe of its own to check memory
    // before a dynamic type check, which a limit this tight leaves it none
    // of: it tells a false fault where the run tells the limit.
    if (!sanitized) {
        expect_failure(limited("5", {"-j", "4"}), "wordfreq-parallel: too many files open at once: the open-file limit is 5 (ulimit -n)\n");
        EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
    }
}

// A run of binary that spills and then waits: its standard input is a
// pipe that the test holds open, fed text, so that its temporary folder
// stands, with files in it, until the test sends a signal or closes the
// input.  Its report goes to a file, or to a pipe that nothing reads
// until output() (the run then waits in its write); it dumps no core.
class Spilling_run {
public:
    struct Setup {
        std::vector<int> ignored;  // signals ignored as it starts
        mode_t mask = 022;         // its umask
        bool stdin_closed = false, stderr_closed = false;
        bool out_pipe = false;
    };

    Spilling_run(const std::string& binary, const std::vector<std::string>& args, const std::string& text, const Setup& setup) :
        out_path_(temp_path("spilled"))
    {
        int in[2], out[2] = {-1, -1};
        EXPECT_EQ(pipe(in), 0);
        if (setup.out_pipe) {
            EXPECT_EQ(pipe(out), 0);
        }
        std::vector<std::string> argv_s = {binary};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (setup.stdin_closed)
                close(STDIN_FILENO);
            else
                dup2(in[0], STDIN_FILENO);
            dup2(setup.out_pipe ? out[1] : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            if (setup.stderr_closed)
                close(STDERR_FILENO);
            for (int fd = 3; fd < 256; ++fd)
                close(fd);
            for (int sig = 1; sig < NSIG; ++sig)  // as the test's own may not be
                signal(sig, SIG_DFL);
            for (const int sig : setup.ignored)
                signal(sig, SIG_IGN);
            umask(setup.mask);
            rlimit core{};
            getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = std::min<rlim_t>(core.rlim_max, 1);  // 1 byte: no file, nor a pipe to a handler
            setrlimit(RLIMIT_CORE, &core);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        in_ = in[1];
        if (setup.out_pipe) {
            close(out[1]);
            out_ = out[0];
        }
        signal(SIGPIPE, SIG_IGN);
        if (!text.empty()) {
            EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
    }
    ~Spilling_run()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_for();
        }
        unlink(out_path_.c_str());
    }
    Spilling_run(const Spilling_run&) = delete;
    Spilling_run& operator=(const Spilling_run&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the folder in dir holds files; false if it never does.
    static bool spilled(const std::string& dir)
    {
        for (int i = 0; i != 3000; ++i) {
            const std::vector<std::string> folders = entries_of(dir);
            if (!folders.empty() && !entries_of(dir + "/" + folders[0]).empty())
                return true;
            usleep(10000);
        }
        return false;
    }

    // Ends the input, or sends sig, then waits for the end: the status.
    int end(int sig = 0)
    {
        if (sig != 0)
            kill(pid_, sig);
        close_input();
        return wait_for();
    }

    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // What it wrote, once it has ended; from the pipe, all it writes.
    std::string output()
    {
        if (out_ < 0)
            return slurp(out_path_);
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        close(out_);
        out_ = -1;
        return got;
    }

    // Waits until the report has begun in the pipe.
    bool writing() const
    {
        pollfd p{out_, POLLIN, 0};
        return poll(&p, 1, 60000) == 1;
    }

private:
    int wait_for()
    {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        if (in_ >= 0)
            close(in_);
        in_ = -1;
        return status;
    }

    std::string out_path_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// The signals whose default action ends a process: all but SIGKILL.
std::vector<int> ending_signals()
{
    std::vector<int> sigs = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,
        SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS, SIGIO};
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigs.push_back(sig);
    return sigs;
}

// The two programs as they spill from standard input: wordfreq-parallel
// counting a text on two threads, wordfreq-merge summing a report.
struct Spiller {
    const char* name;
    std::string binary;
    std::vector<std::string> args;  // -T DIR follows
    std::string input, report;

    // Its arguments, its temporary folder to be made in dir.
    std::vector<std::string> args_in(const std::string& dir) const
    {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-T", dir});
        return all;
    }

    // Its run through harness::run, fed its input.
    Child child(const std::string& dir) const
    {
        Child r;
        r.binary = binary;
        r.args = args_in(dir);
        r.input = input;
        return r;
    }
};

const std::vector<Spiller>& spillers()
{
    static const std::string text = many_words(200000, 100000), report = reference(text);
    static const std::vector<Spiller> all
        = {{"wordfreq-parallel", parallel_binary(), {"-j", "2", "--block-size=64K", "--memory=64K"}, text, report},
            {"wordfreq-merge", merge_binary(), {"--memory=64K"}, report, report}};
    return all;
}

// A run ended by any signal whose default action ends a process, sent
// while it spills, leaves no file behind and ends by that signal (or, for
// wordfreq-parallel's SIGBUS, which a mapped file raises, with its
// message and status 1).
TEST(Spill, SignalsRemoveTheFiles)
{
    for (const Spiller& p : spillers())
        for (const int sig : ending_signals()) {
            SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
            const Temp_dir tmp;
            Spilling_run run(p.binary, p.args_in(tmp.path), p.input, {});
            ASSERT_TRUE(Spilling_run::spilled(tmp.path));
            const int status = run.end(sig);
            if (sig == SIGBUS && p.name == "wordfreq-parallel"s) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, sig);
            }
            EXPECT_EQ(run.output().size(), 0u);
            EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
        }
}

// Past the file size limit the kernel sends SIGXFSZ: a spill file that
// meets it is removed with the rest, and the run ends by the signal.
TEST(Spill, FileSizeLimitRemovesTheFiles)
{
    for (const Spiller& p : spillers()) {
        SCOPED_TRACE(p.name);
        const Temp_dir tmp;
        Child r = p.child(tmp.path);
        r.file_size = 1024;
        const Result res = run(r);
        EXPECT_EQ(res.signal, SIGXFSZ);
        EXPECT_EQ(res.out.size(), 0u);
        EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
    }
}

// A signal ignored when the run began (SIGHUP under nohup, SIGINT and
// SIGQUIT in the background of a script) stays ignored while it spills:
// the run goes on to the whole report.
TEST(Spill, SignalsIgnoredStayIgnored)
{
    for (const Spiller& p : spillers())
        for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) {
            SCOPED_TRACE(std::string(p.name) + ", " + strsignal(sig));
            const Temp_dir tmp;
            Spilling_run run(p.binary, p.args_in(tmp.path), p.input, {.ignored = {sig}, .mask = 022});
            ASSERT_TRUE(Spilling_run::spilled(tmp.path));
            kill(run.pid(), sig);
            const int status = run.end();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(first_difference(run.output(), p.report), "");
            EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
        }
}

// The folder is the user's alone (0700) and so is each of its files
// (0600), whatever the umask: none, or one that takes the owner's write
// bits off too (under 0277 the files were made 0400 and the folder 0500).
TEST(Spill, FilesArePrivate)
{
    for (const Spiller& p : spillers())
        for (const mode_t mask : {0, 0277}) {
            SCOPED_TRACE(
                std::string(p.name) + ", umask 0" + std::to_string(mask / 64) + std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
            const Temp_dir tmp;
            Spilling_run run(p.binary, p.args_in(tmp.path), p.input, {.ignored = {}, .mask = mask});
            ASSERT_TRUE(Spilling_run::spilled(tmp.path));
            const std::string folder = tmp.path + "/" + entries_of(tmp.path).at(0);
            struct stat st { };
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            // A file just made is 0600 once fchmod(2) follows its open(2),
            // which took the umask off: looked at again a moment later.
            for (const std::string& name : entries_of(folder)) {
                const std::string path = folder + "/" + name;
                bool seen = stat(path.c_str(), &st) == 0;  // unless removed as it is read
                if (seen && (st.st_mode & 07777) != 0600u) {
                    usleep(200000);
                    seen = stat(path.c_str(), &st) == 0;
                }
                if (seen) {
                    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
                }
            }
            EXPECT_EQ(run.end(), 0);
        }
}

// With standard input or standard error closed, no file of the run takes
// its descriptor, not even for a moment: looked at while the report is
// written (the run waits on the full pipe), when every ranked file of the
// spill is open.  Standard error closed, --progress writes nowhere and the
// report is whole (a spill file that took descriptor 2 for as long as it
// took to move it got --progress's lines under load, a run in some ten).
TEST(Spill, TakesNoStandardDescriptor)
{
    for (const Spiller& p : spillers())
        for (const int closed : {STDIN_FILENO, STDERR_FILENO}) {
            SCOPED_TRACE(std::string(p.name) + (closed == STDIN_FILENO ? ", standard input closed" : ", standard error closed"));
            const Temp_dir tmp;
            const Temp_file input(p.input);
            std::vector<std::string> args = p.args_in(tmp.path);
            args.push_back(input.path);
            if (p.name == "wordfreq-parallel"s && closed == STDERR_FILENO)
                args.emplace_back("--progress");
            Spilling_run run(p.binary, args, "",
                {.ignored = {},
                    .mask = 022,
                    .stdin_closed = closed == STDIN_FILENO,
                    .stderr_closed = closed == STDERR_FILENO,
                    .out_pipe = true});
            run.close_input();
            ASSERT_TRUE(run.writing());
            ASSERT_TRUE(Spilling_run::spilled(tmp.path));
            char link[PATH_MAX];
            const std::string fd = "/proc/" + std::to_string(run.pid()) + "/fd/" + std::to_string(closed);
            // Held by a descriptor that reads and writes nothing, if at all.
            const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
            const std::string held(link, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            EXPECT_TRUE(n < 0 || held == "/dev/null") << fd << " is " << held;
            EXPECT_EQ(first_difference(run.output(), p.report), "");
            const int status = run.end();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
        }
}

// A failure of any call that the spill makes on its files (open, write,
// read, pread, close, unlink, mkdir), at the first and at one a third of
// the way through, through the fault shim: its folder named with the
// system's reason (never bytes of a freed name), exit status 1, nothing on
// standard output (or, once the report has begun, its start), no file
// left.  Under the sanitizers too: the shim's
// system calls work beside them.
TEST(Spill, FailuresOfItsFiles)
{
    const struct {
        const char* name;
        std::vector<int> errors;
    } calls[] = {{"open", {EIO, EMFILE}}, {"fileread", {EIO}}, {"filewrite", {EIO, ENOSPC}}, {"close", {EIO}}, {"unlink", {EIO}},
        {"mkdir", {EACCES}}, {"pread", {EIO}}};  // in the order the counts list them
    for (const Spiller& p : spillers()) {
        const Temp_dir tmp;
        Child r = p.child(tmp.path);
        const std::string counts = temp_path("counts");
        r.env
            = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT_UNDER=" + tmp.path, "WORDFREQ_FAULT=none", "WORDFREQ_FAULT_COUNTS=" + counts};
        expect_report(run(r), p.report);
        std::istringstream numbers(slurp(counts));
        unlink(counts.c_str());
        unsigned long skip = 0, made[std::size(calls)] = {};
        for (int i = 0; i != 4; ++i)
            numbers >> skip;
        for (unsigned long& n : made)
            numbers >> n;
        for (std::size_t c = 0; c != std::size(calls); ++c) {
            EXPECT_GT(made[c], 0u) << p.name << " makes no " << calls[c].name << " call on its files";
            // Of the removals, the first are the spilled files' as they are
            // read; those of the end, of every file the folder had, whether
            // or not it is still there, are made whatever they meet.
            for (const unsigned long nth : {1ul, calls[c].name == "unlink"s ? 2ul : made[c] / 3})
                for (const int error : calls[c].errors) {
                    if (nth == 0 || (nth == made[c] / 3 && nth == 1))
                        continue;
                    const std::string fault = calls[c].name + ":"s + std::to_string(nth) + ":" + std::to_string(error);
                    SCOPED_TRACE(std::string(p.name) + ", " + fault);
                    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT_UNDER=" + tmp.path, "WORDFREQ_FAULT=" + fault};
                    const Result res = run(r);
                    // The limit of open files is told as the limit's, not the
                    // folder's fault, whatever it has been raised to.
                    if (error == EMFILE)
                        EXPECT_TRUE(std::regex_match(res.err,
                            std::regex(p.name + ": too many files open at once: the open-file limit is [0-9]+ \\(ulimit -n\\)\n"s)))
                            << res.err;
                    else
                        EXPECT_EQ(res.err, p.name + ": "s + tmp.path + ": " + std::strerror(error) + "\n");
                    EXPECT_EQ(res.status, 1);
                    // The ranked files are read as the report is written: a
                    // failure then leaves the report's start, as a failed
                    // write does.
                    if (calls[c].name == "pread"s)
                        EXPECT_EQ(p.report.compare(0, res.out.size(), res.out), 0) << "not a prefix of the report";
                    else
                        EXPECT_EQ(res.out.size(), 0u) << "output on failure";
                    EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
                }
        }
    }
}

TEST(Spill, RefusesBadOptions)
{
    for (const char* bad : {"--memory=0", "--memory=", "--memory=12X", "--memory=2000000000G"}) {
        SCOPED_TRACE(bad);
        const Result res = parallel({bad});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err.rfind("wordfreq-parallel: invalid memory size", 0), 0u) << res.err;
    }
    const Result res = parallel({"-T", ""});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("wordfreq-parallel: invalid temporary directory", 0), 0u) << res.err;
}

// The budget, --memory, held whatever the threads: n distinct words, ten
// to a line, in an order of their own.
std::string distinct_words(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i != n; ++i)
        text += "d" + std::to_string(i * 7919 % n) + (i % 10 == 9 ? "\n" : " ");
    return text;
}

// What a run's peak resident set may pass its budget by: the memory the
// program takes however little it counts (measured on an empty file)
// and the allowance that wordfreq-parallel(1) states, 8 MiB and 256 KiB
// for each of threads threads.
long allowance_kb(long threads) { return (8 << 10) + threads * 256; }

// A report known by its size and hash: a child's peak resident set counts
// the pages of this process until it runs the program, and a report held
// whole would count in it.
struct Digest {
    std::size_t size, hash;
    explicit Digest(const std::string& report) : size(report.size()), hash(std::hash<std::string>{}(report)) { }
    bool operator==(const Digest&) const = default;
};

// A run whose counts spill shows it by failing to make its folder in a
// directory that does not exist.
const std::string no_dir = "/nonexistent/dir";
const std::string no_dir_failure = "wordfreq-parallel: " + no_dir + ": No such file or directory\n";

// Under a limit of address space, many threads count within it, with a
// small budget or the default: each thread's arena of malloc(3) reserved
// 64 MiB of it, and 15 threads failed under 1 GiB however small the
// budget.
TEST(Budget, ManyThreadsUnderAnAddressSpaceLimit)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    const std::string text = many_words(600000, 30000);
    const Temp_file file(text);
    const std::string want = reference(text);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-j", "15", "--memory=1M"}, {"-j", "15"}, {"-j", "64"}, {"-j", "64", "--memory=64M"}, {"-j", "200"}}) {
        SCOPED_TRACE(args[0] + " " + args[1] + (args.size() > 2 ? " " + args[2] : ""));
        Child r;
        r.binary = parallel_binary();
        r.args = args;
        r.args.push_back(file.path);
        r.address_space = rlim_t{1} << 30;
        expect_report(run(r), want);
    }
}

// With no --memory, the budget is half of what the soft RLIMIT_AS leaves:
// under a soft limit of 256 MiB (the hard one unlimited), 3 M distinct
// words spill, where under one of 8 GiB they do not.
TEST(Budget, DefaultFollowsTheSoftAddressSpaceLimit)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs prlimit(1)";
    const Temp_file file(distinct_words(3000000));
    for (const char* soft : {"268435456", "8589934592"}) {
        SCOPED_TRACE("soft limit "s + soft);
        Child r;
        r.binary = "/usr/bin/prlimit";
        r.args = {"--as="s + soft + ":unlimited", parallel_binary(), "-j", "2", "-T", no_dir, file.path};
        const Result res = run(r);
        if (soft == "268435456"s) {
            expect_failure(res, no_dir_failure);
        } else {
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
        }
    }
}

// With no --memory, the budget is half of the tightest memory limit of
// the process's cgroup and of the groups above it: cgroup v2's
// memory.max, alone or beside v1 (in /sys/fs/cgroup/unified), and
// cgroup v1's memory.limit_in_bytes, whose "no limit" is a number near
// 2^63.  Run in a mount namespace of its own, where /proc/self/cgroup
// and /sys/fs/cgroup are made up (as for the CPU quota above): 64 MiB
// set anywhere spills 1.2 M distinct words, which 8 GiB or none does not.
TEST(Budget, DefaultFollowsTheCgroupsMemoryMax)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || system("/usr/bin/unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root to make a mount namespace";
    const Temp_file file(distinct_words(1200000));
    const struct {
        const char* own;
        const char* parent;
        bool spills;
    } cases[] = {
        {"67108864\n", "", true},
        {"max\n", "67108864\n", true},
        {"67108864\n", "8589934592\n", true},  // the tighter, set below
        {"8589934592\n", "67108864\n", true},  // the tighter, set above
        {"max\n", "max\n", false},
        {"8589934592\n", "", false},
        {"", "", false},
    };
    // The hierarchies: the line of /proc/self/cgroup that names the group
    // /a/b, where its files lie, and the file of the limit.
    const struct {
        const char* line;
        const char* root;
        const char* file;
    } hierarchies[] = {
        {"0::/a/b", "/sys/fs/cgroup", "memory.max"},
        {"0::/a/b", "/sys/fs/cgroup/unified", "memory.max"},
        {"4:memory:/a/b", "/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
        {"5:cpu,memory:/a/b", "/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
    };
    // sh -c SCRIPT BINARY FILE OWN PARENT LINE ROOT LIMIT: the group /a/b's
    // limit and /a's, written where set.
    const std::string script = "mount --make-rprivate / && printf '1:name=systemd:/x\\n%s\\n' \"$4\" >\"$1.cgroup\""
                               " && mount --bind \"$1.cgroup\" /proc/$$/cgroup && rm \"$1.cgroup\""
                               " && mount -t tmpfs none /sys/fs/cgroup && mkdir -p \"$5/a/b\""
                               " && { [ -z \"$2\" ] || printf %s \"$2\" >\"$5/a/b/$6\"; }"
                               " && { [ -z \"$3\" ] || printf %s \"$3\" >\"$5/a/$6\"; }"
                               " && exec \"$0\" -j 2 -T "
        + no_dir + " \"$1\"";
    for (const auto& h : hierarchies)
        for (const auto& c : cases) {
            // v1 has no "max": its no limit is PAGE_COUNTER_MAX pages.
            const auto in = [&](const char* limit) {
                return h.file == "memory.limit_in_bytes"s && limit == "max\n"s ? "9223372036854771712\n"s : limit;
            };
            SCOPED_TRACE(h.line + " "s + h.file + " \"" + in(c.own) + "\" under \"" + in(c.parent) + "\"");
            Child r;
            r.binary = "/usr/bin/unshare";
            r.args = {"-m", "sh", "-c", script, parallel_binary(), file.path, in(c.own), in(c.parent), h.line, h.root, h.file};
            const Result res = run(r);
            if (c.spills) {
                expect_failure(res, no_dir_failure);
            } else {
                EXPECT_EQ(res.err, "");
                EXPECT_EQ(res.status, 0);
            }
        }
}

// The same in real cgroups, in whichever hierarchy holds this machine's
// memory controller: cgroup v2's, where root may enable it below
// /sys/fs/cgroup, or cgroup v1's, /sys/fs/cgroup/memory, below the group
// this process is in (as the programs' one reader of /proc/self/cgroup
// names it), so that the machine's groups keep their processes.  A group
// and one inside it, where the process runs: without a limit it does not
// spill (v1's "no limit" is a number near 2^63); with 64 MiB set on the
// outer one it spills.  The machine's own groups are left as they are,
// and the groups made are removed.  Skipped as a user, where neither
// hierarchy is there, and where root may not make a group (a container's
// read-only /sys/fs/cgroup), which it says.
TEST(Budget, DefaultFollowsRealCgroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make cgroups";
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/memory";
    std::string parent, limit_file;
    if (slurp(v2 + "/cgroup.subtree_control").find("memory") != std::string::npos) {
        parent = v2 + "/wordfreq-test-" + std::to_string(getpid());
        limit_file = "memory.max";
    } else if (const std::string own = wordfreq::cgroup_path("memory"); access((v1 + "/memory.limit_in_bytes").c_str(), F_OK) == 0) {
        ASSERT_NE(own, "") << "/proc/self/cgroup names no group of " << v1;
        parent = v1 + (own == "/" ? "" : own) + "/wordfreq-test-" + std::to_string(getpid());
        limit_file = "memory.limit_in_bytes";
    } else {
        GTEST_SKIP() << "no memory controller: neither cgroup v2's in " << v2 << "/cgroup.subtree_control nor cgroup v1's " << v1;
    }
    if (mkdir(parent.c_str(), 0755) != 0) {
        if (errno == EROFS || errno == EACCES || errno == EPERM)
            GTEST_SKIP() << "cannot make a cgroup " << parent << ": " << std::strerror(errno);
        FAIL() << "cannot make a cgroup " << parent << ": " << std::strerror(errno);
    }
    const std::string child = parent + "/run";
    // The groups removed however the test ends (the process in them has
    // ended by then).
    const std::unique_ptr<const std::string, void (*)(const std::string*)> groups(&parent, [](const std::string* p) {
        static_cast<void>(rmdir((*p + "/run").c_str()));
        EXPECT_EQ(rmdir(p->c_str()), 0) << *p << ": " << std::strerror(errno);
    });
    const Temp_file file(distinct_words(1200000));
    if (limit_file == "memory.max")
        spit(parent + "/cgroup.subtree_control", "+memory");
    ASSERT_EQ(mkdir(child.c_str(), 0755), 0) << child << ": " << std::strerror(errno);
    Child r;
    r.binary = "/bin/sh";
    r.args = {"-c", "echo $$ >\"$1/cgroup.procs\" && exec \"$0\" -j 2 -T " + no_dir + " \"$2\"", parallel_binary(), child, file.path};
    const Result unlimited = run(r);
    EXPECT_EQ(unlimited.err, "") << "in " << child << ", no limit set";
    EXPECT_EQ(unlimited.status, 0);
    spit(parent + "/" + limit_file, "67108864");
    expect_failure(run(r), no_dir_failure);
}

// -j beyond what the budget holds, some 512 KiB a thread in a quarter of
// it, is cut to it: under --memory=1M one thread, which starts none (the
// first start, made to fail here, is never made); under 4M two.
TEST(Budget, ThreadsCutToTheBudget)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    const std::string text = many_words(20000, 5000);
    const Temp_file file(text);
    const std::string failed = "wordfreq-parallel: cannot start a thread: Resource temporarily unavailable\n";
    expect_report(with_fault("thread:1:11", {"-j", "64", "--memory=1M", file.path}), reference(text));
    expect_failure(with_fault("thread:1:11", {"-j", "64", "--memory=4M", file.path}), failed);
    expect_report(with_fault("thread:2:11", {"-j", "64", "--memory=4M", file.path}), reference(text));
    expect_failure(with_fault("thread:2:11", {"-j", "64", "--memory=64M", file.path}), failed);
}

// The peak resident set of a count that spills stays within its budget
// and the allowance, on one thread and on many, from a file and from a
// pipe: 1 M distinct words under --memory=16M.  On 64 threads it took
// 200 MB so, where each thread's table, overflow and buffers were not
// counted in the budget, and the merge of the spilled parts' files took
// a read of each on every thread; on one thread 48 MB, where 16
// partitions' tables of 256 KiB took 2 MiB each (whole huge pages), and
// 52 MB from a pipe, whose table one thread did not limit as it read.
TEST(Budget, PeakWithinTheBudget)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const Temp_file file(distinct_words(1000000)), empty("", "empty");
    const Digest want(merged_reports({file.path}));
    for (const char* jobs : {"1", "4", "64"}) {
        // sh -c SCRIPT BINARY FILE OPTIONS...: the file named, or through a
        // pipe.
        const auto count = [&](const std::string& path, bool piped) {
            Child r;
            r.binary = "/bin/sh";
            r.args = {"-c", piped ? "f=$1; shift; cat \"$f\" | \"$0\" \"$@\"" : "f=$1; shift; exec \"$0\" \"$@\" \"$f\"", parallel_binary(),
                path, "-j", jobs, "--memory=16M"};
            return run(r);
        };
        const long own = count(empty.path, false).peak_kb;
        for (const bool piped : {false, true}) {
            SCOPED_TRACE("-j "s + jobs + (piped ? ", a pipe" : ", a file"));
            const Result res = count(file.path, piped);
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_TRUE(Digest(res.out) == want) << "not the report";
            // No more threads than a budget of 16M holds: 8.
            EXPECT_LE(res.peak_kb, own + (16 << 10) + allowance_kb(std::min(std::stol(jobs), 8L)))
                << "peak resident set, KiB; " << own << " KiB on an empty file";
        }
    }
}

// The same of a vocabulary whose end makes and frees blocks of some
// hundreds of KiB on every thread: 5 M distinct words under
// --memory=16M on 4 threads took 38 MB where malloc(3) kept such blocks
// in its arenas once freed (see bound_malloc()).
TEST(Budget, PeakWithinTheBudgetOfALargeVocabulary)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own memory would be measured";
    const Temp_file file(distinct_words(5000000)), empty("", "empty");
    const Digest want(merged_reports({file.path}));
    const long own = parallel({"-j", "4", "--memory=16M", empty.path}).peak_kb;
    const Result res = parallel({"-j", "4", "--memory=16M", file.path});
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(Digest(res.out) == want) << "not the report";
    EXPECT_LE(res.peak_kb, own + (16 << 10) + allowance_kb(4)) << "peak resident set, KiB; " << own << " KiB on an empty file";
}

// The decoders of compressed files read at once take an eighth of the
// budget, and one alone whatever it takes: four zstd files of a window of
// 8 MiB under --memory=16M are read one at a time, where all four at once
// took their windows beside the budget.
TEST(Budget, DecodersWithinTheBudget)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own memory would be measured";
    if (std::system("command -v zstd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zstd is not installed";
    const Temp_dir dir;
    std::vector<std::string> args = {"-z", "--memory=16M"}, plain;
    for (int f = 0; f != 4; ++f) {
        const std::string path = dir.path + "/" + std::to_string(f);
        std::mt19937 random(static_cast<unsigned>(f));
        std::string text;
        while (text.size() < (std::size_t{10} << 20))
            text += std::to_string(random() % 1000000) + (random() % 10 == 0 ? "\n" : " ");
        spit(path, text);
        ASSERT_EQ(std::system(("zstd -q -1 --long=23 -o '" + path + ".zst' '" + path + "'").c_str()), 0);
        args.push_back(path + ".zst");
        plain.push_back(path);
    }
    if (parallel({"-z", args[2]}).status != 0)
        GTEST_SKIP() << "this build has no zstd decompression";
    const Digest want(merged_reports(plain));
    const Temp_file empty("", "empty");
    const long own = parallel({"--memory=16M", empty.path}).peak_kb;
    const Result res = parallel(args);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(Digest(res.out) == want) << "not the report";
    EXPECT_LE(res.peak_kb, own + (16 << 10) + (8 << 10) + allowance_kb(8)) << "peak resident set, KiB; " << own << " KiB on an empty file";
}
}  // namespace
