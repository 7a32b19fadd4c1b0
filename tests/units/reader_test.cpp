// The reading of report lines, from inside.  parse_line takes a line
// without its line feed: a word of one or more bytes, none of them one of
// the six separators, a tab, and a count from 1 to 2^63-1 in decimal,
// without sign or leading zero; any other line is a failure that names
// the file and the line and says what is wrong.  Line_reader gives a
// report's lines, read a buffer at a time, and a last line without its
// line feed is a failure.  Both it and wordfreq's scan cut their reads by
// Carried_reads, whose words are tested here too, at reads of a few bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/carry.hpp"
#include "core/word.hpp"
#include "report/reader.hpp"
#include "sys/failure.hpp"

namespace {

using namespace std::string_literals;  // "a\0"s keeps its NUL

constexpr std::string_view file = "reports/part-7";
constexpr std::uint64_t line_number = 12345678901;  // past 32 bits

// What parse_line makes of line, held in a buffer that goes on past the
// line with bytes that would make a report line of it if they were read:
// a tab, digits and a line feed.
struct Parsed {
    bool parsed = false;
    std::string word;
    std::int64_t count = 0;
    wordfreq::Failure failure;
};

Parsed parse(const std::string& line)
{
    const std::string buffer = line + "\t97\n";
    Parsed p;
    try {
        const wordfreq::Report_line r = wordfreq::parse_line(buffer.data(), line.size(), file, line_number);
        p.parsed = true;
        p.word = std::string(r.word);
        p.count = r.count;
    } catch (const wordfreq::Failure& f) {
        p.failure = f;
    }
    return p;
}

TEST(ParseLine, TakesReportLines)
{
    const struct {
        std::string line, word;
        std::int64_t count;
    } cases[] = {
        {"a\t1", "a", 1},
        {"word\t42", "word", 42},
        {"a\t1234567890", "a", 1234567890},
        {"a\t4294967296", "a", 4294967296},
        {"a\t1000000000000000000", "a", 1000000000000000000},
        {"a\t9223372036854775807", "a", 9223372036854775807},
        {"\0\t7"s, "\0"s, 7},
        {"x\0y\t3"s, "x\0y"s, 3},
        // Bytes that are not among the six separators, though some are
        // white space elsewhere (0x1c to 0x1f, 0x85, 0xa0).
        {"\x01\x08\x0e\x1c\x1f\x7f\x80\x85\xa0\xff\t5", "\x01\x08\x0e\x1c\x1f\x7f\x80\x85\xa0\xff", 5},
        {"!~\t10", "!~", 10},
        {std::string(1000, 'w') + "\t999", std::string(1000, 'w'), 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const Parsed p = parse(c.line);
        ASSERT_TRUE(p.parsed) << p.failure.message();
        EXPECT_EQ(p.word, c.word);
        EXPECT_EQ(p.count, c.count);
    }
}

TEST(ParseLine, RefusesOtherLines)
{
    constexpr const char* not_decimal = "the count is not a decimal number";
    constexpr const char* separator = "the word holds a separator byte";
    constexpr const char* too_large = "the count is larger than 9223372036854775807";
    const struct {
        std::string line;
        const char* message;
    } cases[] = {
        {"", "empty line"},
        {"a", "no tab after the word"},
        {"a 1", "no tab after the word"},
        {"\t1", "empty word"},
        {"\t", "empty word"},
        {"a\t", "no count after the tab"},
        {"a b\t1", separator},
        {" a\t1", separator},
        {"a\n\t1", separator},
        {"a\v\t1", separator},
        {"a\f\t1", separator},
        {"a\r\t1", separator},
        {"a\t0", "the count is zero"},
        {"a\t00", "the count has a leading zero"},
        {"a\t01", "the count has a leading zero"},
        {"a\t0x1", "the count has a leading zero"},
        {"a\t+1", not_decimal},
        {"a\t-1", not_decimal},
        {"a\t 1", not_decimal},
        {"a\t1 ", not_decimal},
        {"a\t1\r", not_decimal},  // a line that ended in CR LF
        {"a\t1\n", not_decimal},  // a line feed inside the line
        {"a\t1\t", not_decimal},
        {"a\tb\t1", not_decimal},  // the word ends at the first tab
        {"a\t1\0"s, not_decimal},
        {"a\t/", not_decimal},  // the bytes either side of the digits
        {"a\t:", not_decimal},
        {"a\t1a", not_decimal},
        {"a\t1.5", not_decimal},
        {"a\t1e3", not_decimal},
        {"a\t\xd9\xa1", not_decimal},  // a digit one, but not an ASCII one
        {"a\t9223372036854775808", too_large},
        {"a\t10000000000000000000", too_large},
        {"a\t18446744073709551615", too_large},
        {"a\t18446744073709551617", too_large},  // 2^64 + 1, which wraps to 1 in 64 bits
        {"a\t92233720368547758070", too_large},
        {"a\t99999999999999999999999999", too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const Parsed p = parse(c.line);
        ASSERT_FALSE(p.parsed) << "parsed as " << testing::PrintToString(p.word) << " " << p.count;
        EXPECT_EQ(p.failure.message(), c.message);
        EXPECT_EQ(p.failure.what(), file);
        EXPECT_EQ(p.failure.line(), line_number);
        EXPECT_EQ(p.failure.error(), 0);
    }
}

// The lines that a Line_reader gives for input, read size bytes at a
// time from a pipe, and the failure that ends them, if one does.
struct Read {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> numbers;  // number() after each line
    std::string message;                 // empty if none
    std::uint64_t line = 0;
};

Read read_lines(const std::string& input, std::size_t size)
{
    int fds[2];
    if (pipe(fds) != 0)
        ADD_FAILURE() << "no pipe";
    if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "short write to the pipe";
    close(fds[1]);
    Read r;
    try {
        wordfreq::Line_reader reader(fds[0], file, size);
        std::string_view line;
        while (reader.next(line, [] {})) {
            r.lines.emplace_back(line);
            r.numbers.push_back(reader.number());
        }
    } catch (const wordfreq::Failure& f) {
        EXPECT_EQ(f.what(), file);
        r.message = f.message();
        r.line = f.line();
    }
    close(fds[0]);
    return r;
}

TEST(LineReader, GivesLinesAcrossReads)
{
    const std::string long_line = std::string(5000, 'w') + "\t1";
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        std::uint64_t unfinished;  // the number of a last line without its line feed, or 0
    } cases[] = {
        {"no input", "", {}, 0},
        {"one line", "a\t1\n", {"a\t1"}, 0},
        {"lines", "a\t1\nbb\t22\nccc\t333\n", {"a\t1", "bb\t22", "ccc\t333"}, 0},
        {"empty lines", "\n\na\t1\n\n", {"", "", "a\t1", ""}, 0},
        {"NUL bytes", "a\0\t1\n\0\n"s, {"a\0\t1"s, "\0"s}, 0},
        {"a line longer than the reads", "a\t1\n" + long_line + "\nb\t2\n", {"a\t1", long_line, "b\t2"}, 0},
        {"a last line without its line feed", "a\t1\nb\t2", {"a\t1"}, 2},
        {"only a line without its line feed", "a\t1", {}, 1},
        {"a long last line without its line feed", "a\t1\n" + long_line, {"a\t1"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{65536}}) {
            SCOPED_TRACE("reads of " + std::to_string(size));
            const Read r = read_lines(c.input, size);
            EXPECT_EQ(r.lines, c.lines);
            std::vector<std::uint64_t> numbers;
            for (std::uint64_t n = 1; n <= c.lines.size(); ++n)
                numbers.push_back(n);
            EXPECT_EQ(r.numbers, numbers);
            if (c.unfinished == 0) {
                EXPECT_EQ(r.message, "");
            } else {
                EXPECT_EQ(r.message, "the last line has no line feed");
                EXPECT_EQ(r.line, c.unfinished);
            }
        }
    }
}

// The words that Carried_reads gives of input, read size bytes at a time:
// each word of a piece in place, each carried one whole; and whether the
// input's end cut the last one short.
std::vector<std::string> read_words(const std::string& input, std::size_t size, bool& unended)
{
    wordfreq::Carried_reads<wordfreq::Word_ends> reads(size, wordfreq::slack);
    std::size_t at = 0;
    const auto refill = [&](char* buf, std::size_t room) {
        const std::size_t n = std::min(room, input.size() - at);
        input.copy(buf, n, at);
        at += n;
        return n;
    };
    std::vector<std::string> words;
    for (wordfreq::Carried_reads<wordfreq::Word_ends>::Piece piece; reads.next(piece, refill, [] {});) {
        if (piece.carried) {
            words.emplace_back(reads.carried().padded());
            continue;
        }
        EXPECT_TRUE(wordfreq::is_separator(reads.data()[piece.to - 1])) << "a piece ends within a word";
        for (const char *p = reads.data() + piece.from, *end = reads.data() + piece.to; p != end;) {
            const char* const word = p;
            p = wordfreq::word_end(p, end);
            if (p != word)
                words.emplace_back(word, p);
            else
                ++p;
        }
    }
    unended = reads.unended();
    return words;
}

TEST(CarriedReads, GivesWordsAcrossReads)
{
    const std::string long_word(5000, 'w');
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> words;
        bool unended;  // the last word ended by the input's end
    } cases[] = {
        {"no input", "", {}, false},
        {"only separators", " \t\n\v\f\r ", {}, false},
        {"words", "a bb\tccc\n", {"a", "bb", "ccc"}, false},
        {"runs of separators", "\n\n a  \r\nbb \v\f", {"a", "bb"}, false},
        {"NUL and high bytes", "a\0b \x80\xff\n"s, {"a\0b"s, "\x80\xff"}, false},
        {"a word longer than the reads", "a " + long_word + " b\n", {"a", long_word, "b"}, false},
        {"a last word without a separator", "a bb", {"a", "bb"}, true},
        {"a long last word", "a " + long_word, {"a", long_word}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}, std::size_t{65536}}) {
            SCOPED_TRACE("reads of " + std::to_string(size));
            bool unended = false;
            EXPECT_EQ(read_words(c.input, size, unended), c.words);
            EXPECT_EQ(unended, c.unended);
        }
    }
}

}  // namespace
