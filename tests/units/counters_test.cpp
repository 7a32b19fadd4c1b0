// The table's hash, from inside: structured words counted under several
// fresh keys must lie about as near their home slots as random words do,
// and so must words that the cheap hash piles up under a bad key.  A fault
// that keeps every report right but lets such words cluster (a multiplier
// or tabulation table left zero, a part of the word left out of the hash,
// a watch on the probe distances that never fires) makes lookups of
// ordinary input, such as sequential numbers, probe far; this catches it
// by counting, not by timing.  And the scan's vector mask of separators
// against the separator table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/carry.hpp"
#include "core/hash.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "core/scan.hpp"
#include "core/table.hpp"
#include "families.h"
#include "parallel/sum.hpp"

namespace {

// The entry of word, which counters holds.
wordfreq::Entry& entry_of(wordfreq::Counters& counters, const std::string& word)
{
    const std::string padded = word + std::string(wordfreq::slack, '\0');
    const std::string_view w(padded.data(), word.size());
    return counters.find(counters.hashed(w), w);
}

TEST(Counters, StructuredWordsSpreadLikeRandomOnes)
{
    constexpr std::size_t n = 50000;
    const struct {
        const char* name;
        families::Words words;
    } cases[] = {
        {"consecutive 64-bit values", families::consecutive(n)},
        {"steps of 2^32", families::step_2_32(n)},
        {"steps of 2^40", families::step_2_40(n)},
        {"decimal strings", families::decimal(n)},
        {"bytes 8 to 10", families::varying_tail(n)},
        {"random", families::random_words(n, 1)},
    };
    // 50,000 words in 2^17 slots: linear probing expects about 0.3.
    constexpr double bound = 1.0;
    for (int k = 0; k != 5; ++k) {
        const wordfreq::Hash_key key = wordfreq::draw_key();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_LT(families::mean_probe_distance(c.words, key), bound);
        }
    }
}

// Words as a text has them, of 1 to 9 letters at random, spread by the
// cheap hash: the table does not switch to the guaranteed hash, which
// costs a dozen more instructions a word, and inserting them probes past
// no more slots than linear probing expects of a random hash (about 2.5
// a word, doublings included, as in Sums.CostWhatATableCosts).
// Short-word multipliers left 0 or 1 (every word under 8 bytes then homes
// in the first slot) or a switch that fires on words that do not cluster
// keep every report right, and only the time shows them: the Bible x10
// took 0.15 s where it takes 0.11 s.  The keys are made from fixed seeds
// as the run's key is made from the kernel's: under a few keys in a
// hundred, such words cluster enough for the table to switch.
TEST(Counters, TextKeepsTheCheapHash)
{
    std::mt19937_64 random(11);
    families::Words words;
    for (int i = 0; i != 60000; ++i) {
        std::string word(1 + random() % 9, 'a');
        for (char& c : word)
            c = static_cast<char>('a' + random() % 26);
        words.add(word);
    }
    for (const std::uint64_t seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(seed);
        wordfreq::Counters counters(wordfreq::key_of_seed({seed, ~seed}));
        families::count(words, counters);
        EXPECT_FALSE(counters.switched());
        EXPECT_LT(static_cast<double>(counters.insert_probes()) / static_cast<double>(counters.size()), 4.0);
        EXPECT_EQ(counters.check(), "");
    }
}

// Under multipliers of 1 the cheap hash of sequential numbers is the
// numbers themselves, whose top bits are all zero: every word's home is
// the same slot.  The table must see them cluster and switch to the
// guaranteed hash, and end with the words spread like random ones, each
// counted once, though the switch comes in the middle of a batch whose
// keys were made under the old hash.
TEST(Counters, SwitchesHashWhenWordsCluster)
{
    wordfreq::Hash_key key = wordfreq::draw_key();
    key.head = key.tail = 1;
    const families::Words cases[] = {families::consecutive(50000), families::decimal(50000)};
    families::Words first;  // puts the switch, at a multiple of 64 words, inside a batch
    first.add("first");
    for (const auto& words : cases) {
        wordfreq::Counters counters(key);
        families::count(first, counters);
        families::count(words, counters);
        families::count(words, counters);
        ASSERT_EQ(counters.size(), words.count + 1);
        ASSERT_LT(counters.mean_probe_distance(), 1.0);
        EXPECT_EQ(counters.check(), "");
    }
}

