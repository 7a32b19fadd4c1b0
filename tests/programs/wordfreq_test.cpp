// Black-box tests: run the built wordfreq with given standard input and
// check the bytes on standard output, standard error and the exit status.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

// ------------------------------------------------------------ the report

struct Case {
    const char* name;
    std::string input;
    std::string report;
};

TEST(Report, Table)
{
    const Case cases[] = {
        {"empty input", "", ""},
        {"separators only", " \t\n\v\f\r\r\n  ", ""},
        {"one word", "a", "a\t1\n"},
        {"ranked by count", "b a b\n", "b\t2\na\t1\n"},
        {"mixed separator runs", "a  \tb\r\n\f\va", "a\t2\nb\t1\n"},
        {"CRLF lines", "one\r\none\r\n", "one\t2\n"},
        {"last word without line feed", "a b", "a\t1\nb\t1\n"},
        {"NUL is a word byte", "a\0b ab \0 "s, "\0\t1\na\0b\t1\nab\t1\n"s},
        {"high bytes never split", "x\xA0y z\xC2\xA0z \xFF", "x\xA0y\t1\nz\xC2\xA0z\t1\n\xFF\t1\n"},
        {"other control bytes are word bytes",
            "\x1b"
            "a a \x7f \x01",
            "\x01\t1\n\x1b"
            "a\t1\na\t1\n\x7f\t1\n"},
        {"case matters", "the The Zebra apple", "The\t1\nZebra\t1\napple\t1\nthe\t1\n"},
        {"punctuation belongs to the word", "end end. end, don't - end", "end\t2\n-\t1\ndon't\t1\nend,\t1\nend.\t1\n"},
        {"digits compare as bytes", "9 10 007 7", "007\t1\n10\t1\n7\t1\n9\t1\n"},
        {"prefixes first", "abc ab a a\0 "s, "a\t1\na\0\t1\nab\t1\nabc\t1\n"s},
        {"high bytes after ASCII", "\xE9t\xE9 zebra", "zebra\t1\n\xE9t\xE9\t1\n"},
        {"ties in byte order", "x y y z", "y\t2\nx\t1\nz\t1\n"},
        {"count 10 before 9", "a a a a a a a a a b b b b b b b b b b", "b\t10\na\t9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(run(c.input), c.report);
    }
}

// Equal counts stay in byte order however many distinct words there are.
TEST(Report, TiesInByteOrderAtAnySize)
{
    for (const int distinct : {16, 17, 1000, 100000}) {
        SCOPED_TRACE(distinct);
        std::vector<std::string> words;
        for (int i = 0; i < distinct; ++i)
            words.push_back("w" + std::to_string(i * 7919 % distinct));
        std::string input, report = "common\t2\n";
        for (const auto& w : words)
            input += w + " ";
        input += "common common";
        std::sort(words.begin(), words.end());
        for (const auto& w : words)
            report += w + "\t1\n";
        expect_report(run(input), report);
    }
}

// Equal counts in byte order where the words agree far past their first 8
// bytes: many words on a few long common prefixes, their ends drawn from
// bytes that sort first and last (NUL, 0xff), words ending where others go
// on, and short words that only zero bytes tell apart.  Most words come
// once and a third of the drawn ones twice, so that both counts are long
// runs of ties.  The words reach the ranking in the table's order, which
// follows the run's key: words that differ only in trailing NULs, whose
// hashes differ only by their lengths, come in byte order under many
// keys, so the input is counted under several.
TEST(Report, TiesBeyondThePrefix)
{
    std::mt19937 rng(17);
    const std::string prefixes[]
        = {"", "ab", "abcdefg", "abcdefgh", "abcdefghijkl", "/usr/share/doc/" + std::string(40, 'p'), std::string(300, 'x')};
    const std::string ends[] = {"", std::string(1, '\0'), "\xff", "a", "b", "ab"};
    std::string input;
    for (int i = 0; i < 6000; ++i) {
        std::string w = prefixes[rng() % std::size(prefixes)];
        for (unsigned parts = rng() % 5; parts != 0; --parts)
            w += ends[rng() % std::size(ends)];
        if (w.empty())
            continue;
        input += w + (i % 3 == 0 ? " " + w : "") + "\n";
    }
    // Pairs of words that only their last byte tells apart, in random order.
    for (int i = 0; i < 400; ++i)
        input += prefixes[5] + static_cast<char>(rng() % 200 + 33) + static_cast<char>(rng() % 2 + 'a') + "\n";
    // Words each a byte longer than another, longest first, and beside each
    // the same with one more byte that sorts after it.
    for (int j = 100; j >= 0; --j)
        input += std::string(static_cast<std::size_t>(9 + j), 's') + " " + std::string(static_cast<std::size_t>(9 + j), 's') + "t\n";
    // "ab" and up to 9 NULs, longest first, which the prefix alone cannot
    // tell apart, in a run of more words with the same prefix.
    for (int n = 9; n >= 0; --n)
        input += "ab" + std::string(static_cast<std::size_t>(n), '\0') + "\n";
    for (int i = 0; i < 60; ++i)
        input += "ab" + std::string(6, '\0') + std::to_string(rng() % 1000) + "\n";
    const std::string report = reference(input);
    for (int key = 0; key != 8; ++key)
        expect_report(run(input), report);
}

// Lengths on either side of the places where the table and the records
// change how they keep a word (8 bytes in one load, 11 inside an entry,
// 16 inside a record, 64 KiB in a chunk of its own, 256 KiB in one read)
// and others.  Each word comes
// twice, beside two near misses: the same bytes but the last, and the
// same bytes but the first.
TEST(Report, WordLengths)
{
    const std::size_t lengths[] = {2, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 63, 64, 65, 128, 129, 1000, 4095, 4096, 4097, 65535, 65536,
        65537, 100000, 262143, 262144, 262145};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string w;
        for (std::size_t i = 0; i != length; ++i)
            w += static_cast<char>('a' + i % 26);
        std::string last = w, first = w;
        last.back() = '!';
        first.front() = '!';
        expect_report(run(w + "\n" + last + " " + first + "\t" + w), w + "\t2\n" + first + "\t1\n" + last + "\t1\n");
    }
}

