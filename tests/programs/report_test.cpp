// Black-box tests of the report options of wordfreq-parallel and
// wordfreq-merge: --top and --min-count against head and awk over the
// full report, ties at the cut included; --format=csv's bytes; --fold's
// sums across partitions and its overflow; --words on texts checked by
// hand, --exclude and how the three make the report's words together, in
// memory and spilled; the builds without their data; and the values
// refused.  The folding of every code point, the words of real texts
// against a reference and the CSV loaders are tested by scripts
// (tests/scripts/fold_test.py, words_report_test.py, csv_test.py).

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

Result program(const std::string& binary, std::vector<std::string> args, const std::string& input)
{
    Child r;
    r.binary = binary;
    r.args = std::move(args);
    r.input = input;
    return run(r);
}

// What the shell command script writes, given input.
std::string shell(const std::string& script, const std::string& input) { return program("/bin/sh", {"-c", script}, input).out; }

// Every way these tests run a report option: wordfreq-parallel on the
// text at several thread counts and range sizes, wordfreq-merge on its
// report, and wordfreq-merge --ranked on its report in partitions.
struct Way {
    std::string name;
    std::vector<std::string> args;  // before the report options
    bool text = true;               // reads the text, or its report
};

std::vector<Way> ways(const std::vector<std::string>& partition_files)
{
    std::vector<Way> all;
    for (const char* jobs : {"1", "3", "16"})
        all.push_back({"wordfreq-parallel -j "s + jobs, {"-j", jobs, "--block-size=7"}});
    all.push_back({"wordfreq-merge", {}, false});
    std::vector<std::string> ranked = {"--ranked"};
    ranked.insert(ranked.end(), partition_files.begin(), partition_files.end());
    all.push_back({"wordfreq-merge --ranked", ranked, false});
    return all;
}

Result run_way(const Way& w, std::vector<std::string> options, const std::string& text)
{
    std::vector<std::string> args = w.args;
    args.insert(args.begin() + (w.name == "wordfreq-merge --ranked" ? 1 : 0), options.begin(), options.end());
    return program(w.text ? parallel_binary() : merge_binary(), args, w.text ? text : reference(text));
}

// A text of 40 words in 4 counts, so that most cuts fall among ties, and
// a random one.
std::vector<std::string> texts()
{
    std::string ties;
    for (int i = 0; i != 40; ++i)
        for (int n = 0; n <= (i * 7) % 4; ++n)
            ties += "w" + std::to_string(i) + (n % 2 == 0 ? " " : "\n");
    std::mt19937 random(7);
    std::string words;
    for (int i = 0; i != 3000; ++i)
        words += std::to_string(std::geometric_distribution<int>(0.02)(random)) + " ";
    return {ties, words};
}

// --top=N is head -n N, --min-count=K awk's lines of a count of K or
// more, and both, both, whichever way the report is made.
TEST(ReportOptions, CutsAsHeadAndAwk)
{
    for (const std::string& text : texts()) {
        const std::string full = reference(text);
        const std::vector<std::string> parts = split_report(full, 3);
        const Temp_dir dir;
        std::vector<std::string> files;
        for (std::size_t p = 0; p != parts.size(); ++p) {
            files.push_back(dir.path + "/part" + std::to_string(p));
            spit(files.back(), parts[p]);
        }
        for (const Way& w : ways(files)) {
            SCOPED_TRACE(w.name);
            for (const char* n : {"1", "2", "9", "10", "11", "25", "39", "40", "41", "1000"}) {
                SCOPED_TRACE("--top="s + n);
                expect_report(run_way(w, {"--top="s + n}, text), shell("head -n "s + n, full));
            }
            for (const char* k : {"1", "2", "3", "4", "5", "20"}) {
                SCOPED_TRACE("--min-count="s + k);
                const std::string kept = shell("awk -F '\t' '$2 >= "s + k + "'", full);
                expect_report(run_way(w, {"--min-count="s + k}, text), kept);
                expect_report(run_way(w, {"--min-count", k, "--top", "12"}, text), shell("head -n 12", kept));
            }
            if (w.name == "wordfreq-merge --ranked") {  // read only as far as the cut
                spit(files[0], parts[0] + "not a report line\n");
                expect_report(run_way(w, {"--top=3"}, text), shell("head -n 3", full));
                expect_report(run_way(w, {"--min-count=2"}, text), shell("awk -F '\t' '$2 >= 2'", full));
                EXPECT_EQ(run_way(w, {}, text).status, 1);
            }
        }
    }
}

