// Black-box tests of how wordfreq-parallel finds and reads its input:
// compressed files under -z, told by their bytes and not their names (and
// a warning for them without it), lists of names (--files0-from), trees
// (-r), and --progress, which leaves standard output as it is; and of
// wordfreq-merge's -z and --files0-from, for reports.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

Result parallel(std::vector<std::string> args, const std::string& input = "", In in = In::pipe)
{
    Child r;
    r.binary = parallel_binary();
    r.input = input;
    r.in = in;
    r.args = std::move(args);
    return run(r);
}

Result merge(std::vector<std::string> args, const std::string& input = "")
{
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.args = std::move(args);
    return run(r);
}

void expect_failure(const Result& res, const std::string& err)
{
    EXPECT_EQ(res.out.size(), 0u) << "output on failure";
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, 1);
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// The file at path, compressed by the command (reading standard input,
// writing standard output), into a file named to.
void compress(const std::string& command, const std::string& path, const std::string& to)
{
    ASSERT_EQ(std::system((command + " < '" + path + "' > '" + to + "'").c_str()), 0) << command;
}

// Words enough that their compressed bytes fill several of the reads of
// the compressed input, and its decompressed ones many blocks.
std::string many_words()
{
    std::mt19937 random(7);
    std::string text;
    while (text.size() < (3u << 20)) {
        const std::size_t length = random() % 12 + 1;
        for (std::size_t i = 0; i != length; ++i)
            text.push_back(static_cast<char>('a' + random() % 26));
        text.push_back(random() % 8 == 0 ? '\n' : ' ');
    }
    return text;
}

struct Format {
    std::string name;    // as the messages name it
    const char* tool;    // the program that makes it
    const char* squash;  // the command that compresses
};

// Whether this build decompresses the format name.
bool built(const std::string& name)
{
    const std::string formats = " "s + WORDFREQ_FORMATS + " ";
    return formats.find(" " + name + " ") != std::string::npos;
}

// Each format: files of it decompressed under -z, whatever their name,
// from a file, a pipe or a regular standard input; several streams one
// after another (as cat makes of compressed files) counted as one text; an
// empty stream; the same bytes without -z counted as they are, with a
// warning; a truncated or corrupt stream refused, by name, with nothing on
// standard output.  A build without the format's library refuses its
// files by name, and the rest is skipped.
void check_format(const Format& f)
{
    if (!have(f.tool))
        GTEST_SKIP() << f.tool << " is not installed";
    const Temp_dir dir;
    const std::string small = "the cat and the hat\n", big = many_words();
    spit(dir.path + "/small", small);
    spit(dir.path + "/big", big);
    spit(dir.path + "/empty", "");
    compress(f.squash, dir.path + "/small", dir.path + "/small.txt");  // a compressed file named .txt
    compress(f.squash, dir.path + "/big", dir.path + "/big.txt");
    compress(f.squash, dir.path + "/empty", dir.path + "/empty.z");
    const std::string packed = slurp(dir.path + "/small.txt");
    spit(dir.path + "/twice", packed + packed);
    spit(dir.path + "/plain.gz", small);  // plain text named .gz
    const std::string& name = f.name;
    if (!built(name)) {
        expect_failure(parallel({"-z", dir.path + "/small.txt"}),
            "wordfreq-parallel: " + dir.path + "/small.txt: " + name + " data, and this build has no " + name + " decompression (it needs "
                + (name == "gzip"        ? "ISA-L: libisal-dev"
                        : name == "zstd" ? "libzstd-dev"
                        : name == "xz"   ? "liblzma-dev"
                                         : "libbz2-dev")
                + ")\n");
        GTEST_SKIP() << "this build has no " << name << " decompression";
    }

    const std::string report = reference(small);
    expect_report(parallel({"-z", dir.path + "/small.txt"}), report);
    expect_report(parallel({"--decompress", "-"}, packed), report);
    expect_report(parallel({"-z"}, packed, In::file), report);
    expect_report(parallel({"-z", dir.path + "/twice"}), reference(small + small));
    expect_report(parallel({"-z", dir.path + "/empty.z", dir.path + "/plain.gz"}), report);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE("-j "s + jobs);
        expect_report(
            parallel({"-z", "-j", jobs, "--block-size=4K", dir.path + "/big.txt", dir.path + "/small.txt", dir.path + "/big.txt"}),
            reference(big + small + big));
    }

    const std::string warning
        = "wordfreq-parallel: " + dir.path + "/small.txt: warning: " + name + " data, counted as it is (-z decompresses it)\n";
    const Result as_is = parallel({dir.path + "/small.txt"});
    EXPECT_EQ(as_is.out, reference(packed));
    EXPECT_EQ(as_is.err, warning);
    EXPECT_EQ(as_is.status, 0);
    const Result piped = parallel({}, packed);
    EXPECT_EQ(piped.out, reference(packed));
    EXPECT_EQ(piped.err, "wordfreq-parallel: -: warning: " + name + " data, counted as it is (-z decompresses it)\n");

    const std::string bad = dir.path + "/bad";
    const std::string packed_big = slurp(dir.path + "/big.txt");
    spit(bad, packed_big.substr(0, packed_big.size() - 7));
    expect_failure(parallel({"-z", dir.path + "/small.txt", bad}), "wordfreq-parallel: " + bad + ": truncated " + name + " data\n");
    spit(bad, packed.substr(0, packed.size() / 2));
    expect_failure(parallel({"-z", bad}), "wordfreq-parallel: " + bad + ": truncated " + name + " data\n");
    std::string corrupt = packed_big;
    for (std::size_t at = corrupt.size() / 2; at != corrupt.size() / 2 + 64; ++at)
        corrupt[at] = static_cast<char>(corrupt[at] ^ 0x55);
    spit(bad, corrupt);
    expect_failure(parallel({"-z", bad}), "wordfreq-parallel: " + bad + ": corrupt " + name + " data\n");
    expect_failure(parallel({"-z", "-"}, corrupt), "wordfreq-parallel: -: corrupt " + name + " data\n");
}