// Every byte value beside word bytes, alone, and between two of them: only
// the six separators split a word.
TEST(Report, EveryByteValue)
{
    std::string input;
    for (int b = 0; b != 256; ++b) {
        const char c = static_cast<char>(b);
        input += "x"s + c + "y " + c + " x" + c + " " + c + "y\n";
    }
    expect_report(run(input), reference(input));
}

// Many distinct words, short and long: enough long ones to fill several of
// the table's storage chunks (two long words alike in the bits of hash
// their entries keep are counters_test's).  Every word comes again after
// the table has doubled past many pieces (see Counters::grow), where a
// slot lost in the doubling would give it a second entry.
TEST(Report, ManyDistinctWords)
{
    std::string input;
    std::mt19937_64 gen(7);
    for (int i = 0; i != 400000; ++i) {
        const std::string n = std::to_string(gen());
        const std::string short_word = n.substr(0, 11 + i % 2), long_word = "long-" + n + n.substr(0, i % 20);
        input += short_word + " " + long_word + (i % 3 == 0 ? " " + short_word + " " + long_word + "\n" : "\n");
    }
    input += input;
    expect_report(run(input), reference(input));
}

TEST(Report, HundredMegabyteWord)
{
    Child r;
    r.input = std::string(100'000'000, '\xAB');  // NOLINT(bugprone-string-constructor): a 100 MB word on purpose
    r.input[50'000'000] = '\0';
    const std::string expected = r.input + "\t1\n";
    r.input = "\n" + r.input;
    expect_report(run(r), expected);
}