// The CSV report: the header, a line per word ended by CR LF, a word
// quoted, its quotes doubled, where it holds a quote or a comma; every
// other byte as it is.
TEST(ReportOptions, Csv)
{
    const struct {
        std::string text;
        std::string csv;
    } cases[] = {
        {"", "word,count\r\n"},
        {"b a b\n", "word,count\r\nb,2\r\na,1\r\n"},
        {"a\"b x,y \" , \"\"", "word,count\r\n\"\"\"\",1\r\n\"\"\"\"\"\",1\r\n\",\",1\r\n\"a\"\"b\",1\r\n\"x,y\",1\r\n"},
        {"NA nan null \0a \xff\x80 #1 'q' a;b\r\nc"s,
            "word,count\r\n\0a,1\r\n#1,1\r\n'q',1\r\nNA,1\r\na;b,1\r\nc,1\r\nnan,1\r\nnull,1\r\n\xff\x80,1\r\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csv);
        expect_report(program(parallel_binary(), {"-j", "3", "--format=csv"}, c.text), c.csv);
        expect_report(program(merge_binary(), {"--format", "csv"}, reference(c.text)), c.csv);
        expect_report(program(merge_binary(), {"--format=csv", "--ranked"}, reference(c.text)), c.csv);
        expect_report(program(parallel_binary(), {"--format=tsv"}, c.text), reference(c.text));
    }
    expect_report(program(parallel_binary(), {"--format=csv", "--top=1", "--min-count=2"}, "b a b\n"), "word,count\r\nb,2\r\n");
    expect_report(program(merge_binary(), {"--format=csv", "--min-count=3"}, "b\t2\n"), "word,count\r\n");
    for (const bool merge : {false, true}) {  // a failed write, told as in tsv
        Child r;
        r.binary = merge ? merge_binary() : parallel_binary();
        r.args = {"--format=csv", "--top=1"};
        r.input = merge ? "a\t1\n" : "a";
        r.out = Out::dev_full;
        const Result res = run(r);
        EXPECT_EQ(res.err, std::string(merge ? "wordfreq-merge" : "wordfreq-parallel") + ": write error: No space left on device\n");
        EXPECT_EQ(res.status, 1);
    }
    const std::string word(100000, 'q');  // longer than the write block
    expect_report(
        program(parallel_binary(), {"--format=csv"}, word + " \"" + word), "word,count\r\n\"\"\"" + word + "\",1\r\n" + word + ",1\r\n");
}

// Words that fold alike are summed, wherever the partitions put them, and
// ranked by their sums; a word longer than a table's entry folds too, and
// bytes in no well-formed UTF-8 sequence are kept (tests/scripts/fold_test.py
// holds every code point to the data file).
TEST(ReportOptions, FoldSums)
{
    if (program(parallel_binary(), {"--fold"}, "").status != 0)
        GTEST_SKIP() << "this build has no case folding table (configured without Unicode's CaseFolding.txt)";
    const std::string text = "The the THE tHe Ünïcode üNÏCODE ÜNÏCODE Σίσυφος ΣΊΣΥΦΟΣ straße STRASSE " + std::string(40, 'L') + " "
        + std::string(40, 'l') + " \xff\xc3 \xff\xc3 Ǆ ǅ ǆ \xc0\xaf \xe2\x82\xc3\x89";  // an overlong '/', a cut sequence before É
    const std::string folded = "the\t4\nünïcode\t3\nǆ\t3\n" + std::string(40, 'l')
        + "\t2\nσίσυφοσ\t2\n\xff\xc3\t2\nstrasse\t1\nstraße\t1\n\xc0\xaf\t1\n\xe2\x82\xc3\xa9\t1\n";
    for (const char* jobs : {"1", "2", "16"}) {
        SCOPED_TRACE(jobs);
        expect_report(program(parallel_binary(), {"--fold", "-j", jobs, "--block-size=3"}, text), folded);
    }
    expect_report(program(merge_binary(), {"--fold"}, reference(text)), folded);
    // Enough folded words to be summed again in several partitions.
    std::map<std::string, std::int64_t> counts;
    std::string many;
    for (int i = 0; i != 70000; ++i) {
        const std::string n = std::to_string(i);
        many += "Ab" + n + " aB" + n + (i % 3 == 0 ? " AB" + n + "\n" : "\n");
        counts["ab" + n] += i % 3 == 0 ? 3 : 2;
    }
    expect_report(program(parallel_binary(), {"--fold", "-j", "16"}, many), ranked_report(counts));
    expect_report(program(merge_binary(), {"--fold", "--top=2"}, reference(text)), "the\t4\nünïcode\t3\n");
    const Result unbuilt = program(WORDFREQ_MERGE_BARE, {"--fold"}, "a\t1\n");
    EXPECT_EQ(unbuilt.out, "");
    EXPECT_EQ(unbuilt.err, "wordfreq-merge: --fold: not in this build: Unicode's CaseFolding.txt was missing when it was built\n");
    EXPECT_EQ(unbuilt.status, 1);
    expect_report(program(WORDFREQ_MERGE_BARE, {}, "A\t1\n"), "A\t1\n");
    const Result over = program(merge_binary(), {"--fold"}, "A\t9223372036854775807\na\t1\n");
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, "wordfreq-merge: --fold: the sum of the counts of words that fold alike is larger than 9223372036854775807\n");
    EXPECT_EQ(over.status, 1);
}

