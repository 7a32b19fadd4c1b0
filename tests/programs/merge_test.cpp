// Black-box tests of wordfreq-merge: reports in, one summed report out,
// and every malformed line, unusable file and failed write refused with a
// message, exit status 1 and nothing on standard output.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

// A report file for the duration of one test.
struct Report_file {
    std::string path;
    explicit Report_file(const std::string& content, const char* tag = "report") : path(temp_path(tag)) { spit(path, content); }
    ~Report_file() { unlink(path.c_str()); }
    Report_file(const Report_file&) = delete;
    Report_file& operator=(const Report_file&) = delete;
};

Result merge(const std::string& input, std::vector<std::string> args = {})
{
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.args = std::move(args);
    return run(r);
}

void expect_failure(const Result& res, const std::string& err)
{
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, 1);
}

TEST(Merge, SumsReports)
{
    const struct {
        const char* name;
        std::string input, report;
    } cases[] = {
        {"nothing", "", ""},
        {"one report is itself", "b\t2\na\t1\n", "b\t2\na\t1\n"},
        {"counts of a word add up", "a\t1\nb\t2\na\t5\n", "a\t6\nb\t2\n"},
        {"equal sums in byte order", "b\t2\nB\t1\nB\t1\na\xff\t2\n", "B\t2\na\xff\t2\nb\t2\n"},
        {"any word byte", "\0a\t3\n\x01\x7f\xc3\xa9\t1\n\0a\t1\n"s, "\0a\t4\n\x01\x7f\xc3\xa9\t1\n"s},
        {"the largest sum", "x\t9223372036854775806\nx\t1\n", "x\t9223372036854775807\n"},
        {"sums past 2^32 of smaller counts", "x\t4294967295\ny\t3000000000\nx\t1\ny\t3000000000\n", "y\t6000000000\nx\t4294967296\n"},
        {"long words", std::string(70000, 'w') + "\t1\n" + std::string(70000, 'w') + "\t2\n", std::string(70000, 'w') + "\t3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(merge(c.input), c.report);
    }
    if (wide_pipes_allowed()) {
        EXPECT_EQ(merge("a\t1\n").in_pipe_size, 1 << 20) << "the input pipe is not widened";
    }
}

// The merged reports of the parts of an input are the report of the whole.
TEST(Merge, PartsMakeTheWhole)
{
    std::string whole;
    for (int i = 0; i != 30000; ++i)
        whole.append("w")
            .append(std::to_string(i * 7919 % 5003))
            .append(i % 11 == 0 ? "\xff\n" : " ")
            .append(i % 97 == 0 ? std::string(300, 'L') + " " : "");
    const std::size_t a = whole.find('\n', whole.size() / 3), b = whole.find('\n', 2 * whole.size() / 3);
    const Report_file first(reference(whole.substr(0, a)), "first"), second(reference(whole.substr(a, b - a)), "second");
    expect_report(merge(reference(whole.substr(b)), {first.path, "-", second.path}), reference(whole));
}

// The ranking at full width: counts that differ only above 32 bits or
// in any one byte, up to the largest, each shared by many words, and the
// words of a count sharing their first 8 bytes, or differing first in
// byte 7, 2 or 0, in runs long enough to be sorted by radix rather than
// by comparison alone; pairs of words that only their third byte tells
// apart, given in the wrong order; and a word alone in a count one more
// than many others', read last.
TEST(Merge, RanksLargeCountsAndTies)
{
    const std::int64_t counts[] = {
        1,
        255,
        256,
        (std::int64_t{1} << 32) - 1,
        std::int64_t{1} << 32,
        (std::int64_t{1} << 32) + 1,
        std::int64_t{1} << 40,
        (std::int64_t{1} << 40) + (std::int64_t{1} << 32),
        0x0102030405060708,
        INT64_MAX - 1,
        INT64_MAX,
    };
    std::map<std::string, std::int64_t> sums;
    std::string input;
    const auto add = [&](const std::string& word, std::int64_t count) {
        if (sums.emplace(word, count).second)
            input = word + "\t" + std::to_string(count) + "\n" + input;
    };
    add("\xff\xfflone", 2);
    add("\xff\xfflonely", (std::int64_t{1} << 40) + 1);
    for (std::size_t c = 0; c != std::size(counts); ++c) {
        const std::string mark = "#" + std::to_string(c);
        for (int i = 0; i != 60; ++i) {
            const char b = static_cast<char>(255 - 4 * i);
            for (const std::string& w : {"sharedpf"s + b + mark, "sharedp"s + b + mark, b + mark, "x"s + b + "1" + mark,
                     "x"s + b + "2" + mark, "sharedpf"s + mark.substr(0, i % 3)})
                add(w, counts[c]);
        }
    }
    expect_report(merge(input), ranked_report(sums));
}

// A report larger than a read: its lines that straddle two reads count as
// any other, short words and words too long for an entry alike.
TEST(Merge, LinesAcrossReads)
{
    std::string report, doubled;
    for (int i = 60000; i != 0; --i) {
        const std::string word = (i % 2 ? "w" : "a-word-longer-than-an-entry-") + std::to_string(i);
        report.append(word).append("\t").append(std::to_string(i)).append("\n");
        doubled.append(word).append("\t").append(std::to_string(2 * i)).append("\n");
    }
    const Report_file file(report);
    expect_report(merge("", {file.path, file.path}), doubled);

    // A line longer than two reads: its middle read holds no line feed.
    const std::string word(600'000, 'w');  // NOLINT(bugprone-string-constructor): a 600 kB word on purpose
    const Report_file longest(word + "\t1\n" + word + "\t2\n", "longest");
    expect_report(merge("", {longest.path}), word + "\t3\n");
}

// n report lines of distinct words, each counted once, and one of "a".
std::string many_lines(int n)
{
    std::string lines = "a\t1\n";
    for (int i = 1; i < n; ++i)
        lines += "w" + std::to_string(i) + "\t1\n";
    return lines;
}

TEST(Merge, RefusesMalformedLines)
{
    const struct {
        std::string input, err;
    } cases[] = {
        {"\n", "-:1: empty line"},
        {"a\t1\n\nb\t2\n", "-:2: empty line"},
        {"a 1\n", "-:1: no tab after the word"},
        {"\t1\n", "-:1: empty word"},
        {"a b\t1\n", "-:1: the word holds a separator byte"},
        {" a\t1\n", "-:1: the word holds a separator byte"},
        {"a\r\t1\n", "-:1: the word holds a separator byte"},
        {"a\t\n", "-:1: no count after the tab"},
        {"a\t0\n", "-:1: the count is zero"},
        {"a\t007\n", "-:1: the count has a leading zero"},
        {"a\t+1\n", "-:1: the count is not a decimal number"},
        {"a\t-1\n", "-:1: the count is not a decimal number"},
        {"a\t1 \n", "-:1: the count is not a decimal number"},
        {"a\t1\r\n", "-:1: the count is not a decimal number"},
        {"a\t1\t1\n", "-:1: the count is not a decimal number"},
        {"a\t9223372036854775808\n", "-:1: the count is larger than 9223372036854775807"},
        {"a\t10000000000000000000\n", "-:1: the count is larger than 9223372036854775807"},  // in the product, not the sum
        {"a\t1\nb\t1", "-:2: the last line has no line feed"},
        {"a\t9223372036854775807\nb\t1\na\t1\n", "-:3: the sum of the word's counts is larger than 9223372036854775807"},
        // The first fault is the one named, though sums are made a few lines at a time.
        {"a\t9223372036854775807\na\t1\nb\n", "-:2: the sum of the word's counts is larger than 9223372036854775807"},
        {many_lines(40) + "a\t9223372036854775807\nx\t0\n", "-:41: the sum of the word's counts is larger than 9223372036854775807"},
        // ... also when more lines wait in the batch after it, in a full batch and in the last.
        {"a\t9223372036854775807\n" + many_lines(20), "-:2: the sum of the word's counts is larger than 9223372036854775807"},
        {"a\t9223372036854775807\n" + many_lines(5), "-:2: the sum of the word's counts is larger than 9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        expect_failure(merge(c.input), "wordfreq-merge: " + c.err + "\n");
    }
}

// A fault in a later file, or a file that cannot be read, leaves nothing
// written, however good the files before it were.
TEST(Merge, RefusesUnusableFiles)
{
    const Report_file good("a\t1\n", "good"), bad("a\t1\nb\tx\n", "bad");
    const std::string missing = temp_path("missing");
    expect_failure(merge("", {good.path, bad.path}), "wordfreq-merge: " + bad.path + ":2: the count is not a decimal number\n");
    expect_failure(merge("", {good.path, missing}), "wordfreq-merge: " + missing + ": No such file or directory\n");
    expect_failure(merge("", {good.path, "/"}), "wordfreq-merge: /: Is a directory\n");
    Child closed;
    closed.binary = merge_binary();
    closed.in = In::closed;
    expect_failure(run(closed), "wordfreq-merge: -: Bad file descriptor\n");
    // A file opened while standard input is closed does not stand in for it.
    for (const auto& args : {std::vector<std::string>{good.path, "-"}, {"--ranked", good.path, "-"}}) {
        SCOPED_TRACE(args[0]);
        closed.args = args;
        expect_failure(run(closed), "wordfreq-merge: -: Bad file descriptor\n");
    }
}

TEST(Merge, Options)
{
    const Result help = merge("", {"--help"});
    EXPECT_EQ(help.out.rfind("Usage: wordfreq-merge [OPTION]... [FILE]...\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(merge("", {"--he", "no-such-file"}).out, help.out);  // shortened, and before any file is read

    const Result version = merge("", {"--version"});
    EXPECT_EQ(version.out.rfind("wordfreq-merge (wordfreq) ", 0), 0u);
    EXPECT_EQ(version.status, 0);

    const std::string usage = "Usage: wordfreq-merge [OPTION]... [FILE]...\nTry 'wordfreq-merge --help' for more information.\n";
    expect_failure(merge("a\t1\n", {"--bogus"}), "wordfreq-merge: unrecognized option: --bogus\n" + usage);
    expect_failure(merge("a\t1\n", {"-x"}), "wordfreq-merge: invalid option: -x\n" + usage);
    expect_failure(merge("a\t1\n", {"-zx"}), "wordfreq-merge: invalid option: -x\n" + usage);
    expect_failure(merge("a\t1\n", {"--ranked=1"}), "wordfreq-merge: option doesn't allow an argument: --ranked\n" + usage);
    expect_failure(merge("a\t1\n", {"--he=1"}), "wordfreq-merge: option doesn't allow an argument: --help\n" + usage);
    expect_failure(merge("a\t1\n", {"-zT"}), "wordfreq-merge: option requires an argument: -T\n" + usage);
    // Short options bundled, the last taking the rest as its value, or the next argument.
    const Temp_dir tmp;
    for (const auto& args : std::vector<std::vector<std::string>>{{"-zT" + tmp.path}, {"-zT", tmp.path}, {"-z", "-T", tmp.path}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> with = args;
        with.emplace_back("--memory=1K");
        expect_report(merge("a\t1\nb\t2\n", with), "b\t2\na\t1\n");
    }
    // The largest budget, and one past it.
    expect_report(merge("a\t1\n", {"--memory=1073741824G"}), "a\t1\n");
    expect_failure(
        merge("a\t1\n", {"--memory=1073741825G"}), "wordfreq-merge: invalid memory size (from 1 to 1073741824G): 1073741825G\n" + usage);
    // A second list of names is refused, not taken instead of the first.
    expect_failure(merge("", {"--files0-from=/dev/null", "--files0-from=/dev/null"}),
        "wordfreq-merge: option may be given only once: --files0-from\n" + usage);
    Child mute;  // nowhere to say it: the run fails all the same
    mute.binary = merge_binary();
    mute.input = "a\t1\n";
    mute.args = {"--bogus"};
    mute.err_closed = true;
    expect_failure(run(mute), "");

    // After --, every argument is a file, and - is standard input.
    const Report_file dashed("b\t1\n", "--help");
    expect_report(merge("a\t2\n", {"--", dashed.path, "-"}), "a\t2\nb\t1\n");
    expect_failure(merge("", {"--", "--help"}), "wordfreq-merge: --help: No such file or directory\n");
    // Standard input named twice is read once, then found at its end.
    expect_report(merge("a\t2\n", {"-", dashed.path, "-"}), "a\t2\nb\t1\n");
    // After --, a file named --ranked, in the folder it runs in, is summed
    // as a file: the merge does not stream.
    const Temp_dir dir;
    spit(dir.path + "/--ranked", "b\t1\n");
    Child named;
    named.binary = merge_binary();
    named.dir = dir.path;
    named.args = {"--", "--ranked", "-"};
    named.input = "a\t2\n";
    expect_report(run(named), "a\t2\nb\t1\n");
}

// --split: the report's lines in partitions by a hash of the word alone,
// each partition a ranked report in a file of its own.  The partitions of
// these words are those that every host, of either byte order, gives them.
TEST(Merge, SplitsIntoPartitions)
{
    const std::string input = "the\t3\na\t1\nb\t2\ncaf\xc3\xa9\t2\n\xff\0x\t4\n"s + std::string(40, 'a') + "\t1\nthe\t2\na\t1\n";
    const std::map<std::string, std::string> partitions = {
        {"0", "b\t2\ncaf\xc3\xa9\t2\n"},
        {"1", "\xff\0x\t4\n"s},
        {"5", "the\t5\na\t2\n" + std::string(40, 'a') + "\t1\n"},
    };
    const Temp_dir dir;
    expect_report(merge(input, {"--split=7", "--prefix", dir.path + "/p"}), "");
    for (int i = 0; i != 7; ++i) {
        const auto expected = partitions.find(std::to_string(i));
        EXPECT_EQ(slurp(dir.path + "/p" + std::to_string(i)), expected == partitions.end() ? "" : expected->second) << i;
    }
    const Temp_dir here;  // one partition, named by the default prefix, is the report
    Child whole;
    whole.binary = merge_binary();
    whole.dir = here.path;
    whole.input = input;
    whole.args = {"--split=1"};
    expect_report(run(whole), "");
    EXPECT_EQ(slurp(here.path + "/partition-0"), merge(input).out);

    // The cut and the folding apply to the report that is split.
    const std::string report = merge(input).out;
    const struct {
        std::vector<std::string> args;
        std::string report;
    } options[] = {
        {{"--top=3"}, merge(input, {"--top=3"}).out},
        {{"--min-count=2"}, merge(input, {"--min-count=2"}).out},
        {{"--fold"}, merge("A\t1\n" + input, {"--fold"}).out},
        {{"--format=tsv"}, report},
    };
    for (const auto& o : options) {
        SCOPED_TRACE(o.args[0]);
        std::vector<std::string> args = {"--split=3", "--prefix=" + dir.path + "/cut"};
        args.insert(args.end(), o.args.begin(), o.args.end());
        expect_report(merge(o.args[0] == "--fold" ? "A\t1\n" + input : input, args), "");
        EXPECT_EQ(merge("", {"--ranked", dir.path + "/cut0", dir.path + "/cut1", dir.path + "/cut2"}).out, o.report);
    }

    const std::string usage = "Usage: wordfreq-merge [OPTION]... [FILE]...\nTry 'wordfreq-merge --help' for more information.\n";
    for (const char* n : {"0", "65537", "x"})
        expect_failure(
            merge(input, {"--split="s + n}), "wordfreq-merge: invalid number of partitions (from 1 to 65536): "s + n + "\n" + usage);
    expect_failure(merge(input, {"--split=2", "--ranked"}), "wordfreq-merge: option does not go with --ranked: --split\n" + usage);
    // The files are reports for wordfreq-merge: tsv only.
    expect_failure(merge(input, {"--split=2", "--format=csv", "--prefix=" + dir.path + "/csv"}),
        "wordfreq-merge: option does not go with --split: --format=csv\n" + usage);
    expect_failure(merge(input, {"--prefix=p"}), "wordfreq-merge: option goes only with --split: --prefix\n" + usage);
    expect_failure(merge(input, {"--split=2", "--prefix", dir.path + "/none/p"}),
        "wordfreq-merge: " + dir.path + "/none: No such file or directory\n");
}

// --split=N for any N, whatever the limit of open files: in one pass with
// every file open where the descriptors allow it, else one file at a
// time; all or nothing, so that a failure leaves no file of the
// partitions, and those of an earlier run as they were.
TEST(Merge, SplitsPastTheOpenFiles)
{
    std::string input;
    for (int i = 0; i != 20000; ++i)
        input += "w" + std::to_string(i) + "\t" + std::to_string(i % 13 + 1) + "\n";
    const std::string report = merge(input).out;
    const auto split = [&](const std::string& limit, std::size_t n, const std::string& prefix) {
        Child r;
        r.binary = "/bin/sh";
        r.input = input;
        r.args = {"-c", limit + " && exec \"$0\" \"$@\"", merge_binary(), "--split=" + std::to_string(n), "--prefix=" + prefix};
        return run(r);
    };
    for (const auto& [limit, n] : std::vector<std::pair<std::string, std::size_t>>{
             {"ulimit -n 24", 7}, {"ulimit -n 24", 300}, {"ulimit -S -n 40", 200}, {"ulimit -S -n 1024", 2000}}) {
        SCOPED_TRACE(limit + ", --split=" + std::to_string(n));
        const Temp_dir dir;
        expect_report(split(limit, n, dir.path + "/p"), "");
        const std::vector<std::string> parts = split_report(report, n);
        std::string names;
        for (std::size_t p = 0; p != n; ++p) {
            names += dir.path + "/p" + std::to_string(p) + '\0';
            EXPECT_EQ(slurp(dir.path + "/p" + std::to_string(p)), parts[p]) << p;
        }
        EXPECT_EQ(merge(names, {"--ranked", "--files0-from=-"}).out, report);
        struct stat st { };
        ASSERT_EQ(stat((dir.path + "/p0").c_str(), &st), 0);
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "made as by the umask, not as a temporary file";
        EXPECT_EQ(std::system(("test \"$(ls '" + dir.path + "' | wc -l)\" = " + std::to_string(n)).c_str()), 0) << "files left beside";
    }

    // A partition that cannot be written, or a name taken by a folder:
    // nothing is left but what was there.
    const Temp_dir dir;
    spit(dir.path + "/p0", "old\t1\n");
    ASSERT_EQ(mkdir((dir.path + "/p5").c_str(), 0700), 0);
    expect_failure(split("true", 7, dir.path + "/p"), "wordfreq-merge: " + dir.path + "/p5: Is a directory\n");
    Child full;
    full.binary = merge_binary();
    full.input = input;
    full.file_size = 20000;
    full.ignore_sigxfsz = true;
    full.args = {"--split=2", "--prefix=" + dir.path + "/p"};
    const Result big = run(full);
    EXPECT_EQ(big.err.rfind("wordfreq-merge: " + dir.path + "/p", 0), 0u) << big.err;
    EXPECT_NE(big.err.find(": File too large\n"), std::string::npos) << big.err;
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(slurp(dir.path + "/p0"), "old\t1\n");
    EXPECT_EQ(std::system(("test \"$(ls '" + dir.path + "')\" = \"$(printf 'p0\\np5')\"").c_str()), 0) << "files left";

    // A symbolic link of a partition's name is replaced, not written through.
    const Temp_dir linked;
    spit(linked.path + "/target", "old\t1\n");
    ASSERT_EQ(symlink((linked.path + "/target").c_str(), (linked.path + "/p1").c_str()), 0);
    expect_report(split("true", 2, linked.path + "/p"), "");
    EXPECT_EQ(slurp(linked.path + "/target"), "old\t1\n");
    EXPECT_EQ(slurp(linked.path + "/p1"), split_report(report, 2)[1]);
}

// --split ended by a signal as it writes its files: none of them is
// left, nor its folder, and the run ends by that signal; the same as it
// splits spilled sums, with the spill's folder beside its own.
TEST(Merge, SplitEndedBySignals)
{
    std::string input;
    for (int i = 0; i != 200000; ++i)
        input += "w" + std::to_string(i) + "\t1\n";
    const Report_file report(input);
    // The folder in dir that holds a file, if any.
    const auto busy_folder = [](const std::string& dir) {
        for (const std::string& name : entries_of(dir))
            if (name.rfind("wordfreq.", 0) == 0 && !entries_of(dir + "/" + name).empty())
                return true;
        return false;
    };
    for (const bool spilled : {false, true}) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            SCOPED_TRACE(std::to_string(sig) + (spilled ? ", spilled" : ""));
            const Temp_dir dir, tmp;
            spit(dir.path + "/p0", "old\t1\n");
            // Caught as it writes: once its folder holds a file.  A run
            // done before that is run again.
            bool caught = false;
            for (int tries = 0; tries != 20 && !caught; ++tries) {
                const std::string binary = merge_binary(), prefix = "--prefix=" + dir.path + "/p";
                const std::string memory = spilled ? "--memory=1M" : "--memory=1G";
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    signal(SIGPIPE, SIG_DFL);  // which the harness ignores, and a run keeps ignored
                    execl(binary.c_str(), binary.c_str(), memory.c_str(), "-T", tmp.path.c_str(), "--split=20000", prefix.c_str(),
                        report.path.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
                for (bool done = false; !done && !caught;) {
                    done = waitpid(pid, nullptr, WNOHANG) == pid;
                    caught = busy_folder(dir.path) && (!spilled || busy_folder(tmp.path));
                }
                if (!caught) {  // the files it wrote, gone for the next try
                    EXPECT_EQ(std::system(("rm -f '" + dir.path + "'/p*").c_str()), 0);
                    spit(dir.path + "/p0", "old\t1\n");
                    continue;
                }
                kill(pid, sig);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, sig);
            }
            EXPECT_TRUE(caught);
            EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{"p0"});
            EXPECT_EQ(slurp(dir.path + "/p0"), "old\t1\n");
            EXPECT_EQ(entries_of(tmp.path), std::vector<std::string>{});
        }
    }
}

// What a folder holds: by name, each file's bytes and inode.
std::map<std::string, std::pair<std::string, ino_t>> held_in(const std::string& dir)
{
    std::map<std::string, std::pair<std::string, ino_t>> held;
    for (const std::string& name : entries_of(dir)) {
        struct stat st { };
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
        held[name] = {slurp(dir + "/" + name), st.st_ino};
    }
    return held;
}

// A run of --split=n of input, its files named PREFIX in dir, with env.
Result split_into(const std::string& input, std::size_t n, const std::string& prefix, std::vector<std::string> env = {})
{
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.env = std::move(env);
    r.args = {"--split=" + std::to_string(n), "--prefix=" + prefix};
    return run(r);
}

// A report of n words of the given stem, for the splits of the tests.
std::string words_report(const std::string& stem, int n)
{
    std::map<std::string, std::int64_t> counts;
    for (int i = 0; i != n; ++i)
        counts[stem + std::to_string(i)] = i % 7 + 1;
    return ranked_report(counts);
}

// --split all or nothing as it renames its files into place: a rename
// that fails puts back every file the new ones replaced (the very files:
// their inodes), and removes the new ones from the names that held none;
// a file that cannot be linked to is moved aside instead, and put back
// the same way; one that cannot be put back is kept, and told.  The
// renames are failed through the shim.
TEST(Merge, SplitIsAllOrNothing)
{
    const std::string old_report = words_report("old", 2000), report = words_report("w", 2000);
    const std::vector<std::string> parts = split_report(report, 8);
    const std::string fault = "LD_PRELOAD=" WORDFREQ_FAULTS;
    for (const bool all_there : {true, false}) {
        SCOPED_TRACE(all_there ? "an older split of 8" : "some of the names");
        const Temp_dir dir;
        expect_report(split_into(old_report, 8, dir.path + "/p"), "");
        for (const char* gone : {"/p3", "/p4", "/p5", "/p7"}) {
            if (!all_there) {
                ASSERT_EQ(unlink((dir.path + gone).c_str()), 0);
            }
        }
        const auto before = held_in(dir.path);
        // The fifth rename is p4's.
        expect_failure(split_into(report, 8, dir.path + "/p", {fault, "WORDFREQ_FAULT_UNDER=" + dir.path, "WORDFREQ_FAULT=rename:5:5"}),
            "wordfreq-merge: " + dir.path + "/p4: Input/output error\n");
        EXPECT_EQ(held_in(dir.path), before);
        // No file linked to, each moved aside, and then replaced.
        expect_report(split_into(report, 8, dir.path + "/p",
                          {fault, "WORDFREQ_FAULT_UNDER=" + dir.path, "WORDFREQ_FAULT=link:1:1", "WORDFREQ_FAULT_REPEAT=1"}),
            "");
        EXPECT_EQ(entries_of(dir.path).size(), 8u);
        for (std::size_t p = 0; p != 8; ++p)
            EXPECT_EQ(slurp(dir.path + "/p" + std::to_string(p)), parts[p]) << p;
    }

    // Every rename from p4's on fails, the undoing's too: p0 to p3 stay
    // new, and the files they held are kept as files 8 to 11 of the
    // folder, which is kept and told (with file 12, p4's, which p4 still
    // holds).
    const Temp_dir dir;
    expect_report(split_into(old_report, 8, dir.path + "/p"), "");
    const auto before = held_in(dir.path);
    const Result res = split_into(
        report, 8, dir.path + "/p", {fault, "WORDFREQ_FAULT_UNDER=" + dir.path, "WORDFREQ_FAULT=rename:5:5", "WORDFREQ_FAULT_REPEAT=1"});
    EXPECT_EQ(res.status, 1);
    std::string folder;
    for (const std::string& name : entries_of(dir.path))
        if (name.rfind("wordfreq.", 0) == 0)
            folder = dir.path + "/" + name;
    ASSERT_NE(folder, "") << "no folder kept";
    EXPECT_EQ(res.err,
        "wordfreq-merge: " + folder + ": the files that the partitions replaced could not all be put back: each is kept here, the one that "
            + dir.path + "/p<k> held as file 8+<k>\n" + "wordfreq-merge: " + dir.path + "/p4: Input/output error\n");
    const auto kept = held_in(folder), after = held_in(dir.path);
    EXPECT_EQ(kept.size(), 5u);
    for (std::size_t p = 0; p != 8; ++p) {
        const std::string name = "p" + std::to_string(p);
        if (p < 4) {
            EXPECT_EQ(after.at(name).first, parts[p]) << name;
        } else {
            EXPECT_EQ(after.at(name), before.at(name)) << name;
        }
        if (p <= 4) {
            EXPECT_EQ(kept.at(std::to_string(8 + p)), before.at(name)) << name;
        }
    }
}

// The same for real, as root: a file made immutable (chattr +i), where
// its file system has the flag, and another user's in a sticky folder,
// the run made as a third user's.
TEST(Merge, SplitIsAllOrNothingForReal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chattr +i and other users' files need root";
    const std::string old_report = words_report("old", 2000), report = words_report("w", 2000);
    {
        const Temp_dir dir;
        expect_report(split_into(old_report, 8, dir.path + "/p"), "");
        const std::string p5 = dir.path + "/p5";
        if (std::system(("chattr +i '" + p5 + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "chattr +i does not work in " << dir.path;
        struct Mutable {  // again, however the test ends, so that its folder can go
            const std::string& path;
            ~Mutable() { EXPECT_EQ(std::system(("chattr -i '" + path + "'").c_str()), 0); }
        } again{p5};
        for (const bool all_there : {true, false}) {
            SCOPED_TRACE(all_there ? "an older split of 8" : "p5 alone");
            for (const int p : {0, 1, 2, 3, 4, 6, 7}) {
                if (!all_there) {
                    ASSERT_EQ(unlink((dir.path + "/p" + std::to_string(p)).c_str()), 0);
                }
            }
            const auto before = held_in(dir.path);
            expect_failure(split_into(report, 8, dir.path + "/p"), "wordfreq-merge: " + p5 + ": Operation not permitted\n");
            EXPECT_EQ(held_in(dir.path), before);
        }
    }

    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv to run as another user";
    const Temp_dir top;
    const std::string sticky = top.path + "/sticky";
    ASSERT_EQ(chmod(top.path.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    for (int p = 0; p != 6; ++p) {
        const std::string name = sticky + "/p" + std::to_string(p);
        spit(name, "old" + std::to_string(p) + "\t1\n");
        ASSERT_EQ(chown(name.c_str(), p == 5 ? 1 : 65534, p == 5 ? 1 : 65534), 0);
    }
    const auto before = held_in(sticky);
    Child r;
    r.binary = "/usr/bin/setpriv";
    r.input = report;
    r.args = {"--reuid=65534", "--regid=65534", "--clear-groups", merge_binary(), "--split=8", "--prefix=" + sticky + "/p"};
    const Result res = run(r);
    if (res.err.find("Permission denied") != std::string::npos && res.err.find(sticky) == std::string::npos)
        GTEST_SKIP() << "the other user cannot run " << merge_binary() << ": " << res.err;
    expect_failure(res, "wordfreq-merge: " + sticky + "/p5: Operation not permitted\n");
    EXPECT_EQ(held_in(sticky), before);
}

// --split ended by a signal as it renames its files into place, over an
// older split or over no files: the names hold what they held (the very
// files), no file or folder is left, and the run ends by that signal;
// the same where no file can be linked to, each moved aside instead.
// SIGKILL leaves the folder, which holds each file replaced as file N+k,
// for the man page's lines to put back.
TEST(Merge, SplitRenamesEndedBySignals)
{
    constexpr std::size_t n = 20000;
    const std::string input = words_report("w", 100000), old_input = words_report("old", 100000);
    const std::string fault = "LD_PRELOAD=" WORDFREQ_FAULTS;
    const Report_file file(input);
    const struct {
        int sig;
        bool older;
        std::vector<std::string> env;
    } cases[] = {
        {SIGTERM, true, {}},
        {SIGINT, true, {}},
        {SIGHUP, true, {}},
        {SIGUSR1, true, {}},
        {SIGTERM, false, {}},
        {SIGTERM, true, {fault, "WORDFREQ_FAULT=link:1:1", "WORDFREQ_FAULT_REPEAT=1"}},
        {SIGKILL, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.older ? ", over an older split" : ", over nothing") + (c.env.empty() ? "" : ", no links"));
        const Temp_dir dir;
        const std::string prefix = dir.path + "/p", first = prefix + "0", last = prefix + std::to_string(n - 1);
        if (c.older)
            expect_report(split_into(old_input, n, prefix), "");
        const auto before = held_in(dir.path);
        struct stat st { };
        const ino_t was = lstat(first.c_str(), &st) == 0 ? st.st_ino : 0;
        // Caught once p0 is replaced, before the last name is: a run done
        // before that is run again.
        bool caught = false;
        for (int tries = 0; tries != 20 && !caught; ++tries) {
            const std::string binary = merge_binary(), split = "--split=" + std::to_string(n), named = "--prefix=" + prefix;
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                signal(SIGPIPE, SIG_DFL);
                for (const std::string& e : c.env)
                    putenv(const_cast<char*>(e.c_str()));
                execl(binary.c_str(), binary.c_str(), split.c_str(), named.c_str(), file.path.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            bool done = false;
            while (!done && !(lstat(first.c_str(), &st) == 0 && st.st_ino != was))
                done = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!done)
                kill(pid, c.sig);
            int status = 0;
            if (!done) {
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
            }
            const bool last_replaced = lstat(last.c_str(), &st) == 0
                && (before.count("p" + std::to_string(n - 1)) == 0 || st.st_ino != before.at("p" + std::to_string(n - 1)).second);
            caught = !done && !(c.sig != SIGKILL && last_replaced);
            if (!caught) {  // the run was done: the names set back for the next try
                EXPECT_EQ(std::system(("rm -rf '" + dir.path + "'/*").c_str()), 0);
                if (c.older)
                    expect_report(split_into(old_input, n, prefix), "");
                continue;
            }
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.sig);
        }
        ASSERT_TRUE(caught);
        if (c.sig == SIGKILL) {
            std::string folder;
            for (const std::string& name : entries_of(dir.path))
                if (name.rfind("wordfreq.", 0) == 0)
                    folder = dir.path + "/" + name;
            ASSERT_NE(folder, "");
            Child put_back;
            put_back.binary = "/bin/sh";
            put_back.args = {"-c",
                "for f in \"$1\"/*; do k=${f##*/}; if [ \"$k\" -ge \"$2\" ]; then mv -f \"$f\" \"$3$((k - $2))\"; fi; done; rm -r \"$1\"",
                "sh", folder, std::to_string(n), prefix};
            EXPECT_EQ(run(put_back).status, 0);
        }
        const auto after = held_in(dir.path);
        EXPECT_EQ(after.size(), before.size());
        EXPECT_TRUE(after == before) << "the names do not hold what they held";
    }
}

// Report lines around the size of the writer's 64 KiB block, after a
// short line and before one: a line goes into the block when the block
// has room for its word and the longest tail, else after a flush, and a
// line too long for an empty block is written on its own.  The counts
// have 19 digits, so that the lines end 21 bytes past their words.
TEST(Merge, LinesAroundTheWriteBlock)
{
    std::string input = "a\t9223372036854775807\n", report = input;
    char first = 'b';
    for (const std::size_t word_size : {65511, 65512, 65513, 65515, 65516, 65536}) {
        const std::string line = std::string(word_size, first++) + "\t1000000000000000000\n";
        input += line;
        report += line;
    }
    input += "z\t1\n";
    report += "z\t1\n";
    expect_report(merge(input), report);
}

TEST(Merge, WriteFailures)
{
    for (const Out out : {Out::dev_full, Out::closed}) {
        Child r;
        r.binary = merge_binary();
        r.input = "a\t1\n";
        r.out = out;
        const Result res = run(r);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err.rfind("wordfreq-merge: write error: ", 0), 0u);
        r.args = {"--help"};
        EXPECT_EQ(run(r).status, 1);
    }
    Child empty;  // an empty report needs no output: it succeeds with standard output closed
    empty.binary = merge_binary();
    empty.out = Out::closed;
    expect_report(run(empty), "");
    std::string input;
    for (int i = 0; i != 200000; ++i)
        input += std::to_string(i) + "\t1\n";
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.leave_after = 1;
    const Result quiet = run(r);
    EXPECT_EQ(quiet.signal, SIGPIPE);
    EXPECT_EQ(quiet.err, "");
}

TEST(Merge, OutOfMemory)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string input;
    for (int i = 0; i < 3000000; ++i)
        input += std::to_string(i) + "\t1\n";
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.address_space = 64 << 20;
    // Asked to keep the sums within more than the limit.
    r.args = {"--memory=1G"};
    expect_failure(run(r), "wordfreq-merge: out of memory\n");
    // By default the budget is half the limit: the sums are spilled, and
    // the report is whole.
    r.args = {};
    std::map<std::string, std::int64_t> sums;
    for (int i = 0; i < 3000000; ++i)
        sums[std::to_string(i)] = 1;
    expect_report(run(r), ranked_report(sums));
}

// Memory that runs out at any allocation, as the run starts (the options
// read, the help made, an option refused) or in a whole run of a small
// report, is told as any other failure, never by the C++ runtime's abort:
// nothing is made before the program's one catch.
TEST(Merge, OutOfMemoryAtEachAllocation)
{
    if (sanitized)
        GTEST_SKIP() << "the shim's allocator and the sanitizers' do not mix";
    expect_out_of_memory_in_turn(merge_binary(), "wordfreq-merge", {"--help"}, 0);
    expect_out_of_memory_in_turn(merge_binary(), "wordfreq-merge", {"--split=x"}, 1);
    const Report_file report("a\t2\nb\t1\n");
    expect_out_of_memory_in_turn(merge_binary(), "wordfreq-merge", {report.path}, 0);
}

// --ranked: the partitions of a report, as --split writes them, each
// ranked already, merged as they stream.  The merge is what the plain
// merge makes of the same reports, and each fault of order, format or
// partition is named by FILE:LINE.

// The report of the files in inputs merged by --ranked, with stdin as
// standard input; args go before the files.
Result merge_ranked(
    const std::vector<std::string>& inputs, const std::string& stdin_report = "", std::vector<std::string> args = {"--ranked"})
{
    std::vector<std::string> paths;
    for (const std::string& input : inputs) {
        paths.push_back(temp_path("ranked") + "." + std::to_string(paths.size() + 1));
        spit(paths.back(), input);
    }
    args.insert(args.end(), paths.begin(), paths.end());
    Result res = merge(stdin_report, args);
    for (const std::string& path : paths)
        unlink(path.c_str());
    return res;
}

// Each report, in partitions of 1, 2, 3 and 7, merged back into itself:
// the lines of the inputs interleaved by count, then by bytes alone.
TEST(RankedMerge, InterleavesTheReports)
{
    const std::string longword(300000, 'L');
    const struct {
        const char* name;
        std::string report;
    } cases[] = {
        {"nothing", ""},
        {"counts first, then bytes", "z\t9\na\t2\nab\t2\nb\t2\nb\xff\t2\nbb\t1\nc\t1\n"},
        {"lines longer than a read", longword + "\t5\na\t5\n" + longword + "x\t1\nb\t1\n"},
        // A word and the same word with a low byte after it: the shorter
        // first, by the words' bytes alone, not by the tab that follows
        // the shorter one in its line (0x09 after 0x01).
        {"a prefix and a low byte", "a\t1\na\x01\t1\nb\t1\nb\x01\t1\nc\t1\nc\x01\t1\n"},
    };
    for (const auto& c : cases) {
        for (const std::size_t n : {1, 2, 3, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(n));
            expect_report(merge_ranked(split_report(c.report, n)), c.report);
        }
    }
    // Standard input among the files, shortened, after the files.
    expect_report(merge("a\t1\n", {"--ra", "-"}), "a\t1\n");

    // The partitions of a large report, many reads each.
    std::string whole;
    for (int i = 0; i != 50000; ++i)
        whole.append("w")
            .append(std::to_string(i * 7919 % 50021))
            .append(i % 7 == 0 ? std::string(i % 300, 'x') : "")
            .append(i % 3 ? " " : "\n");
    const std::string report = reference(whole);
    const std::vector<std::string> parts = split_report(report, 5);
    expect_report(merge_ranked({parts[1], parts[2], parts[3], parts[4]}, parts[0], {"--ranked", "-"}), report);
    // As --split wrote them; and the partitions of two reports summed
    // apart, then merged, as the sum of the reports.
    const Temp_dir dir;
    expect_report(merge(report, {"--split=5", "--prefix=" + dir.path + "/p"}), "");
    for (std::size_t p = 0; p != parts.size(); ++p)
        EXPECT_EQ(slurp(dir.path + "/p" + std::to_string(p)), parts[p]) << p;
    const std::string other = reference(whole.substr(whole.size() / 2) + " w1 w2 w3");
    expect_report(merge(other, {"--split=5", "--prefix=" + dir.path + "/q"}), "");
    std::vector<std::string> sums = {"--ranked"};
    for (int p = 0; p != 5; ++p) {
        const std::string n = std::to_string(p);
        sums.push_back(dir.path + "/sum" + n);
        spit(sums.back(), merge("", {dir.path + "/p" + n, dir.path + "/q" + n}).out);
    }
    expect_report(merge("", sums), merge(report + other).out);
}

// The words of partition 0 of 2 (a, c, ab) have an odd number of odd
// bytes, those of partition 1 (b, bb, x) an even number: each byte's low
// bit flips the low bit of an FNV-1a hash.
TEST(RankedMerge, RefusesFaults)
{
    const std::string partition = ": the word is not of this input's partition: --ranked takes the N files of --split=N, in order";
    const struct {
        std::vector<std::string> inputs;
        std::string err;  // after "wordfreq-merge: " and the file's path
    } cases[] = {
        {{"a\t2\nb\t0\n"}, ".1:2: the count is zero"},
        {{"a\t2\nb\t1"}, ".1:2: the last line has no line feed"},
        {{"c\t1\n", "b\t2\nbb\t3\n"}, ".2:2: the line ranks before the line above it"},
        {{"a\t1\nc\t1\nb\t1\n"}, ".1:3: the line ranks before the line above it"},
        {{"ab\t1\na\t1\n"}, ".1:2: the line ranks before the line above it"},
        {{"a\t2\na\t1\n"}, ".1:2: the word is the word of the line before"},
        // Reports that share words: not the partitions of one.
        {{"a\t5\nc\t3\n", "b\t4\na\t1\n"}, ".2:2" + partition},
        {{"a\t3\n", "a\t3\n"}, ".2:1" + partition},
        {{"a\t3\nb\t3\n", "x\t4\n"}, ".1:2" + partition},
        // Partitions given in another order, or some of them.
        {{"b\t1\n", "a\t1\n"}, ".1:1" + partition},
        {{"a\t1\n", "", "b\t1\n"}, ".1:1" + partition},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Each found before a line is written: nothing is.
        const Result res = merge_ranked(c.inputs);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "wordfreq-merge: " + temp_path("ranked") + c.err + "\n");
        EXPECT_EQ(res.status, 1);
    }
    expect_failure(merge("b\t1\na\t1\n", {"--ranked", "-"}), "wordfreq-merge: -:2: the line ranks before the line above it\n");
    // What --ranked cannot catch, as its page says: a word further down
    // one input, at a lower count, is listed twice, unsummed, with status
    // 0.  Such an input is no report.
    expect_report(merge_ranked({"w\t5\nx\t4\nw\t3\n"}), "w\t5\nx\t4\nw\t3\n");
    const std::string missing = temp_path("missing");
    expect_failure(merge("a\t1\n", {"--ranked", "-", missing}), "wordfreq-merge: " + missing + ": No such file or directory\n");
    expect_failure(merge("a\t1\n", {"--ranked", "-", "/"}), "wordfreq-merge: /: Is a directory\n");

    // A fault found once the report's first block is written: the status
    // and the message say that what was written is not the report.
    std::string report;
    for (int i = 0; i != 40000; ++i)
        report += "w" + std::to_string(i) + "\t" + std::to_string(40000 - i) + "\n";
    std::vector<std::string> parts = split_report(report, 2);
    parts[0] += parts[0].substr(0, parts[0].find('\n') + 1);
    const Result late = merge_ranked(parts);
    EXPECT_EQ(late.err.rfind("wordfreq-merge: " + temp_path("ranked") + ".1:", 0), 0u) << late.err;
    EXPECT_NE(late.err.find(": the line ranks before the line above it\n"), std::string::npos) << late.err;
    EXPECT_EQ(late.status, 1);
    EXPECT_GT(late.out.size(), 0u);
    EXPECT_LT(late.out.size(), report.size());
    EXPECT_EQ(report.rfind(late.out, 0), 0u) << "not the report's first lines";
}

// The first lines of a report.
std::string first_lines(const std::string& report, std::size_t lines)
{
    std::size_t at = 0;
    for (std::size_t n = 0; n != lines && at != report.size(); ++n)
        at = report.find('\n', at) + 1;
    return report.substr(0, at);
}

// Some of the partitions of a split, given as all those of a smaller
// one: the first k files of --split=N, where k divides N (or any k of
// numbers 0 to k - 1 modulo k), pass the check of each word's partition,
// a word of partition i of N being of partition i of k too.  Their words
// tell them apart from a split into k: they are refused once the inputs
// hold 42 words beyond each one's first, in all; one input of a larger
// split among true partitions, once it holds 42 + log2 k (rounded up)
// beyond its first.  Fewer are merged unchecked.  A true split of any of
// these vocabularies is merged back into its report.
TEST(RankedMerge, RefusesSomeOfThePartitions)
{
    std::mt19937 random(35);
    std::map<std::string, std::int64_t> words, numbers, letters, drawn;
    for (int i = 0; i != 3000; ++i) {
        words["w" + std::to_string(i)] = i % 97 + 1;
        numbers[std::to_string(i)] = i % 13 + 1;
        letters[{static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26)}] = 1;
        std::string w(random() % 9 + 1, 'a');
        for (char& c : w)
            c = static_cast<char>('a' + random() % 26);
        drawn[w] = static_cast<std::int64_t>(random() % 50 + 1);
    }
    for (const auto* vocabulary : {&words, &numbers, &letters, &drawn}) {
        const std::string report = ranked_report(*vocabulary);
        for (const std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 100, 1000}) {
            SCOPED_TRACE(report.substr(0, report.find('\t')) + "..., in " + std::to_string(n));
            expect_report(merge_ranked(split_report(report, n)), report);
        }
    }

    const std::string report = ranked_report(words);
    const auto part = [&](std::size_t n, std::size_t p) { return split_report(report, n)[p]; };
    const std::vector<std::string> hundred = split_report(report, 100);
    const struct {
        const char* name;
        std::vector<std::string> inputs;
        std::string split;
    } cases[] = {
        {"the first 3 of 6", {part(6, 0), part(6, 1), part(6, 2)}, "6"},
        {"the last 3 of 6", {part(6, 3), part(6, 4), part(6, 5)}, "6"},
        {"3 of 6 of numbers 0 to 2 modulo 3", {part(6, 3), part(6, 1), part(6, 5)}, "6"},
        {"the first 2 of 4", {part(4, 0), part(4, 1)}, "4"},
        {"the first of 4", {part(4, 0)}, "4"},
        {"the first 50 of 100", {hundred.begin(), hundred.begin() + 50}, "100"},
        {"the first of 6 among a split into 2", {part(6, 0), part(2, 1)}, "6"},
    };
    const std::string some = ": the inputs are some of the partitions of a split into ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result res = merge_ranked(c.inputs);
        EXPECT_TRUE(res.out.empty()) << res.out.size() << " bytes written";
        EXPECT_EQ(res.err.rfind("wordfreq-merge: " + temp_path("ranked") + ".", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(some + c.split + " (or a multiple of " + c.split
                      + "): --ranked takes the N files of --split=N, all of them, in order\n"),
            std::string::npos)
            << res.err;
        EXPECT_EQ(res.status, 1);
    }

    // Told at 42 words beyond each input's first, in all, and for one input
    // among two, at 43 beyond its own first; fewer pass.
    const std::vector<std::string> six = split_report(report, 6);
    const Result told = merge_ranked({first_lines(six[0], 15), first_lines(six[1], 15), first_lines(six[2], 15)});
    EXPECT_NE(told.err.find(some + "6 "), std::string::npos) << told.err;
    EXPECT_EQ(told.status, 1);
    const std::vector<std::string> fewer = {first_lines(six[0], 15), first_lines(six[1], 15), first_lines(six[2], 14)};
    expect_report(merge_ranked(fewer), merge(fewer[0] + fewer[1] + fewer[2]).out);
    const std::string half = part(2, 1);
    const Result one = merge_ranked({first_lines(six[0], 44), half});
    EXPECT_EQ(one.err.rfind("wordfreq-merge: " + temp_path("ranked") + ".1:44" + some + "6 ", 0), 0u) << one.err;
    EXPECT_EQ(one.status, 1);
    expect_report(merge_ranked({first_lines(six[0], 43), half}), merge(first_lines(six[0], 43) + half).out);
}

// Partitions past the descriptors the hard limit allows, or past what a
// round takes, are merged in rounds through temporary files: the report
// is the same, and a fault in any input is found before a line is
// written.  A hard limit of 24 descriptors leaves 8 for a round's inputs.
TEST(RankedMerge, InRounds)
{
    std::string report;
    for (int i = 0; i != 30000; ++i)
        report += "w" + std::to_string(i) + "\t" + std::to_string(i % 97 + 1) + "\n";
    report = merge(report).out;
    const Temp_dir dir, tmp;
    expect_report(merge(report, {"--split=100", "--prefix=" + dir.path + "/p"}), "");
    std::vector<std::string> parts;
    for (int p = 0; p != 100; ++p)
        parts.push_back(dir.path + "/p" + std::to_string(p));
    const auto limited = [&](std::vector<std::string> args) {
        Child r;
        r.binary = "/bin/sh";
        r.args = {"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", merge_binary(), "--ranked", "-T", tmp.path};
        r.args.insert(r.args.end(), args.begin(), args.end());
        return run(r);
    };
    expect_report(limited(parts), report);
    EXPECT_EQ(std::system(("rmdir '" + tmp.path + "' && mkdir '" + tmp.path + "'").c_str()), 0) << "files left in " << tmp.path;
    std::vector<std::string> with_cut = {"--top=3", "--format=csv"};
    with_cut.insert(with_cut.end(), parts.begin(), parts.end());
    EXPECT_EQ(limited(with_cut).out, merge(report, {"--top=3", "--format=csv"}).out);
    // A fault in the last input, found in the first round.
    spit(parts.back(), slurp(parts.back()) + "w0\t1\n");
    const Result late = limited(parts);
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err.rfind("wordfreq-merge: " + parts.back() + ":", 0), 0u) << late.err;
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(std::system(("rmdir '" + tmp.path + "'").c_str()), 0) << "files left in " << tmp.path;

    // Up to 1,024 inputs are open at once, if the descriptors allow: more
    // take rounds, and a folder for them.
    std::string names;
    for (int i = 0; i != 1025; ++i)
        names += "/dev/null" + std::string(1, '\0');
    const std::vector<std::string> args = {"--ranked", "-T", tmp.path + "/none", "--files0-from=-"};
    Child many;
    many.binary = merge_binary();
    many.args = args;
    many.input = names.substr(10);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max >= 1100)  // else the hard limit takes rounds
        expect_report(run(many), "");
    many.input = names;
    expect_failure(run(many), "wordfreq-merge: " + tmp.path + "/none: No such file or directory\n");
}