TEST(Report, Counts)
{
    for (const int count : {9, 10, 1000, 1000000}) {
        SCOPED_TRACE(count);
        std::string input;
        for (int i = 0; i < count; ++i)
            input += "w\n";
        expect_report(run(input + "z"), "w\t" + std::to_string(count) + "\nz\t1\n");
    }
}

// A count past 2^32 (the table's entry keeps its low 32 bits, and the
// rest is carried) is counted and printed exactly.
TEST(Report, CountBeyond32Bits)
{
    if (sanitized)
        GTEST_SKIP() << "8 GB of input is too slow under the sanitizers";
    Child r;
    for (int i = 0; i < (1 << 19); ++i)
        r.input += "x ";
    r.repeat = 8193;  // 8193 * 2^19 = 2^32 + 2^19 words
    expect_report(run(r), "x\t4295491584\n");
}

// ---------------------------------------------------------------- reading

// Words that straddle the boundary of a read, at offsets around it.  From
// a regular file each read(2) fills the whole buffer.
TEST(Reading, WordsAcrossReadBoundaries)
{
    for (const std::size_t boundary : {std::size_t{65536}, std::size_t{262144}}) {
        for (std::size_t at = boundary - 20; at <= boundary + 20; ++at) {
            SCOPED_TRACE(at);
            std::string input(at - 3, ' ');
            input += "abcdef ghijkl abcdef";  // the first word straddles near at
            Child r;
            r.in = In::file;
            r.input = input + " " + std::string(boundary, 'z') + " z" + " ghijkl";
            expect_report(run(r), "abcdef\t2\nghijkl\t2\nz\t1\n" + std::string(boundary, 'z') + "\t1\n");
        }
    }
}

// A word of 70,000 bytes carried across the first read's end, whose buffer
// the table takes over and cuts to size, is the new word that makes the
// table double (768 words fill its first 1,024 slots to three quarters):
// the table must then look the word up by its own copy, as the cut may
// have moved the buffer.  glibc cuts a block in place, so a build that
// uses the buffer left behind fails only under the sanitizers.
TEST(Reading, CarriedWordThatGrowsTheTable)
{
    constexpr std::size_t first_read = 262144;
    std::string input;
    for (int i = 0; i != 768; ++i)
        input += "w" + std::to_string(i) + " ";
    input.resize(first_read - 100, ' ');
    input += std::string(70000, 'L') + "\n";
    Child r;
    r.in = In::file;
    r.input = input;
    expect_report(run(r), reference(input));
}

// A last read shorter than the one before leaves that read's bytes in the
// buffer past its end; they must count for nothing.  From a regular file
// the first read takes 256 KiB and the second the 60 bytes left, whose
// last word ends the input without a separator, next to old bytes that
// look like words.
TEST(Reading, OldBytesPastAShortRead)
{
    constexpr std::size_t first_read = 262144;
    std::string input;
    while (input.size() < first_read)
        input += "w ";
    input.replace(60, 4, " q r");
    input += std::string(57, 'x') + " ab";
    Child r;
    r.in = In::file;
    r.input = input;
    expect_report(run(r), reference(input));
}

TEST(Reading, TrickledThroughAPipe)
{
    Child r;
    r.input = "alpha beta\ngamma\talpha  beta alpha\r\n";
    r.piece = 3;
    expect_report(run(r), "alpha\t3\nbeta\t2\ngamma\t1\n");
}

// A pipe on standard input is widened to 1 MiB, so that its writer can
// run ahead of the reads.
TEST(Reading, InputPipeWidened)
{
    if (!wide_pipes_allowed())
        GTEST_SKIP() << "pipes may not hold 1 MiB here";
    Child r;
    r.input = "pipe pipe wide\n";
    const Result res = run(r);
    expect_report(res, "pipe\t2\nwide\t1\n");
    EXPECT_EQ(res.in_pipe_size, 1 << 20);
}

TEST(Reading, NonBlockingInputIsWaitedFor)
{
    Child r;
    r.in = In::nonblocking_pipe;
    r.input = "later later words";
    r.piece = 5;
    expect_report(run(r), "later\t2\nwords\t1\n");
}