// The budgets, thread counts and range sizes under which the tests below
// make a count spill to temporary files: a budget as small as may be, and
// two that hold a few threads.
const std::vector<std::vector<std::string>> spilling
    = {{"-j", "1", "--memory=64K"}, {"-j", "2", "--memory=1M"}, {"-j", "4", "--memory=4M", "--block-size=64K"}, {"-j", "8", "--memory=8M"}};

// The arguments of a run of wordfreq-parallel: those of its way and options.
std::vector<std::string> joined(std::vector<std::string> way, const std::vector<std::string>& options)
{
    way.insert(way.end(), options.begin(), options.end());
    return way;
}

// Checks that the count under each budget of spilling spills: a run whose
// counts spill fails to make its folder in a directory that does not
// exist.
void expect_spills(const std::vector<std::string>& options, const std::string& text)
{
    for (const std::vector<std::string>& way : spilling) {
        SCOPED_TRACE(way[1] + " " + way[2]);
        const Result res = program(parallel_binary(), joined(joined(way, options), {"-T", "/nonexistent/dir"}), text);
        EXPECT_EQ(res.err, "wordfreq-parallel: /nonexistent/dir: No such file or directory\n") << "the count did not spill";
    }
}

// Words of a long-tailed distribution, of some 150,000 distinct words and
// many ties, enough to spill under each of spilling.
std::string long_tail()
{
    std::mt19937 random(11);
    std::geometric_distribution<int> word(0.00002);
    std::string text;
    for (int i = 0; i != 400000; ++i)
        text += "w" + std::to_string(word(random)) + (i % 9 == 0 ? "\n" : " ");
    return text;
}

// --top, --min-count and --format=csv cut and write a count that spilled
// as one that did not: --top=3 gives three lines, whether the spilled
// parts are merged on one thread or many.
TEST(ReportOptions, CutsWhenTheCountSpills)
{
    const std::string text = long_tail();
    expect_spills({}, text);
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{{"--top=3"}, {"--top=1000"}, {"--min-count=5"},
             {"--min-count=2", "--top=50"}, {"--format=csv"}, {"--format=csv", "--top=10"}}) {
        const Result whole = program(parallel_binary(), options, text);
        ASSERT_EQ(whole.status, 0);
        if (options[0] == "--top=3") {
            EXPECT_EQ(whole.out, shell("head -n 3", reference(text)));
        }
        for (const std::vector<std::string>& way : spilling) {
            SCOPED_TRACE(options[0] + " " + way[1] + " " + way[2]);
            expect_report(program(parallel_binary(), joined(way, options), text), whole.out);
        }
    }
}