// A long word's entry keeps 24 bits of its hash, which a lookup compares
// before the words' bytes: two long words that agree in those bits and in
// their home slot must still be two entries.  Under a fixed key, such a
// pair is searched for among numbered words (34 bits must agree: 2^19
// words hold several pairs), and the two are counted into a new table.
TEST(Counters, LongWordsAlikeInTheirBitsOfHash)
{
    const wordfreq::Hash_key key{{0x0706050403020100, 0x0f0e0d0c0b0a0908}, 3, 5, {1, 2}, 3, 4};
    const wordfreq::Counters probe(key);
    const auto padded = [](std::size_t i) { return "a-long-word-" + std::to_string(i) + std::string(wordfreq::slack, '\0'); };
    const auto view = [](const std::string& p) { return std::string_view(p.data(), p.size() - wordfreq::slack); };
    // The bits a fresh table of 2^10 slots compares: its home, the top 10
    // bits, and the low 24.
    const auto compared = [&](std::size_t i) {
        const std::uint64_t hash = probe.hashed(view(padded(i))).hash;
        return (hash >> 54) << 24 | (hash & 0xffffff);
    };
    std::unordered_map<std::uint64_t, std::size_t> seen;
    std::size_t first = 0, second = 0;
    for (std::size_t i = 0; i != std::size_t{1} << 19 && second == 0; ++i)
        if (const auto [at, fresh] = seen.emplace(compared(i), i); !fresh) {
            first = at->second;
            second = i;
        }
    ASSERT_NE(second, 0u);
    families::Words words;
    words.add(view(padded(first)));
    words.add(view(padded(second)));
    words.add(view(padded(second)));
    wordfreq::Counters counters(key);
    families::count(words, counters);
    ASSERT_EQ(counters.size(), 2u);
    std::vector<wordfreq::Pair> records;
    wordfreq::copy(counters, records);
    wordfreq::rank(records);
    EXPECT_EQ(records[0].word.view(), view(padded(second)));
    EXPECT_EQ(records[0].amout, 2);
    EXPECT_EQ(records[1].amout, 1);
}

// A long word keeps its hash, SipHash, when the table switches the short
// words to the guaranteed hash and builds itself again: seen before the
// switch and after, it is one entry with both counts, in a table that
// also doubles after the switch.
TEST(Counters, LongWordAcrossTheSwitch)
{
    wordfreq::Hash_key key = wordfreq::draw_key();
    key.head = key.tail = 1;  // sequential numbers cluster: the table switches
    wordfreq::Counters counters(key);
    families::Words long_word;
    long_word.add("a-word-longer-than-an-entry");
    families::count(long_word, counters);
    families::count(families::consecutive(50000), counters);
    families::count(long_word, counters);
    families::count(families::random_words(100000, 7), counters);
    families::count(long_word, counters);
    ASSERT_LT(counters.mean_probe_distance(), 1.0);  // switched
    EXPECT_EQ(counters.size(), 1 + 50000 + 100000u);
    EXPECT_EQ(counters.count(entry_of(counters, "a-word-longer-than-an-entry")), 3);
    EXPECT_EQ(counters.check(), "");
}