TEST(Reading, ArgumentsAndEnvironmentIgnored)
{
    const std::string input = "b \xC3\xA9 a\xA0"
                              "a B b\n";
    const Result plain = run(input);
    expect_report(plain,
        "b\t2\nB\t1\na\xA0"
        "a\t1\n\xC3\xA9\t1\n");
    Child r;
    r.input = input;
    r.args = {"--help", "-n", "/etc/passwd", "--fold", "--top=1", "--format=csv"};  // the report options are wordfreq-parallel's
    r.env = {"LC_ALL=en_US.UTF-8", "LANG=de_DE.UTF-8", "LC_CTYPE=C.UTF-8", "POSIXLY_CORRECT=1"};
    expect_report(run(r), plain.out);
}

// A non-blocking output pipe of one page, read as it fills: most writes
// of the long report lines come up short or find the pipe full, and each
// must go on from where the last one stopped, in a line made whole and in
// one written in two parts (a word longer than 64 KiB).
TEST(Writing, ShortWritesToANonBlockingPipe)
{
    std::string input;
    for (int i = 0; i != 602; ++i) {
        const std::size_t length = i < 600 ? static_cast<std::size_t>(i * 7919 % 12000 + 1) : std::size_t{70000} * (i - 598);
        for (std::size_t k = 0; k != length; ++k)  // no byte repeats the one before it
            input += static_cast<char>('a' + (i + k) % 26);
        input += i % 5 == 0 ? "\n" : " ";
    }
    Child r;
    r.input = input;
    r.out = Out::nonblocking_pipe;
    expect_report(run(r), reference(input));
}

// A line longer than the pipe, written to a non-blocking pipe of one
// page: the write stops at the page's edge, which falls 1, 2 and 3 bytes
// into the line's tail ("\t12\n") after a word of 17 pages less 1 to 3
// bytes, and the next write must go on from there, inside the tail.
TEST(Writing, ShortWriteEndsInsideTheTail)
{
    for (const std::size_t short_of_page : {1, 2, 3, 4}) {
        SCOPED_TRACE(short_of_page);
        const std::string word(std::size_t{17} * 4096 - short_of_page, 'q');
        std::string input;
        for (int i = 0; i != 12; ++i)
            input += word + "\n";
        Child r;
        r.input = input;
        r.out = Out::nonblocking_pipe;
        expect_report(run(r), word + "\t12\n");
    }
}

// ---------------------------------------------------------- hostile input

// The inverse of an odd number modulo 2^64, by Newton's iteration.
std::uint64_t inverse(std::uint64_t odd)
{
    std::uint64_t x = odd;  // right in the low 3 bits; each step doubles that
    for (int i = 0; i != 5; ++i)
        x *= 2 - odd * x;
    return x;
}

bool has_separator(std::uint64_t bytes)
{
    for (int i = 0; i != 8; ++i) {
        const auto c = static_cast<unsigned char>(bytes >> (8 * i));
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return true;
    }
    return false;
}

std::string little_endian_bytes(std::uint64_t v)
{
    std::string s;
    for (int i = 0; i != 8; ++i)
        s += static_cast<char>(v >> (8 * i));
    return s;
}