// --fold of a count that spilled: each spilled part's words folded, spilled
// again by the part of the folded word and summed again, which gives the
// report of the same count in memory, cut and written as asked.  The
// words of a kind differ in the case of ASCII letters, and of Ä, and some
// are longer than a table's entry.
TEST(ReportOptions, FoldsWhenTheCountSpills)
{
    if (program(parallel_binary(), {"--fold"}, "").status != 0)
        GTEST_SKIP() << "this build has no case folding table (configured without Unicode's CaseFolding.txt)";
    std::map<std::string, std::int64_t> counts;
    std::string text;
    std::mt19937 random(13);
    const char* const cases[][2] = {{"Word", "word"}, {"WORD", "word"}, {"word", "word"}, {"\xc3\x84rger", "\xc3\xa4rger"},
        {"\xc3\xa4RGER", "\xc3\xa4rger"}, {"A-Long-Word-Of-The-Vocabulary-", "a-long-word-of-the-vocabulary-"},
        {"a-long-word-of-the-VOCABULARY-", "a-long-word-of-the-vocabulary-"}};
    for (int i = 0; i != 200000; ++i) {
        const auto& c = cases[random() % std::size(cases)];
        const std::string n = std::to_string(std::geometric_distribution<int>(0.0001)(random));
        text += c[0] + n + (i % 7 == 0 ? "\n" : " ");
        ++counts[c[1] + n];
    }
    expect_spills({"--fold"}, text);
    for (const std::vector<std::string>& options :
        std::vector<std::vector<std::string>>{{"--fold"}, {"--fold", "--top=3"}, {"--fold", "--min-count=3"}, {"--fold", "--format=csv"}}) {
        const Result whole = program(parallel_binary(), options, text);
        ASSERT_EQ(whole.status, 0);
        if (options.size() == 1) {
            EXPECT_EQ(whole.out, ranked_report(counts));
        }
        for (const std::vector<std::string>& way : spilling) {
            SCOPED_TRACE(options.back() + " " + way[1] + " " + way[2]);
            expect_report(program(parallel_binary(), joined(way, options), text), whole.out);
        }
    }
}

// Whether this build cuts words (it has ICU) and folds them.
bool cuts_words() { return program(parallel_binary(), {"--words"}, "").status == 0; }
bool folds() { return program(parallel_binary(), {"--fold"}, "").status == 0; }

// What wordfreq-parallel, on 1, 3 and 16 threads, and wordfreq-merge, on
// the text's report, make of text with options: each must be report.
void expect_words(const std::vector<std::string>& options, const std::string& text, const std::string& report)
{
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE("wordfreq-parallel -j "s + jobs);
        expect_report(program(parallel_binary(), joined({"-j", jobs}, options), text), report);
    }
    SCOPED_TRACE("wordfreq-merge");
    expect_report(program(merge_binary(), options, reference(text)), report);
}

