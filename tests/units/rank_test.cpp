// The ranking, from inside: rank() puts records in the report's order,
// the higher count first, equal counts in ascending byte order, bytes
// compared as unsigned values and a word before the longer words it
// begins.  It compares records in runs of up to 48 and sorts longer runs
// by radix: on the counts, on the words' first 8 bytes (a word of up to 16
// bytes held in the record, a longer one by those 8 and a pointer), then
// on the words' bytes one at a time.  So each ordering is checked on a few
// records and again on runs long enough for each of those passes, every
// run ranked from several orders; and random runs are checked against a
// plain sort by count and bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"

namespace {

using namespace std::string_literals;  // "a\0"s keeps its NUL

// A record as the tests write it: its word and its count.
using Line = std::pair<std::string, std::int64_t>;
using Lines = std::vector<Line>;

constexpr std::int64_t two_32 = std::int64_t{1} << 32;
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

// The records of lines, in their order, ranked.  A long word's record
// points at its bytes in lines, which outlives the records.
Lines ranked(const Lines& lines)
{
    std::vector<wordfreq::Pair> records;
    for (const auto& [word, count] : lines)
        records.push_back({wordfreq::Word(word), count});
    wordfreq::rank(records);
    Lines out;
    for (const wordfreq::Pair& r : records)
        out.emplace_back(std::string(r.word.view()), r.amout);
    return out;
}

// A line as a failure shows it: its bytes outside printable ASCII in hex.
std::string shown(const Line& line)
{
    std::string s = "\"";
    for (const char c : line.first) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && u != '\\' && u != '"') {
            s += c;
        } else {
            constexpr char hex[] = "0123456789abcdef";
            s += "\\x";
            s += hex[u >> 4];
            s += hex[u & 0xf];
        }
    }
    return s + "\" (" + std::to_string(line.first.size()) + " bytes) " + std::to_string(line.second);
}

// Whether got is want, or else the first record where they part.
testing::AssertionResult same(const Lines& got, const Lines& want)
{
    for (std::size_t i = 0; i != std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i])
            return testing::AssertionFailure() << "record " << i << " is " << shown(got[i]) << ", not " << shown(want[i]);
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " records, not " << want.size();
    return testing::AssertionSuccess();
}

// Ranks the records of want, which are in the report's order, from that
// order, from its reverse and from a few shuffles, each of which must come
// out as want.
void expect_ranks_to(const Lines& want)
{
    std::vector<std::pair<std::string, Lines>> orders = {{"as ranked", want}, {"reversed", {want.rbegin(), want.rend()}}};
    for (unsigned seed = 1; seed != 4; ++seed) {
        Lines shuffled = want;
        std::mt19937_64 random(seed);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        orders.emplace_back("shuffled " + std::to_string(seed), shuffled);
    }
    for (const auto& [name, lines] : orders) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same(ranked(lines), want));
    }
}

// Appends stem and every word made of stem and up to depth bytes of
// alphabet, with count, in ascending byte order when alphabet is in
// ascending order as unsigned bytes: each word, then the words it begins,
// by their next byte.
void grow(Lines& out, const std::string& stem, std::string_view alphabet, int depth, std::int64_t count)
{
    out.emplace_back(stem, count);
    if (depth == 0)
        return;
    for (const char c : alphabet)
        grow(out, stem + c, alphabet, depth - 1, count);
}

// Bytes either side of each place where signed and unsigned order part,
// in ascending order as unsigned bytes.
const std::string edges = "\0\x01"s + "a\x7f\x80\xff";

// The 259 words of stem and up to 3 bytes of edges, all with count.
Lines tree(const std::string& stem, std::int64_t count)
{
    Lines out;
    grow(out, stem, edges, 3, count);
    return out;
}