// A report far larger than the memory that the plain merge needs for it
// streams through in a few buffers.
TEST(RankedMerge, MemoryStaysFlat)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string both;
    for (int i = 0; i < 3000000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "w%07d\t1\n", i);
        both += line;
    }
    const std::vector<std::string> parts = split_report(both, 2);
    const Report_file file(parts[0]);
    Child r;
    r.binary = merge_binary();
    r.input = parts[1];
    r.address_space = 64 << 20;
    r.args = {"--memory=1G", file.path, "-"};
    expect_failure(run(r), "wordfreq-merge: out of memory\n");
    r.args = {"--ranked", file.path, "-"};
    expect_report(run(r), both);
}

// One line of N bytes takes little more than N bytes of address space: a
// word of 200 MB, from a file and through a pipe, summed and streamed
// under a limit of 300 MB, which a carried line that doubles as it grows,
// the table's copy of the word beside it, or the ranked merge's copies of
// the line before (which took three times the word), would exceed.
TEST(MergeMemory, OneHugeWord)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    const std::string line = std::string(200'000'000, 'h') + "\t7\n";  // NOLINT(bugprone-string-constructor): a 200 MB word on purpose
    const Report_file file(line);
    for (const bool ranked : {false, true}) {
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(ranked ? "--ranked" : "summed") + (piped ? ", a pipe" : ", a file"));
            Child r;
            r.binary = merge_binary();
            r.address_space = 300'000'000;
            if (ranked)
                r.args.emplace_back("--ranked");
            if (piped)
                r.input = line;
            else
                r.args.push_back(file.path);
            const Result res = run(r);
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_TRUE(res.out == line) << res.out.size() << " bytes";
        }
    }
}