// --words: each token cut into its words, checked by hand, in English and
// in the scripts that ICU's dictionaries cut; what is no word dropped;
// bytes outside UTF-8 in no word; words cut from several tokens summed,
// and under --fold, words that fold alike once cut (The, and the).  A
// combining mark just after white space belongs to the white space's
// segment in the text and begins the token here, no word either way; the
// one character that makes a word alone after white space, U+16FE4, is
// a word alone (the text's word would be the white space and it).
TEST(ReportOptions, Words)
{
    if (!cuts_words())
        GTEST_SKIP() << "this build has no ICU (configured without libicu-dev)";
    const struct {
        std::vector<std::string> options;
        std::string text, report;
    } cases[] = {
        {{"--words"},
            "The LORD, said: (and him: \"don't\" 3.14 1,000 e.g. snake_case well-known \xe2\x80\x94 ... \xe2\x80\x9cquoted\xe2\x80\x9d "
            "the\n",
            "1,000\t1\n3.14\t1\nLORD\t1\nThe\t1\nand\t1\ndon't\t1\ne.g\t1\nhim\t1\nknown\t1\nquoted\t1\nsaid\t1\nsnake_"
            "case\t1\nthe\t1\nwell\t1\n"},
        {{"--words"},
            "\xe5\x90\xbe\xe8\xbc\xa9\xe3\x81\xaf\xe7\x8c\xab\xe3\x81\xa7\xe3\x81\x82\xe3\x82\x8b\xe3\x80\x82"
            "\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xaf\xe3\x81\xbe\xe3\x81\xa0\xe7\x84\xa1\xe3\x81\x84\xe3\x80\x82",  // 吾輩は猫である。名前はまだ無い。
            "\xe3\x81\xaf\t2\n\xe3\x81\x82\xe3\x82\x8b\t1\n\xe3\x81\xa7\t1\n\xe3\x81\xbe\xe3\x81\xa0\t1\n\xe5\x90\x8d\xe5\x89\x8d\t1\n"
            "\xe5\x90\xbe\xe8\xbc\xa9\t1\n\xe7\x84\xa1\xe3\x81\x84\t1\n\xe7\x8c\xab\t1\n"},  // は ある で まだ 名前 吾輩 無い 猫
        {{"--words"},
            "\xe6\x88\x91\xe4\xbb\xac\xe4\xbb\x8a\xe5\xa4\xa9\xe5\x8e\xbb\xe5\x8c\x97\xe4\xba\xac\xe3\x80\x82",  // 我们今天去北京。
            "\xe4\xbb\x8a\xe5\xa4\xa9\t1\n\xe5\x8c\x97\xe4\xba\xac\t1\n\xe5\x8e\xbb\t1\n\xe6\x88\x91\xe4\xbb\xac\t1\n"},  // 今天 北京 去
                                                                                                                          // 我们
        {{"--words"},
            "abc\xff"
            "def \xc3 g\xe6\x97 \xed\xa0\x80h",
            "abc\t1\ndef\t1\ng\t1\nh\t1\n"},
        {{"--words"}, "\xe2\x80\x94 ... \xf0\x9f\x98\x80 , \xe2\x80\x9c", ""},
        {{"--words"}, "a-b a.b a_b a,b (a) a", "a\t4\nb\t2\na.b\t1\na_b\t1\n"},
        {{"--words"}, "The, the THE. (the", "the\t2\nTHE\t1\nThe\t1\n"},
        {{"--words", "--fold"}, "The, the THE. (the", "the\t4\n"},
        {{"--words"},
            "x \xcc\x81"
            "abc \xf0\x96\xbf\xa4",
            "abc\t1\nx\t1\n\xf0\x96\xbf\xa4\t1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.options.size() > 1 && !folds())
            continue;
        expect_words(c.options, c.text, c.report);
    }
    // A word's counts from many tokens, past what one count holds.
    const Result over = program(merge_binary(), {"--words"}, "a.\t9223372036854775807\na\t1\n");
    EXPECT_EQ(over.out, "");
    EXPECT_EQ(over.err, "wordfreq-merge: --words: the sum of a word's counts is larger than 9223372036854775807\n");
    EXPECT_EQ(over.status, 1);
}

// --exclude: the words of its files, one a line, made as the counted words
// are (cut by --words, folded by --fold), left out of the report; empty
// lines and white space around a word ignored, two words on a line both
// left out, several files taken together, standard input read for it.
TEST(ReportOptions, Exclude)
{
    const Temp_dir dir;
    const std::string stop = dir.path + "/stop", more = dir.path + "/more";
    spit(stop, "The\n\n  LORD, \r\nof and\n");
    spit(more, "b\n");
    const std::string text = "The LORD, of the land THE and b LORD.";
    expect_words({"--exclude=" + stop}, text, "LORD.\t1\nTHE\t1\nb\t1\nland\t1\nthe\t1\n");
    expect_words({"--exclude", stop, "--exclude=" + more}, text, "LORD.\t1\nTHE\t1\nland\t1\nthe\t1\n");
    expect_words({"--exclude=/dev/null"}, text, reference(text));
    if (folds())
        expect_words({"--fold", "--exclude=" + stop}, text, "b\t1\nland\t1\nlord.\t1\n");
    if (cuts_words()) {
        expect_words({"--words", "--exclude=" + stop}, text, "THE\t1\nb\t1\nland\t1\nthe\t1\n");
        if (folds())
            expect_words({"--words", "--fold", "--exclude=" + stop}, text, "b\t1\nland\t1\n");
    }
    Child r;
    r.binary = parallel_binary();
    r.args = {"--exclude=-", dir.path + "/text"};
    r.input = "the\n";
    spit(dir.path + "/text", "the cat");
    expect_report(run(r), "cat\t1\n");
}

// An --exclude that cannot be read, or that reads the standard input the
// run counts, is refused before any input is read (the input here is
// missing too); so are --words and --fold in a build without their data,
// before --exclude is read.
TEST(ReportOptions, ExcludeRefused)
{
    const Temp_dir dir;
    const std::string input = dir.path + "/missing-input";
    for (const std::string& binary : {parallel_binary(), merge_binary()}) {
        SCOPED_TRACE(binary);
        const std::string name = binary == merge_binary() ? "wordfreq-merge" : "wordfreq-parallel";
        const struct {
            std::vector<std::string> args;
            std::string err;
        } refused[] = {
            {{"--exclude=" + dir.path + "/none"}, dir.path + "/none: No such file or directory"},
            {{"--exclude", dir.path}, dir.path + ": Is a directory"},
            {{"--words", "--fold", "--exclude=" + dir.path + "/none"}, dir.path + "/none: No such file or directory"},
        };
        for (const auto& w : refused) {
            SCOPED_TRACE(w.err);
            std::vector<std::string> args = w.args;
            args.push_back(input);
            const Result res = program(binary, args, "");
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, name + ": " + w.err + "\n");
            EXPECT_EQ(res.status, 1);
        }
        const std::string usage = "\nUsage: " + name + " [OPTION]... [FILE]...\nTry '" + name + " --help' for more information.\n";
        for (const std::vector<std::string>& args :
            std::vector<std::vector<std::string>>{{"--exclude=-"}, {"--exclude=-", "-"}, {"--exclude=-", "--files0-from=-"}}) {
            SCOPED_TRACE(args.back());
            const Result res = program(binary, args, "a\n");
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, name + ": standard input cannot be read both for --exclude and as input" + usage);
            EXPECT_EQ(res.status, 1);
        }
        const Result empty = program(binary, {"--exclude="}, "");
        EXPECT_EQ(empty.err, name + ": invalid zero-length file name: --exclude" + usage);
    }
    for (const std::string& binary : {std::string(WORDFREQ_PARALLEL_BARE), std::string(WORDFREQ_MERGE_BARE)}) {
        const std::string name = binary == WORDFREQ_MERGE_BARE ? "wordfreq-merge" : "wordfreq-parallel";
        for (const std::string option : {"--words", "--fold"}) {
            SCOPED_TRACE(name + " " + option);
            const Result res = program(binary, {option, "--exclude=" + dir.path + "/none", input}, "");
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err,
                name + ": " + option
                    + (option == "--words" ? ": not in this build: it needs ICU, which was missing when it was built (Debian: libicu-dev)\n"
                                           : ": not in this build: Unicode's CaseFolding.txt was missing when it was built\n"));
            EXPECT_EQ(res.status, 1);
        }
    }
}