TEST(Decompress, Gzip) { check_format({"gzip", "gzip", "gzip -c"}); }
TEST(Decompress, Zstd) { check_format({"zstd", "zstd", "zstd -q -c"}); }
TEST(Decompress, Xz) { check_format({"xz", "xz", "xz -c"}); }
TEST(Decompress, Bzip2) { check_format({"bzip2", "bzip2", "bzip2 -c"}); }

// Text that merely begins like a compressed format is text: "BZh9" with no
// bzip2 block after it, a lone 0x1f.
TEST(Decompress, TextThatLooksCompressed)
{
    for (const std::string& text : {"BZh91 is a word\n"s, "\x1f only\n"s, "\x28\xb5 x\n"s}) {
        expect_report(parallel({"-z"}, text), reference(text));
        expect_report(parallel({}, text), reference(text));
    }
}

// A list of names, each ended by a NUL byte (the last one's may be
// missing), from a file or from standard input: names with spaces, line
// feeds and leading dashes are names as they stand.
TEST(FileList, Names)
{
    const Temp_dir dir;
    const std::vector<std::pair<std::string, std::string>> files
        = {{"with space", "a b\n"}, {"line\nfeed", "b c"}, {"-j2", "c d\n"}, {"--help", "d\n"}, {"plain", "e e e\n"}};
    std::string list, joined;
    for (const auto& [name, content] : files) {
        spit(dir.path + "/" + name, content);
        list += dir.path + "/" + name + '\0';
        joined += content + "\n";
    }
    spit(dir.path + "/list", list);
    expect_report(parallel({"--files0-from=" + dir.path + "/list"}), reference(joined));
    expect_report(parallel({"--files0-from", "-"}, list), reference(joined));
    expect_report(parallel({"--files0-from=-"}, list.substr(0, list.size() - 1)), reference(joined));  // no final NUL
    expect_report(parallel({"--files0-from=/dev/null"}, "not read"), "");                              // no names: no words
    // "-" in a list from a file is standard input.
    spit(dir.path + "/dash", dir.path + "/plain" + '\0' + "-" + '\0');
    expect_report(parallel({"--files0-from=" + dir.path + "/dash"}, "x e\n"), reference("e e e\nx e\n"));
    // A long list: 150,000 names, one file named again and again.
    std::string long_list;
    for (int i = 0; i != 150000; ++i)
        long_list += dir.path + "/plain" + '\0';
    expect_report(parallel({"-j", "4", "--files0-from=-"}, long_list), "e\t450000\n");
}