// Sums past the budget: spilled by partition to temporary files and
// summed back, the report byte for byte the one made in memory, counts
// past 2^32 summed from spilled files among them, with the cut and the
// CSV format applied to the merged partitions; the files are gone.
TEST(MergeBudget, SpilledSumsAreExact)
{
    std::map<std::string, std::int64_t> sums;
    std::string first, second;
    for (int i = 0; i != 60000; ++i) {
        const std::string word = (i % 4 == 0 ? "a-word-longer-than-an-entry-" : "w") + std::to_string(i);
        const std::int64_t a = i % 7 == 0 ? (std::int64_t{3} << 30) + i : i % 100 + 1, b = i % 7 == 0 ? (std::int64_t{3} << 30) : 2;
        first += word + "\t" + std::to_string(a) + "\n";
        if (i % 2 == 0) {
            second += word + "\t" + std::to_string(b) + "\n";
            sums[word] = a + b;
        } else {
            sums[word] = a;
        }
    }
    const std::string want = ranked_report(sums);
    Temp_dir tmp;
    const std::string one = tmp.path + "/one", two = tmp.path + "/two", spill = tmp.path + "/spill";
    spit(one, first);
    spit(two, second);
    ASSERT_EQ(mkdir(spill.c_str(), 0700), 0);
    for (const char* memory : {"16K", "256K", "1G"}) {
        SCOPED_TRACE(memory);
        expect_report(merge("", {"--memory="s + memory, "-T", spill, one, two}), want);
        const Result top = merge("", {"--memory="s + memory, "-T", spill, "--top=3", "--format=csv", one, two});
        std::string csv = "word,count\r\n";
        for (std::size_t at = 0, n = 0; n != 3; ++n) {
            const std::size_t tab = want.find('\t', at), end = want.find('\n', at);
            csv += want.substr(at, tab - at) + "," + want.substr(tab + 1, end - tab - 1) + "\r\n";
            at = end + 1;
        }
        EXPECT_EQ(top.out, csv);
        EXPECT_EQ(std::system(("rmdir '" + spill + "' && mkdir '" + spill + "'").c_str()), 0) << "files left in " << spill;
    }
    // The folder is made only when there is something to spill.
    expect_failure(merge("", {"--memory=16K", "-T", tmp.path + "/none", one, two}),
        "wordfreq-merge: " + tmp.path + "/none: No such file or directory\n");
    expect_report(merge("", {"--memory=1G", "-T", tmp.path + "/none", one, two}), want);
    // Folded after the spill, part by part (the words fold to themselves),
    // the counts past 2^32 among them.
    expect_report(merge("", {"--memory=16K", "--fold", "-T", spill, one, two}), want);

    // Split as the spilled parts are merged: the files of the report, cut
    // as it is, in one pass or through files of ranges of partitions (at
    // 16K, 16 files at a time: 300 partitions take three passes, as 5,000
    // do at 1M, 32 at a time).
    for (const auto& [memory, n] : std::vector<std::pair<std::string, std::size_t>>{{"16K", 4}, {"16K", 300}, {"1M", 5000}, {"1G", 7}}) {
        for (const std::string cut : {"--top=5000", "--min-count=50", "--top=1"}) {
            SCOPED_TRACE(memory + ", --split=" + std::to_string(n) + " " + cut);
            const Temp_dir parts;
            expect_report(
                merge("",
                    {"--memory=" + memory, "--split=" + std::to_string(n), "--prefix=" + parts.path + "/p", "-T", spill, cut, one, two}),
                "");
            const std::vector<std::string> want_parts = split_report(merge("", {cut, one, two}).out, n);
            EXPECT_EQ(entries_of(parts.path).size(), n);
            for (std::size_t p = 0; p != n; ++p)
                EXPECT_EQ(slurp(parts.path + "/p" + std::to_string(p)), want_parts[p]) << p;
            EXPECT_EQ(std::system(("rmdir '" + spill + "' && mkdir '" + spill + "'").c_str()), 0) << "files left in " << spill;
        }
    }
    const Temp_dir parts;
    expect_report(merge("", {"--memory=16K", "--split=300", "--prefix=" + parts.path + "/p", "-T", spill, one, two}), "");
    std::string names;
    for (std::size_t p = 0; p != 300; ++p)
        names += parts.path + "/p" + std::to_string(p) + '\0';
    expect_report(merge(names, {"--ranked", "--files0-from=-"}), want);
}