// --words, with --fold and --exclude, of a count that spilled, and of
// wordfreq-merge's sums that spilled: each spilled part's words made,
// spilled again by the part of the new word and summed again, which gives
// the report of the same count in memory, cut and written as asked.  The
// words that wordfreq-merge makes spill at each budget but the largest
// after some parts, and those made since are still in memory at the end
// (at 256K and 1M, not at 16K; under 200,000 tokens, at none).
TEST(ReportOptions, WordsWhenTheCountSpills)
{
    if (!cuts_words() || !folds())
        GTEST_SKIP() << "this build has no ICU or no case folding table";
    const Temp_dir dir;
    const std::string stop = dir.path + "/stop";
    spit(stop, "W1\n");
    std::mt19937 random(17);
    const char* const pieces[] = {"W", "w", "(w", "w.", "a-w", "a-long-word-of-the-vocabulary-", "\xc3\x84rger,"};
    std::string text;
    for (int i = 0; i != 140000; ++i)
        text += pieces[random() % std::size(pieces)] + std::to_string(std::geometric_distribution<int>(0.0001)(random))
            + (i % 7 == 0 ? "\n" : " ");
    const std::string report = dir.path + "/report";
    spit(report, reference(text));
    for (const std::vector<std::string>& options :
        std::vector<std::vector<std::string>>{{"--words"}, {"--words", "--fold", "--exclude=" + stop}, {"--words", "--top=3"},
            {"--words", "--min-count=3"}, {"--words", "--format=csv"}}) {
        const Result whole = program(parallel_binary(), options, text);
        ASSERT_EQ(whole.status, 0);
        if (options.size() == 1) {
            expect_spills(options, text);
        }
        for (const std::vector<std::string>& way : spilling) {
            SCOPED_TRACE(options.back() + " " + way[1] + " " + way[2]);
            expect_report(program(parallel_binary(), joined(way, options), text), whole.out);
        }
        for (const char* memory : {"--memory=16K", "--memory=256K", "--memory=1M"}) {
            SCOPED_TRACE(options.back() + " wordfreq-merge "s + memory);
            expect_report(program(merge_binary(), joined({memory, report}, options), ""), whole.out);
            const Result spilled = program(merge_binary(), joined({memory, "-T", dir.path + "/none", report}, options), "");
            EXPECT_EQ(spilled.err, "wordfreq-merge: " + dir.path + "/none: No such file or directory\n") << "the sums did not spill";
        }
    }
}