TEST(FileList, Refused)
{
    const Temp_dir dir;
    spit(dir.path + "/a", "a\n");
    const std::string a = dir.path + "/a", missing = dir.path + "/missing";
    const std::string usage = "Usage: wordfreq-parallel [OPTION]... [FILE]...\nTry 'wordfreq-parallel --help' for more information.\n";
    expect_failure(
        parallel({"--files0-from=-"}, a + '\0' + missing + '\0'), "wordfreq-parallel: " + missing + ": No such file or directory\n");
    expect_failure(parallel({"--files0-from=-"}, a + '\0' + '\0' + a), "wordfreq-parallel: -:2: invalid zero-length file name\n");
    expect_failure(parallel({"--files0-from=-"}, a + '\0' + "-" + '\0'),
        "wordfreq-parallel: -:2: when reading file names from standard input, no file name of '-' allowed\n");
    expect_failure(parallel({"--files0-from=" + missing}), "wordfreq-parallel: " + missing + ": No such file or directory\n");
    expect_failure(parallel({"--files0-from=" + dir.path}), "wordfreq-parallel: " + dir.path + ": Is a directory\n");
    expect_failure(
        parallel({"--files0-from=-", a}), "wordfreq-parallel: file operands cannot be combined with --files0-from: " + a + "\n" + usage);
    expect_failure(parallel({"--files0-from="}), "wordfreq-parallel: invalid zero-length file name: --files0-from\n" + usage);
}