// Words that collide in hash functions with fixed constants, such as
// wordfreq once had: 8-byte words whose hashes share their top 33 bits
// under (head * C1) ^ (tail * C2), and 16-byte words with one and the same
// 64-bit hash under a multiply-xorshift chain.  Against those functions
// each new word probed past all the earlier ones.
std::vector<std::string> words_crafted_against_fixed_hashes(int n)
{
    constexpr std::uint64_t c1 = 0x9e3779b97f4a7c15, c2 = 0xbf58476d1ce4e5b9, c3 = 0x94d049bb133111eb;
    const auto mix = [](std::uint64_t h) {
        h *= c3;
        return h ^ (h >> 29);
    };
    const auto unmix = [](std::uint64_t h) { return (h ^ (h >> 29) ^ (h >> 58)) * inverse(c3); };
    std::vector<std::string> words;
    const std::uint64_t tail = (std::uint64_t{8} << 32) * c2, top = 0x5555555555555555 & ~((std::uint64_t{1} << 31) - 1);
    for (std::uint64_t low = 0; static_cast<int>(words.size()) < n; ++low) {
        const std::uint64_t head = ((top | low) ^ tail) * inverse(c1);
        if (!has_separator(head))
            words.push_back(little_endian_bytes(head));
    }
    const std::uint64_t start = 0x9e3779b97f4a7c15 ^ 16, target = unmix(0x0123456789abcdef);
    for (std::uint64_t first = 0x4141414141414141; static_cast<int>(words.size()) < 2 * n; ++first) {
        const std::uint64_t second = mix(start ^ first) ^ target;
        if (!has_separator(first) && !has_separator(second))
            words.push_back(little_endian_bytes(first) + little_endian_bytes(second));
    }
    return words;
}

TEST(Hostile, WordsCraftedToCollideAreCountedExactly)
{
    const std::vector<std::string> words = words_crafted_against_fixed_hashes(20000);
    std::string input;
    for (std::size_t i = 0; i != words.size(); ++i)
        input += words[i] + (i % 3 == 0 ? " " + words[i] + "\n" : "\n");
    expect_report(run(input), reference(input));
}

// ------------------------------------------------------------------ memory

// Memory follows the distinct words, not the input: a word of 4 MB read
// 50 times, each time followed by a new word of 100 KB, all through a
// pipe, so that every word is carried across reads.  That is 205 MB of
// input and 9 MB of distinct words; a buffer left behind by each long word
// would take 200 MB.
TEST(Memory, CarriedWordsPinNoBuffers)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    const std::string big(4'000'000, 'B');  // NOLINT(bugprone-string-constructor): a 4 MB word on purpose
    std::vector<std::string> distinct;
    std::string input;
    for (int i = 0; i != 50; ++i) {
        distinct.push_back(std::string(100'000, 'd') + std::to_string(i));
        input += big + "\n" + distinct.back() + "\n";
    }
    std::sort(distinct.begin(), distinct.end());
    std::string report = big + "\t50\n";
    for (const std::string& w : distinct)
        report += w + "\t1\n";
    Child r;
    r.input = input;
    r.address_space = 100 << 20;
    expect_report(run(r), report);
}

// One word of N bytes takes little more than N bytes of address space:
// a word of 300 MB, read through a pipe and from a file, under a limit of
// 450 MB, which a buffer that doubles as it grows (768 MB), or the table's
// copy of the word beside the buffer, would exceed.
TEST(Memory, OneHugeWord)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    const std::string word(300'000'000, 'h');  // NOLINT(bugprone-string-constructor): a 300 MB word on purpose
    for (const In in : {In::pipe, In::file}) {
        Child r;
        r.input = word;
        r.in = in;
        r.address_space = 450'000'000;
        const Result res = run(r);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out.size(), word.size() + 3);
        EXPECT_TRUE(res.out.starts_with(word) && res.out.ends_with("\t1\n"));
    }
}

// ---------------------------------------------------------------- failures

// Standard input or output that cannot be used: the message, the status,
// and no report.  An empty report needs no output at all, so it succeeds.
TEST(Failures, UnusableDescriptors)
{
    struct Descriptors {
        const char* name;
        In in;
        Out out;
        std::string input, err;
        int status;
    };
    const Descriptors cases[] = {
        {"input closed", In::closed, Out::pipe, "", "wordfreq: read error: Bad file descriptor\n", 1},
        {"input is a directory", In::directory, Out::pipe, "", "wordfreq: read error: Is a directory\n", 1},
        {"output full", In::pipe, Out::dev_full, "a b c", "wordfreq: write error: No space left on device\n", 1},
        {"output closed", In::pipe, Out::closed, "a b c", "wordfreq: write error: Bad file descriptor\n", 1},
        {"empty report, output closed", In::pipe, Out::closed, " \n ", "", 0},
    };
    for (const Descriptors& c : cases) {
        SCOPED_TRACE(c.name);
        Child r;
        r.in = c.in;
        r.out = c.out;
        r.input = c.input;
        const Result res = run(r);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.status, c.status);
    }
}