// Lines, one after another.
Lines joined(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// s with its byte at changed to c.
std::string with(std::string s, std::size_t at, char c)
{
    s[at] = c;
    return s;
}

TEST(Rank, PutsRecordsInTheReportsOrder)
{
    const std::string m40(40, 'm'), m16 = m40.substr(0, 16), m17 = m40.substr(0, 17), m39 = m40.substr(0, 39);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    // stem and a number of two digits, from 0 to 29, each with count.
    const auto numbered = [](const std::string& stem, std::int64_t count) {
        Lines out;
        for (int i = 0; i != 30; ++i)
            out.emplace_back(stem + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10), count);
        return out;
    };
    const auto run_of = [](const std::string& stem, char c, std::size_t longest) {
        Lines out;
        for (std::size_t n = 0; n <= longest; ++n)
            out.emplace_back(stem + std::string(n, c), 3);
        return out;
    };
    // Counts that differ in each byte of the count, each word ranked
    // against the words' byte order: a word is its count in 20 digits.
    Lines counts;
    for (std::int64_t c : {most, most - 1, two_32 * 255, two_32 + 1, two_32, two_32 - 1, std::int64_t{1} << 31, std::int64_t{65536},
             std::int64_t{256}, std::int64_t{255}, std::int64_t{2}, std::int64_t{1}}) {
        for (int byte = 0; byte != 7 && c >> (8 * byte) != 0; ++byte) {
            const std::string digits = std::to_string(c >> (8 * byte));
            counts.emplace_back(std::string(20 - digits.size(), '0') + digits, c >> (8 * byte));
        }
    }
    std::sort(counts.begin(), counts.end(), [](const Line& a, const Line& b) { return a.second > b.second; });
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    const struct {
        const char* name;
        Lines ranked;
    } cases[] = {
        {"no records", {}},
        {"one record", {{"word", 1}}},
        {"one long word", {{"a-word-longer-than-sixteen-bytes", two_32 + 1}}},
        {"counts descending, past 2^32",
            {{"a", most}, {"b", two_32 * 2}, {"c", two_32 + 1}, {"d", two_32}, {"e", two_32 - 1}, {"f", 256}, {"g", 255}, {"h", 2},
                {"i", 1}}},
        {"equal counts in ascending unsigned byte order",
            {{"\0"s, 1}, {"\0\0"s, 1}, {"\x01", 1}, {"A", 1}, {"a", 1}, {"a\0"s, 1}, {"a\x01", 1}, {"ab", 1}, {"b", 1}, {"z", 1},
                {"\x7f", 1}, {"\x80", 1}, {"\x80\0"s, 1}, {"\xff", 1}, {"\xff\xff", 1}}},
        {"ties broken within each count",
            {{"w", two_32 + 1}, {"x", two_32 + 1}, {"\x80", two_32 + 1}, {"b", 2}, {"c", 2}, {"\xff", 2}, {"a", 1}, {"z", 1}}},
        {"words that differ only in trailing NULs",
            {{"a", 1}, {"a" + std::string(1, '\0'), 1}, {"a" + std::string(6, '\0'), 1}, {"a" + std::string(7, '\0'), 1},
                {"a" + std::string(8, '\0'), 1}, {"a" + std::string(14, '\0'), 1}, {"a" + std::string(15, '\0'), 1},
                {"a" + std::string(16, '\0'), 1}, {"a" + std::string(30, '\0'), 1}, {"a\x01", 1}}},
        {"prefixes of one word, across 8 and 16 bytes",
            {{alphabet.substr(0, 1), 1}, {alphabet.substr(0, 7), 1}, {alphabet.substr(0, 8), 1}, {alphabet.substr(0, 9), 1},
                {alphabet.substr(0, 15), 1}, {alphabet.substr(0, 16), 1}, {alphabet.substr(0, 17), 1}, {alphabet, 1}}},
        {"words past the prefix, differing late",
            {{with(m40, 8, 'a'), 1}, {m16, 1}, {with(m40, 16, 'a'), 1}, {m17, 1}, {m39, 1}, {with(m40, 39, '\0'), 1},
                {with(m40, 39, 'a'), 1}, {m40, 1}, {m40 + "\0"s, 1}, {m40 + "a", 1}, {with(m40, 39, 'z'), 1}, {with(m40, 39, '\x80'), 1},
                {with(m40, 17, '\x80'), 1}, {with(m40, 16, '\x80'), 1}, {with(m40, 8, '\xff'), 1}}},
        // Runs long enough for the radix passes.
        {"a 1-byte stem and up to 3 more bytes", tree("w", 5)},
        {"a 6-byte stem: words of 6 to 9 bytes", tree("stem-6", 5)},
        {"an 8-byte stem: words that tie on the prefix", tree("stem-8by", 5)},
        {"a 14-byte stem: words of 14 to 17 bytes", tree("stem-fourteen-", 5)},
        {"a 40-byte stem", tree(m40, 5)},
        {"three counts, each with words of one stem",
            joined({tree("a-stem-of-40-bytes-for-the-top-count!!!!", two_32 + 1), tree("m-stem-9b", two_32), tree("z-stem-16-bytes!", 1)})},
        {"each word one byte longer than the one before", run_of("a", 'a', 99)},
        {"trailing NULs, up to 80", run_of("x", '\0', 80)},
        {"a 20-byte stem and trailing 0xff bytes", run_of("twenty-bytes-of-stem", '\xff', 70)},
        {"counts that differ in each byte", counts},
        // Records that differ from each other in no more than the top bit
        // of a byte of the count, or of the first byte of the word.
        {"counts that differ only in a byte's top bit", joined({numbered("b", 129), numbered("a", 1)})},
        {"first bytes that differ only in their top bit", joined({numbered("\x01", 1), numbered("\x81", 1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ranks_to(c.ranked);
    }
}

// The report's order, written out: the higher count first, then the
// bytes, compared as unsigned, a word before the longer ones it begins.
bool before(const Line& a, const Line& b)
{
    if (a.second != b.second)
        return a.second > b.second;
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

// Random runs, of words alike in the ways that send the ranking down each
// of its paths, rank as sorting them by before() does.
TEST(Rank, AgreesWithSortingByCountAndBytes)
{
    using Random = std::mt19937_64;
    const auto draw = [](Random& random, std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto bytes = [&](Random& random, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i != n; ++i)
            s += edges[draw(random, edges.size())];
        return s;
    };
    const struct {
        const char* name;
        std::function<std::string(Random&, const std::string& stem)> word;
    } families[] = {
        {"short words of edge bytes", [&](Random& r, const std::string&) { return bytes(r, 1 + draw(r, 12)); }},
        {"a stem and up to 4 edge bytes", [&](Random& r, const std::string& stem) { return stem + bytes(r, draw(r, 5)); }},
        {"a stem and a run of one byte",
            [&](Random& r, const std::string& stem) { return stem + std::string(draw(r, 60), edges[draw(r, edges.size())]); }},
    };
    const std::int64_t some_counts[] = {1, 2, 255, 256, two_32 - 1, two_32, two_32 + 1, std::int64_t{1} << 40, most};
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        for (const std::size_t n : {std::size_t{49}, std::size_t{300}, std::size_t{3000}}) {
            for (const bool one_count : {true, false}) {
                for (unsigned seed = 1; seed != 4; ++seed) {
                    SCOPED_TRACE(
                        std::to_string(n) + " records, " + (one_count ? "one count" : "several counts") + ", seed " + std::to_string(seed));
                    Random random(seed);
                    // A stem of 1 to 40 bytes, the same for the whole run.
                    const std::string stem = "s" + bytes(random, draw(random, 40));
                    Lines lines;
                    for (std::size_t i = 0; i != n; ++i)
                        lines.emplace_back(f.word(random, stem), one_count ? 7 : some_counts[draw(random, std::size(some_counts))]);
                    Lines want = lines;
                    std::sort(want.begin(), want.end(), before);
                    ASSERT_TRUE(same(ranked(lines), want));
                }
            }
        }
    }
}

}  // namespace