// A split as the spilled parts are merged keeps its files' buffers
// within the budget: 4,096 partitions under --memory=1M, written 32 at a
// time, peak within 4 MiB of the spilled report (all at once, their
// buffers would take 16 MiB).
TEST(MergeBudget, SplitWithinTheBudget)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' own memory hides the budget's";
    const Temp_dir tmp, parts;
    Child r;
    r.binary = merge_binary();
    r.input = words_report("w", 200000);
    r.args = {"--memory=1M", "-T", tmp.path};
    const Result report = run(r);
    EXPECT_EQ(report.status, 0);
    r.args = {"--memory=1M", "-T", tmp.path, "--split=4096", "--prefix=" + parts.path + "/p"};
    const Result split = run(r);
    expect_report(split, "");
    EXPECT_LT(split.peak_kb, report.peak_kb + 4096) << "the spilled report peaked at " << report.peak_kb << " KiB";
}

// A spill's files are removed as soon as they are read back: in a folder
// on a file system that holds the spill once but not twice, the run
// completes.  A tmpfs of twice the report's size: the spilled files and
// the ranked ones, as they replace them, took up to 1.5 times it (with
// tmpfs's whole pages), and 2.5 times it without the removal; a tmpfs of
// half of it fills, which shows that the folder is the tmpfs.
TEST(MergeBudget, SpilledFilesRemovedOnceRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string words;
    for (int i = 0; i != 200000; ++i)
        words += "w" + std::to_string(i) + "\n";
    const std::string report = reference(words);
    const Temp_dir tmp;
    const std::string input = tmp.path + "/report", spill = tmp.path + "/spill";
    spit(input, report);
    ASSERT_EQ(mkdir(spill.c_str(), 0700), 0);
    for (const std::size_t size : {report.size() / 2, 2 * report.size()}) {
        SCOPED_TRACE("a tmpfs of " + std::to_string(size) + " bytes");
        Child r;
        r.binary = "/usr/bin/unshare";
        r.args = {"--mount", "/bin/sh", "-c", "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" && shift 2 && exec \"$@\"", "sh",
            std::to_string(size), spill, merge_binary(), "--memory=1M", "-T", spill, input};
        const Result res = run(r);
        if (size < report.size())
            expect_failure(res, "wordfreq-merge: " + spill + ": No space left on device\n");
        else
            expect_report(res, report);
    }
}

// A budget that spills a few times, not before every read: the words
// summed after the last spill, a good part of the report, are spilled
// with the rest at the end and summed back like them.
TEST(MergeBudget, SumsAfterTheLastSpill)
{
    std::string input;
    std::map<std::string, std::int64_t> sums;
    for (int i = 1; i <= 200000; ++i) {
        input += std::to_string(i) + "\t1\n";
        sums[std::to_string(i)] = 1;
    }
    const Temp_dir tmp;
    expect_report(merge(input, {"--memory=4M", "-T", tmp.path}), ranked_report(sums));
}

}  // namespace