// -r: the regular files under a directory and its directories; symbolic
// links met in the walk are not followed, nor are FIFOs opened, but a
// directory named by a link on the command line is walked.  Without -r a
// directory is refused, as ever.
TEST(Recursive, Tree)
{
    const Temp_dir dir, outside;
    spit(outside.path + "/far", "far away\n");
    const std::string tree = dir.path + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0700), 0);
    spit(tree + "/one", "a b\n");
    spit(tree + "/sub/two", "b c");
    spit(tree + "/sub/deeper/three", "c d\n");
    ASSERT_EQ(symlink((outside.path + "/far").c_str(), (tree + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (tree + "/sub/link-to-dir").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
    const std::string report = reference("a b\nb c\nc d\n");
    expect_report(parallel({"-r", tree}), report);
    expect_report(parallel({"--recursive", tree + "/", dir.path + "/tree/sub/deeper/three"}), reference("a b\nb c\nc d\nc d\n"));
    ASSERT_EQ(symlink(tree.c_str(), (dir.path + "/named-link").c_str()), 0);
    expect_report(parallel({"-r", dir.path + "/named-link"}), report);
    expect_report(parallel({"--files0-from=-", "-r"}, tree + '\0'), report);
    expect_failure(parallel({tree}), "wordfreq-parallel: " + tree + ": Is a directory\n");
    ASSERT_EQ(chmod((tree + "/sub").c_str(), 0), 0);
    if (access((tree + "/sub/two").c_str(), R_OK) != 0)  // root reads it all the same
        expect_failure(parallel({"-r", tree}), "wordfreq-parallel: " + tree + "/sub: Permission denied\n");
    ASSERT_EQ(chmod((tree + "/sub").c_str(), 0700), 0);
}

// -r on a tree 1,000 directories deep, under a stack of 256 KiB and a
// limit of 32 open files: every file counted (the walk holds one directory
// open at a time, and its place on the heap).  A tree deeper than
// PATH_MAX: the directory that cannot be opened by its path is named, cut
// in its middle to the message's room, with the system's reason, and
// nothing is counted.
TEST(Recursive, DeepTrees)
{
    const Temp_dir dir;
    const std::string tree = dir.path + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string path = tree, text, too_long;
    for (int depth = 1; depth <= 2200; ++depth) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        const int down = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(down, 0);
        close(fd);
        fd = down;
        path += "/d";
        if (path.size() >= PATH_MAX && too_long.empty())
            too_long = path;
        if (depth % 100 == 0) {
            const std::string word = "at-" + std::to_string(depth) + "\n";
            const int file = openat(fd, "words", O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(write(file, word.data(), word.size()), static_cast<ssize_t>(word.size()));
            close(file);
            if (depth <= 1000)
                text += word;
        }
    }
    close(fd);
    Child r;
    r.binary = "/bin/sh";
    r.args = {"-c", "ulimit -s 256 && exec \"$@\"", "sh", parallel_binary(), "-r", tree};
    r.open_files = 32;
    // The tree cut at depth 1,000, its deeper directories moved aside.
    const std::string below = path.substr(0, tree.size() + std::size_t{2} * 1001), aside = dir.path + "/aside";
    ASSERT_EQ(rename(below.c_str(), aside.c_str()), 0);
    expect_report(run(r), reference(text));
    ASSERT_EQ(rename(aside.c_str(), below.c_str()), 0);
    const Result res = run(r);
    EXPECT_EQ(res.out.size(), 0u);
    EXPECT_EQ(res.status, 1);
    const std::string head = "wordfreq-parallel: " + tree + "/d/d/d", tail = "/d/d/d: File name too long\n";
    EXPECT_EQ(res.err.compare(0, head.size(), head), 0) << res.err;
    EXPECT_GE(res.err.size(), tail.size());
    EXPECT_EQ(res.err.compare(res.err.size() - std::min(res.err.size(), tail.size()), tail.size(), tail), 0) << res.err;
    EXPECT_NE(res.err.find("..."), std::string::npos) << "a name too long for the message is cut with a mark";
    EXPECT_LT(res.err.size(), too_long.size()) << res.err;
}

// Whether err is lines of progress, each begun by a carriage return and
// ended by the erase to the line's end, "wordfreq-parallel: 1.2 MB, 4000
// words, at least 97 distinct, 3 MB/s" (with " of 4.0 MB (30%)" after the
// bytes and ", 1 s left" at the end where the total is known), and then
// the line cleared.
bool progress_lines(const std::string& err)
{
    const std::string clear = "\r\x1b[K";
    if (err.size() < clear.size() || err.compare(err.size() - clear.size(), clear.size(), clear) != 0)
        return false;
    const std::string head = "\rwordfreq-parallel: ", erase = "\x1b[K";
    for (std::size_t at = 0, end; at != err.size() - clear.size(); at = end + erase.size()) {
        end = err.find(erase, at);
        if (end == std::string::npos || err.compare(at, head.size(), head) != 0)
            return false;
        const std::string line = err.substr(at + head.size(), end - at - head.size());
        if (line.find(" MB") == std::string::npos || line.find(" MB/s") == std::string::npos
            || line.find(" words, at least ") == std::string::npos || line.find_first_of("\r\n") != std::string::npos)
            return false;
    }
    return true;
}

// --progress: a line redrawn on standard error while the count goes on,
// and cleared at its end; standard output as it is without it.
TEST(Progress, OnStandardErrorOnly)
{
    std::string text;
    for (int i = 0; i != 4000; ++i)
        text += "word" + std::to_string(i % 97) + (i % 5 == 0 ? "\n" : " ");
    const Temp_dir dir;
    const std::string file = dir.path + "/text";
    spit(file, text);
    Child slow;
    slow.binary = parallel_binary();
    slow.input = text;
    slow.piece = 8;  // trickled over a second or so, for a few lines to be drawn
    slow.args = {"--progress", "-j", "2", file, "-"};
    const Result res = run(slow);
    EXPECT_EQ(res.out, reference(text + "\n" + text));
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(progress_lines(res.err)) << res.err;
    EXPECT_NE(res.err.find("\rwordfreq-parallel: "), std::string::npos) << "no line drawn in a second";
    expect_report(parallel({file}), reference(text));
    const Result fast = parallel({"--progress", file});
    EXPECT_EQ(fast.out, reference(text));
    EXPECT_TRUE(progress_lines(fast.err)) << fast.err;
}

// The words and the distinct words of the last line drawn, the one drawn
// as the count ends; {-1, -1} if there is none.
std::pair<long, long> last_figures(const std::string& err)
{
    const std::string tail = " words, at least ";
    const std::size_t words_end = err.rfind(tail), words_at = err.rfind(", ", words_end);
    if (words_end == std::string::npos || words_at == std::string::npos)
        return {-1, -1};
    return {std::stol(err.substr(words_at + 2)), std::stol(err.substr(words_end + tail.size()))};
}

// The line drawn as the count ends tells all the words counted, and as
// many distinct words as the count holds at least, never more than it
// holds: exactly as many on one thread; on two, whose tables hold only
// 1024 words each and hand the rest on, and which both meet every word,
// no more than there are.  The texts end within a word, which is
// counted too.
TEST(Progress, WordsAndDistinctWords)
{
    std::string text, twice;
    for (int i = 0; i != 4000; ++i)
        text += (i == 0 ? "" : i % 5 == 0 ? "\n" : " ") + "word"s + std::to_string(i % 97);
    constexpr long distinct_words = 300000, table_words = 98304;
    for (long i = 0; i != 2 * distinct_words; ++i)
        twice += (i == 0 ? "" : " ") + "w"s + std::to_string(i % distinct_words);
    const Temp_dir dir;
    const std::string one = dir.path + "/one", two = dir.path + "/two";
    spit(one, text);
    spit(two, twice);
    const Result single = parallel({"--progress", "-j1", one});
    EXPECT_EQ(single.out, reference(text));
    EXPECT_TRUE(progress_lines(single.err)) << single.err;
    EXPECT_EQ(last_figures(single.err), std::make_pair(4000l, 97l)) << single.err;
    const std::string longer = text + " " + std::string(3000, 'x') + " " + text;  // a word longer than a block
    const Result piped = parallel({"--progress", "-j1", "--block-size=1K"}, longer);
    EXPECT_EQ(piped.out, reference(longer));
    EXPECT_EQ(last_figures(piped.err), std::make_pair(8001l, 98l)) << piped.err;
    const Result shared = parallel({"--progress", "-j2", "--block-size=64K", two});
    EXPECT_EQ(shared.out, reference(twice));
    EXPECT_TRUE(progress_lines(shared.err)) << shared.err;
    const auto [words, distinct] = last_figures(shared.err);
    EXPECT_EQ(words, 2 * distinct_words) << shared.err;
    EXPECT_GE(distinct, distinct_words - 2 * table_words) << shared.err;
    EXPECT_LE(distinct, distinct_words) << shared.err;
}

// wordfreq-merge -z: gzip'd and zstd'd reports, told by their bytes, summed
// and merged --ranked (a report large enough for many of the decoder's
// reads, streamed), beside plain ones and standard input; without -z, a
// warning before the lines are refused; a corrupt or truncated report
// refused by name, with nothing on standard output but for the lines that
// --ranked wrote before it.
TEST(MergeInput, CompressedReports)
{
    const Temp_dir dir;
    std::string all;  // ranked: every count 1, the words in byte order
    for (int i = 0; i != 120000; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "w%06d\t1\n", i);
        all += word;
    }
    // big and top, the partitions 1 and 0 of 2 that --ranked takes (a and c lie in 0).
    const std::string big = split_report(all, 2)[1];
    spit(dir.path + "/big", big);
    spit(dir.path + "/top", "a\t3\nc\t1\n");
    for (const Format& f : {Format{"gzip", "gzip", "gzip -c"}, Format{"zstd", "zstd", "zstd -q -c"}}) {
        SCOPED_TRACE(f.name);
        if (!have(f.tool) || !built(f.name))
            continue;
        const std::string packed = dir.path + "/big." + f.name + ".tsv", top = dir.path + "/top." + f.name;
        compress(f.squash, dir.path + "/big", packed);
        compress(f.squash, dir.path + "/top", top);
        expect_report(merge({"-z", packed, top, dir.path + "/top"}), "a\t6\nc\t2\n" + big);
        expect_report(merge({"--decompress", "-", packed}, slurp(top)), "a\t3\nc\t1\n" + big);
        expect_report(merge({"-z", "--ranked", top, packed}), "a\t3\nc\t1\n" + big);
        expect_report(merge({"-z", "--ranked", "-", packed}, slurp(top)), "a\t3\nc\t1\n" + big);

        const Result as_is = merge({top});
        EXPECT_EQ(as_is.out, "");
        EXPECT_EQ(as_is.err.rfind("wordfreq-merge: " + top + ": warning: " + f.name + " data, counted as it is (-z decompresses it)\n"
                          + "wordfreq-merge: " + top + ":",
                      0),
            0u)
            << as_is.err;
        EXPECT_EQ(as_is.status, 1);

        const std::string bad = dir.path + "/bad", whole = slurp(packed);
        spit(bad, whole.substr(0, whole.size() - 7));
        expect_failure(merge({"-z", "--top=1", top, bad}), "wordfreq-merge: " + bad + ": truncated " + f.name + " data\n");
        const Result cut = merge({"-z", "--ranked", top, bad});
        EXPECT_EQ(cut.err, "wordfreq-merge: " + bad + ": truncated " + f.name + " data\n");
        EXPECT_EQ(cut.status, 1);
        std::string corrupt = whole;  // its check at the end wrong
        for (std::size_t at = corrupt.size() - 8; at != corrupt.size(); ++at)
            corrupt[at] = static_cast<char>(corrupt[at] ^ 0x55);
        spit(bad, corrupt);
        expect_failure(merge({"-z", top, bad}), "wordfreq-merge: " + bad + ": corrupt " + f.name + " data\n");
        const Result ranked = merge({"-z", "--ranked", "-"}, corrupt);  // its lines so far written
        EXPECT_EQ(ranked.err, "wordfreq-merge: -: corrupt " + f.name + " data\n");
        EXPECT_EQ(ranked.status, 1);
    }
}

// wordfreq-merge -z --ranked streams a compressed report as it does a
// plain one: a report of 3 M lines, gzip'd, merged within an address space
// of 64 MiB, in which its sum runs out of memory.
TEST(MergeInput, RankedStreamsDecompressed)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    if (!have("gzip") || !built("gzip"))
        GTEST_SKIP() << "no gzip, or no gzip decompression in this build";
    std::string report;
    for (int i = 0; i < 3000000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "w%07d\t1\n", i);
        report += line;
    }
    const Temp_dir dir;
    spit(dir.path + "/report", report);
    compress("gzip -1 -c", dir.path + "/report", dir.path + "/report.gz");
    Child r;
    r.binary = merge_binary();
    r.address_space = 64 << 20;
    r.args = {"-z", "--memory=1G", dir.path + "/report.gz"};
    expect_failure(run(r), "wordfreq-merge: out of memory\n");
    r.args = {"-z", "--ranked", dir.path + "/report.gz"};
    expect_report(run(r), report);
}