// Output that fails part-way leaves an exact prefix of the report.
TEST(Failures, OutputFailsPartWay)
{
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += "word" + std::to_string(i) + " ";
    const std::string full = reference(input);
    for (const rlim_t limit : {rlim_t{1}, rlim_t{4096}, rlim_t{100000}}) {
        SCOPED_TRACE(limit);
        Child r;
        r.input = input;
        r.out = Out::file;
        r.file_size = limit;
        r.ignore_sigxfsz = true;
        const Result res = run(r);
        EXPECT_EQ(res.out, full.substr(0, limit));
        EXPECT_EQ(res.err, "wordfreq: write error: File too large\n");
        EXPECT_EQ(res.status, 1);
    }
}

TEST(Failures, ReaderLeaves)
{
    std::string input;
    for (int i = 0; i < 200000; ++i)
        input += std::to_string(i) + "\n";
    Child r;
    r.input = input;
    r.leave_after = 1;
    const Result quiet = run(r);
    EXPECT_EQ(quiet.signal, SIGPIPE);
    EXPECT_EQ(quiet.err, "");

    r.ignore_sigpipe = true;
    const Result loud = run(r);
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, "wordfreq: write error: Broken pipe\n");
}

TEST(Failures, OutOfMemory)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string distinct;  // many distinct words: memory runs out while counting
    for (int i = 0; i < 3000000; ++i)
        distinct += std::to_string(i) + " ";
    const std::string one_word(300'000'000, 'x');  // NOLINT(bugprone-string-constructor): runs out while reading a word
    for (const std::string* input : {&std::as_const(distinct), &one_word}) {
        Child r;
        r.input = *input;
        r.address_space = 64 << 20;
        const Result res = run(r);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "wordfreq: out of memory\n");
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.signal, 0);
    }
}

// ------------------------------------------------------------ differential

// Random byte soups with NUL and high bytes, checked against the plain
// reference counter.  Each round draws how often a separator comes, from
// every other byte to one in thousands, so that short words and long ones
// both occur.  The seed is Google Test's: --gtest_random_seed=N repeats a
// run, and a failure names its seed.
TEST(Differential, RandomInputs)
{
    const int seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 gen(static_cast<unsigned>(seed));
    const std::string separators = " \t\n\v\f\r", letters = "\0\xFF\x80\xA0\xC2\x01\x7F\x08\x0E\x1F!aAbB.,'-9"s;
    for (int round = 0; round < 2000; ++round) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 20000 : 300)(gen);
        const double density = std::pow(10.0, std::uniform_real_distribution<double>(-3.5, -0.3)(gen));
        const std::size_t alphabet = std::uniform_int_distribution<std::size_t>(1, letters.size())(gen);
        std::bernoulli_distribution separator(density);
        std::string input;
        for (std::size_t i = 0; i < length; ++i)
            input += separator(gen) ? separators[gen() % separators.size()] : letters[gen() % alphabet];
        const Result res = run(input);
        ASSERT_EQ(first_difference(res.out, reference(input)), "") << "--gtest_random_seed=" << seed << ", round " << round;
        ASSERT_EQ(res.status, 0) << "--gtest_random_seed=" << seed << ", round " << round;
    }
}

// --------------------------------------------------------- injected faults

// Input that reaches every allocation point: short words and long ones,
// enough distinct words that the table doubles several times, and a word
// of 300 KB that runs across reads.
std::string fault_input()
{
    std::string input;
    for (int i = 0; i < 5000; ++i)
        input.append("w").append(std::to_string(i)).append(i % 7 == 0 ? "\n" : " ");  // (GCC 12 warns falsely on "w" + string)
    for (int i = 0; i < 100; ++i)
        input += "a-word-longer-than-an-entry-" + std::to_string(i % 40) + " ";
    return input + std::string(300000, 'L') + "\nend";
}