// The values taken and those refused, by both programs.
TEST(ReportOptions, Options)
{
    for (const std::string& binary : {parallel_binary(), merge_binary()}) {
        SCOPED_TRACE(binary);
        const bool merge = binary == merge_binary();
        const std::string input = merge ? "b\t2\na\t1\n" : "b a b\n";
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--top=9999999999999999999"},
                 {"--top=18446744073709551615"}, {"--top=018446744073709551615"}, {"--top", "02"}, {"--min-count=1"}, {"--min", "1"},
                 {"--format=tsv"}, {"--form", "tsv"}, {"--fol", "--top=5"}, {"--exc=/dev/null"}}) {
            SCOPED_TRACE(args[0]);
            expect_report(program(binary, args, input), "b\t2\na\t1\n");
        }
        expect_report(program(binary, {"--min-count=9223372036854775807"}, input), "");
        const std::string name = merge ? "wordfreq-merge" : "wordfreq-parallel";
        const std::string usage = "Usage: " + name + " [OPTION]... [FILE]...\nTry '" + name + " --help' for more information.\n";
        // Any number of lines up to 2^64-1; a count up to the largest.
        const std::string lines = "invalid number of lines (from 1 to 18446744073709551615)",
                          count = "invalid count (from 1 to 9223372036854775807)";
        const struct {
            std::vector<std::string> args;
            std::string err;
        } wrong[] = {
            {{"--top=0"}, lines + ": 0"},
            {{"--top=-1"}, lines + ": -1"},
            {{"--top=1K"}, lines + ": 1K"},
            {{"--top="}, lines},
            {{"--top=18446744073709551616"}, lines + ": 18446744073709551616"},
            {{"--top"}, "option requires an argument: --top"},
            {{"--min-count=0"}, count + ": 0"},
            {{"--min-count=9223372036854775808"}, count + ": 9223372036854775808"},
            {{"--min-count=x"}, count + ": x"},
            {{"--format=json"}, "invalid format (tsv or csv): json"},
            {{"--format=CSV"}, "invalid format (tsv or csv): CSV"},
            {{"--format="}, "invalid format (tsv or csv)"},
            {{"--fold=1"}, "option doesn't allow an argument: --fold"},
            {{"--words=1"}, "option doesn't allow an argument: --words"},
            {{"--exclude"}, "option requires an argument: --exclude"},
            {{"--fo=1"}, "ambiguous option: --fo=1"},
            {{"--f"}, "ambiguous option: --f"},
        };
        for (const auto& w : wrong) {
            SCOPED_TRACE(w.err);
            const Result res = program(binary, w.args, input);
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, name + ": " + w.err + "\n" + usage);
            EXPECT_EQ(res.status, 1);
        }
    }
    for (const std::string option : {"--words", "--fold", "--exclude=/dev/null"}) {
        const Result both = program(merge_binary(), {"--ranked", option}, "a\t1\n");
        EXPECT_EQ(both.out, "");
        EXPECT_EQ(both.err,
            "wordfreq-merge: " + option.substr(0, option.find('='))
                + " cannot be used with --ranked\nUsage: wordfreq-merge [OPTION]... [FILE]...\n"
                  "Try 'wordfreq-merge --help' for more information.\n");
        EXPECT_EQ(both.status, 1);
    }
}

}  // namespace