// wordfreq-merge --files0-from: the reports named in a list, names with a
// space, a line feed or a leading dash among them, summed or merged
// --ranked; an empty list is no report; what the list cannot hold is
// refused as wordfreq-parallel refuses it.
TEST(MergeInput, FileLists)
{
    const Temp_dir dir;
    // The partitions of 3, in order, that --ranked takes.
    const std::vector<std::pair<std::string, std::string>> reports
        = {{"with space", "c\t5\ne\t1\n"}, {"line\nfeed", "a\t2\n"}, {"--ranked", "g\t3\n"}};
    std::string list;
    for (const auto& [name, report] : reports) {
        spit(dir.path + "/" + name, report);
        list += dir.path + "/" + name + '\0';
    }
    spit(dir.path + "/list", list);
    const std::string sums = "c\t5\ng\t3\na\t2\ne\t1\n";
    expect_report(merge({"--files0-from=" + dir.path + "/list"}), sums);
    expect_report(merge({"--files0-from", "-"}, list), sums);
    expect_report(merge({"--ranked", "--files0-from=-"}, list), sums);
    expect_report(merge({"--files0-from=/dev/null"}, "a\t1\n"), "");
    expect_report(merge({"--ranked", "--files0-from=/dev/null"}, "a\t1\n"), "");
    const std::string missing = dir.path + "/missing",
                      usage = "Usage: wordfreq-merge [OPTION]... [FILE]...\nTry 'wordfreq-merge --help' for more information.\n";
    expect_failure(merge({"--files0-from=-"}, list + missing + '\0'), "wordfreq-merge: " + missing + ": No such file or directory\n");
    expect_failure(merge({"--files0-from=-"}, list + '\0'), "wordfreq-merge: -:4: invalid zero-length file name\n");
    expect_failure(merge({"--files0-from=-", dir.path + "/list"}),
        "wordfreq-merge: file operands cannot be combined with --files0-from: " + dir.path + "/list\n" + usage);
    expect_failure(merge({"--files0-from="}), "wordfreq-merge: invalid zero-length file name: --files0-from\n" + usage);
}

}  // namespace