// A run of wordfreq with the fault shim preloaded.
Result run_with_fault(const std::string& input, const std::string& fault, const std::string& counts = "")
{
    Child r;
    r.input = input;
    r.in = In::file;  // reads of a regular file come out the same every run
    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT=" + fault};
    if (!counts.empty())
        r.env.push_back("WORDFREQ_FAULT_COUNTS=" + counts);
    return run(r);
}

struct Calls {
    unsigned long reads = 0, writes = 0, allocations = 0, random_draws = 0;
};

Calls count_calls(const std::string& input)
{
    const std::string path = temp_path("counts");
    expect_report(run_with_fault(input, "none", path), reference(input));
    Calls c;
    std::istringstream(slurp(path)) >> c.reads >> c.writes >> c.allocations >> c.random_draws;
    unlink(path.c_str());
    return c;
}

// Each read and write fails in turn with each error, at the first, a
// middle and the last call.  A real error stops the run with a message
// and no report, or an exact prefix of it; EINTR and EAGAIN are retried.
TEST(Faults, ReadsAndWrites)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const std::string input = fault_input(), full = reference(input);
    const Calls calls = count_calls(input);
    ASSERT_GE(calls.reads, 3u);
    ASSERT_GT(calls.writes, 5000u);
    for (const std::string call : {"read", "write"}) {
        const unsigned long total = call == "read" ? calls.reads : calls.writes;
        for (const unsigned long nth : {1ul, (total + 1) / 2, total}) {
            std::size_t prefix = 0;  // the lines written before the failing write
            for (unsigned long line = 1; call == "write" && line < nth; ++line)
                prefix = full.find('\n', prefix) + 1;
            for (const int error : {EIO, ENOSPC, EBADF, EPIPE, EFBIG}) {
                SCOPED_TRACE(call + ":" + std::to_string(nth) + ":" + std::strerror(error));
                const Result res = run_with_fault(input, call + ":" + std::to_string(nth) + ":" + std::to_string(error));
                EXPECT_EQ(res.out, full.substr(0, prefix));
                EXPECT_EQ(res.err, "wordfreq: " + call + " error: " + std::strerror(error) + "\n");
                EXPECT_EQ(res.status, 1);
            }
            for (const int error : {EINTR, EAGAIN}) {
                SCOPED_TRACE(call + ":" + std::to_string(nth) + ":" + std::strerror(error));
                expect_report(run_with_fault(input, call + ":" + std::to_string(nth) + ":" + std::to_string(error)), full);
            }
        }
    }
}

// Each allocation fails in turn, until a run completes: every one of them
// ends in the message, exit status 1 and no report at all.
TEST(Faults, EveryAllocation)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const std::string input = fault_input();
    const Calls calls = count_calls(input);
    ASSERT_GT(calls.allocations, 10u);
    for (unsigned long nth = 1; nth <= calls.allocations; ++nth) {
        SCOPED_TRACE(nth);
        const Result res = run_with_fault(input, "new:" + std::to_string(nth));
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "wordfreq: out of memory\n");
        EXPECT_EQ(res.status, 1);
    }
    expect_report(run_with_fault(input, "new:" + std::to_string(calls.allocations + 1)), reference(input));
}

// A kernel without getrandom(2) (ENOSYS) or a sandbox that forbids it
// (EPERM): the key comes from the random bytes given at exec, and the
// report is the same.
TEST(Faults, RandomKeyRefused)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const std::string input = fault_input();
    ASSERT_EQ(count_calls(input).random_draws, 1u);  // the shim stands between wordfreq and the kernel
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        expect_report(run_with_fault(input, "getrandom:1:" + std::to_string(error)), reference(input));
    }
}

}  // namespace