// check() tells a table that breaks its invariants, here by entries
// changed in place: a short word with a byte past its end, a long word's
// bits of hash, a slot freed under its word (which the count of words
// tells, or first the words past it in its run, lying past a free slot).
TEST(Counters, CheckTellsBrokenTables)
{
    const struct {
        const char* name;
        const char* word;
        void (*breaks)(wordfreq::Entry&);
        std::vector<std::string> told;
    } cases[] = {
        {"byte past the end", "abc", [](wordfreq::Entry& e) { e.bytes[5] = 'x'; }, {"a short word's entry has bytes past its end"}},
        {"bits of hash", "a-word-longer-than-an-entry", [](wordfreq::Entry& e) { e.bytes[8] = static_cast<char>(e.bytes[8] ^ 1); },
            {"a long word's entry disagrees with its word"}},
        {"slot freed", "abc", [](wordfreq::Entry& e) { e.bytes[wordfreq::short_word] = 0; },
            {"the count of words is wrong or past the load", "a free slot lies between a word and its home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wordfreq::Counters counters;
        families::Words words;
        words.add("abc");
        words.add("a-word-longer-than-an-entry");
        families::count(words, counters);
        families::count(families::random_words(3000, 9), counters);
        ASSERT_EQ(counters.check(), "");
        c.breaks(entry_of(counters, c.word));
        EXPECT_NE(std::find(c.told.begin(), c.told.end(), counters.check()), c.told.end()) << counters.check();
    }
}

// wordfreq-parallel's tables share the run's key, and the entries of a
// word in all of them must meet in one partition to be summed, though one
// table has switched hashes (its words clustered) and another has not.
TEST(Counters, PartitionIgnoresSwitchOfHashes)
{
    wordfreq::Hash_key key = wordfreq::draw_key();
    key.head = key.tail = 1;
    wordfreq::Counters switched(key), calm(key);
    families::count(families::decimal(50000), switched);
    families::count(families::decimal(30), calm);  // too few to switch
    ASSERT_LT(switched.mean_probe_distance(), 1.0);
    ASSERT_GT(calm.mean_probe_distance(), 10.0);
    const wordfreq::Partitioner partition(key, 16);
    const auto partitions = [&](wordfreq::Counters& counters) {
        std::map<std::string, std::size_t> of;
        const auto lists = wordfreq::split(counters, partition);
        for (std::size_t p = 0; p != partition.parts(); ++p) {
            for (const wordfreq::Entry& e : lists.short_words[p])
                of[std::string(counters.word(e))] = p;
            for (const std::uint32_t number : lists.long_numbers[p])
                of[std::string(counters.long_word(number))] = p;
        }
        return of;
    };
    const auto in_switched = partitions(switched);
    for (const auto& [word, p] : partitions(calm))
        EXPECT_EQ(in_switched.at(word), p) << word;
}

// An entry keeps the low 32 bits of its count and the table the rest:
// counts taken past 2^32 - 1 by each way of counting one more (a word
// found in its home slot, one found further on, a word carried from one
// read to the next) and by sums, as wordfreq-merge makes them, keep every
// bit as the table doubles and its entries move, and the copy takes the
// whole count.  (2^32 words of input would take minutes to count, so the
// counts are set near the edge directly.)
TEST(Counters, CountsPastThirtyTwoBits)
{
    using wordfreq::Counters;
    constexpr std::int64_t edge = std::int64_t{1} << 32, most = std::numeric_limits<std::int64_t>::max();
    families::Words words;
    words.add("carried");
    words.add("short");
    words.add("a-word-longer-than-an-entry");
    Counters counters;
    families::count(words, counters);
    ASSERT_EQ(counters.size(), 3u);
    const std::string names[] = {"carried", "short", "a-word-longer-than-an-entry"};
    for (const std::string& w : names)
        entry_of(counters, w).low = static_cast<std::uint32_t>(edge - 1);
    // Each word crosses 2^32 by one way: "carried" at the end of a read,
    // "short" in its home slot, the long word through find().
    wordfreq::Carried_word s;
    s.assign("carried", 7);
    wordfreq::count_carried(counters, s);
    families::Words rest;
    rest.add("short");
    rest.add("a-word-longer-than-an-entry");
    families::count(rest, counters);
    for (const std::string& w : names)
        EXPECT_EQ(counters.count(entry_of(counters, w)), edge) << w;
    families::count(words, counters);
    families::count(families::random_words(5000, 2), counters);  // the table doubles three times
    for (const std::string& w : names)
        EXPECT_EQ(counters.count(entry_of(counters, w)), edge + 1) << w;

    Counters sums;
    families::Words summed;
    summed.add("summed");
    families::count(summed, sums);
    ASSERT_TRUE(sums.add(entry_of(sums, "summed"), edge));  // a sum's first carry
    EXPECT_EQ(sums.count(entry_of(sums, "summed")), edge + 1);
    entry_of(sums, "summed").low = static_cast<std::uint32_t>(edge - 1);
    ASSERT_TRUE(sums.add(entry_of(sums, "summed"), 1));  // a carry made by a small sum
    EXPECT_EQ(sums.count(entry_of(sums, "summed")), 2 * edge);

    wordfreq::Entry& e = entry_of(counters, "carried");
    ASSERT_TRUE(counters.add(e, std::int64_t{1} << 40));
    EXPECT_EQ(counters.count(e), (std::int64_t{1} << 40) + edge + 1);
    EXPECT_FALSE(counters.add(e, most));
    EXPECT_EQ(counters.count(e), (std::int64_t{1} << 40) + edge + 1);
    ASSERT_TRUE(counters.add(e, most - counters.count(e)));
    EXPECT_EQ(counters.count(e), most);
    EXPECT_FALSE(counters.add(e, 1));

    std::vector<wordfreq::Pair> records;
    wordfreq::copy(counters, records);
    wordfreq::rank(records);
    ASSERT_EQ(records.size(), 3u + 5000);
    EXPECT_EQ(records[0].word.view(), "carried");
    EXPECT_EQ(records[0].amout, most);
    EXPECT_EQ(records[1].amout, edge + 1);
    EXPECT_EQ(records[2].amout, edge + 1);
    EXPECT_EQ(counters.check(), "");
}

// wordfreq-parallel sums its threads' tables by partition.  Each table
// lists its entries in the order of their hash, and a sum's table under
// the same key, fed them in that order, gets all of its first words at
// home in its first slots: each new word then probes past all those before
// it.  Two tables of 1 M words each, as two threads count a file of
// distinct words: long words, and short words under multipliers that make
// both tables switch to the guaranteed hash (as a clustering input does),
// whose order a sum under the same key would share.  The sum must cost
// what a table filled one word at a time costs (about 2.5 probes a word,
// doublings included; fed in hash order, over 10,000), and the two
// partitions must share the words about evenly, as their threads share
// the work.
TEST(Sums, CostWhatATableCosts)
{
    wordfreq::Pool pool(2);
    constexpr std::size_t n = 1000000;
    const struct {
        const char* name;
        const char* stem;  // words are the stem and a number
        bool clustering;
    } cases[] = {{"long words", "a-long-word-", false}, {"short words, switched", "w", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wordfreq::Hash_key key = wordfreq::draw_key();
        if (c.clustering)
            key.head = key.tail = 1;
        wordfreq::Counters first(key), second(key);
        families::Words a, b;
        for (std::size_t i = 0; i != n; ++i) {
            a.add(c.stem + std::to_string(i));
            b.add(c.stem + std::to_string(i + n / 2));  // half the words in both
        }
        families::count(a, first);
        families::count(b, second);
        wordfreq::Partition_sums sums(key, 2);
        wordfreq::sum_by_partition(pool, sums, {&first, &second});
        std::size_t size = 0, probes = 0;
        for (std::size_t p = 0; p != sums.parts(); ++p) {
            const wordfreq::Counters& sum = sums.table(p);
            size += sum.size();
            probes += sum.insert_probes();
            EXPECT_GT(sum.size(), n / 2);
            EXPECT_EQ(sum.check(), "");
        }
        EXPECT_EQ(size, n + n / 2);
        EXPECT_LT(static_cast<double>(probes) / static_cast<double>(size), 4.0);
    }
}

// A count past 2^32 in one thread's table, summed with the same word's
// count in another's: the sum carries it past 32 bits, and keeps it as
// the sum's table doubles for the other tables' words, which move its
// entry.  A long word as well as a short one.
TEST(Sums, CountsPastThirtyTwoBits)
{
    wordfreq::Pool pool(2);
    constexpr std::int64_t edge = std::int64_t{1} << 32;
    const wordfreq::Hash_key key = wordfreq::draw_key();
    wordfreq::Counters first(key), second(key), third(key), fourth(key);
    families::Words words;
    words.add("big");
    words.add("a-word-longer-than-an-entry");
    families::count(words, first);
    families::count(words, second);
    for (const char* w : {"big", "a-word-longer-than-an-entry"}) {
        ASSERT_TRUE(first.add(entry_of(first, w), edge + 4));
        ASSERT_TRUE(second.add(entry_of(second, w), 6));
    }
    // Words enough that the sums double after the first table's carries.
    families::count(families::random_words(30000, 3), second);
    families::count(families::random_words(30000, 4), third);
    families::count(families::random_words(30000, 5), fourth);
    wordfreq::Partition_sums sums(key, 3);
    wordfreq::sum_by_partition(pool, sums, {&first, &second, &third, &fourth});
    std::map<std::string, std::int64_t> counts;
    for (std::size_t p = 0; p != sums.parts(); ++p) {
        const wordfreq::Counters& sum = sums.table(p);
        EXPECT_EQ(sum.check(), "");
        for (std::size_t i = 0; i != sum.slot_count(); ++i)
            if (sum.slot(i).taken())
                counts[std::string(sum.word(sum.slot(i)))] = sum.count(sum.slot(i));
    }
    EXPECT_EQ(counts.size(), 90002u);
    EXPECT_EQ(counts["big"], edge + 12);
    EXPECT_EQ(counts["a-word-longer-than-an-entry"], edge + 12);
}

// The scan's vector mask of separators is the separator table: every byte
// value at every place of a stride, among word bytes and among
// separators, and the stride unaligned.  A constant of the vector test
// off by one (the control range one byte wider or narrower, the lone byte
// another) fails here, even where no input of the black-box suites holds
// that byte.
TEST(Scan, SeparatorMaskIsTheTable)
{
    alignas(64) char buffer[64 + 1];
    for (const std::size_t offset : {0, 1})
        for (const char fill : {'a', ' ', '\x80'})
            for (int byte = 0; byte != 256; ++byte)
                for (std::size_t k = 0; k != 64; ++k) {
                    char* const stride = buffer + offset;
                    std::fill(stride, stride + 64, fill);
                    stride[k] = static_cast<char>(byte);
                    std::uint64_t expected = 0;
                    for (std::size_t i = 0; i != 64; ++i)
                        expected |= std::uint64_t{wordfreq::separator[static_cast<unsigned char>(stride[i])]} << i;
                    ASSERT_EQ(wordfreq::separators_at(stride), expected) << "byte " << byte << " at " << k << ", among " << int{fill};
                }
}

}  // namespace

// A table mapped exactly (the many small tables of a transform's words)
// keeps its slots as large as they are, where a table of 256 KiB of
// slots is otherwise mapped a whole huge page of 2 MiB: once grown to
// there, once made for as many words, and so the empty table made like
// one, which each thread's table of words becomes as it is handed on.
TEST(Counters, MapsExactlyWhenAsked)
{
    constexpr std::size_t words = 8000, slots = 16384;  // 8,000 words take 2^14 slots, 256 KiB
    const auto grown = [](wordfreq::Counters& t) {
        for (std::size_t i = 0; i != words; ++i) {
            const std::string w = "w" + std::to_string(i) + std::string(wordfreq::slack, '\0');
            const std::string_view word(w.data(), w.size() - wordfreq::slack);
            t.count_one(t.find(t.hashed(word), word));
        }
    };
    const auto reserved = [](wordfreq::Counters& t) { t.reserve(words, 0); };
    const struct {
        const char* name;
        std::function<void(wordfreq::Counters&)> fill;
        bool like;  // the table filled is one made empty_like() the exact one
    } cases[] = {{"grown", grown, false}, {"reserved", reserved, false}, {"grown, made like one", grown, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wordfreq::Counters rounded, exact;
        exact.map_exactly();
        wordfreq::Counters like = wordfreq::Counters::empty_like(exact);
        wordfreq::Counters& filled = c.like ? like : exact;
        c.fill(rounded);
        c.fill(filled);
        ASSERT_EQ(filled.slot_count(), slots);
        EXPECT_EQ(rounded.memory(), wordfreq::huge_page);
        EXPECT_EQ(filled.memory(), slots * sizeof(wordfreq::Entry));
    }
}
