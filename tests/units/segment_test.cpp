// The words of a token as --words cuts them (src/core/segment.hpp), from
// inside: against Unicode's conformance file of word boundaries; tables
// of words in English, Japanese, Chinese, Thai and other scripts, checked
// by hand; bytes outside UTF-8 at every place of a word; a combining mark
// or format character after white space (rule WB4), for every one there
// is; the ASCII short way against ICU; long tokens cut a window at a time;
// a Segmenter on each of many threads.  Built without ICU, only the
// refusal is tested; built with it, a second build of this suite without
// ICU (without_icu.*) tests the refusal.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if WORDFREQ_HAVE_ICU
#include <unicode/uchar.h>
#endif

#include "core/segment.hpp"
#include "sys/failure.hpp"
#include "sys/utf8.hpp"

namespace {

using namespace std::string_literals;  // "\0"s keeps its NUL
using wordfreq::Segmenter;

#define SKIP_WITHOUT_ICU()                                                                                                                 \
    do {                                                                                                                                   \
        if (!wordfreq::have_segmenting)                                                                                                    \
            GTEST_SKIP() << "this build has no ICU, and no --words (Debian: libicu-dev)";                                                  \
    } while (false)

struct Piece {
    std::string bytes;
    bool word_like;
    bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Piece& p) { return out << '"' << p.bytes << '"' << (p.word_like ? " (word)" : ""); }

// The segments of token, which must cover it, each byte in one, in order.
std::vector<Piece> cut(Segmenter& s, std::string_view token, bool fast = true)
{
    std::vector<Piece> pieces;
    std::string joined;
    s.segments(
        token,
        [&](std::string_view segment, bool word_like) {
            EXPECT_FALSE(segment.empty());
            pieces.push_back({std::string(segment), word_like});
            joined += segment;
        },
        fast);
    EXPECT_EQ(joined, token) << "the segments do not cover the token";
    return pieces;
}

std::vector<std::string> words(Segmenter& s, std::string_view token)
{
    std::vector<std::string> found;
    s.words(token, [&](std::string_view word) { found.emplace_back(word); });
    return found;
}

std::string utf8(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        wordfreq::encode_utf8(c, out);
    return out;
}

TEST(Segment, RefusedWithoutICU)
{
    if (wordfreq::have_segmenting)
        GTEST_SKIP() << "this build has ICU: the build of this suite without it (without_icu.*) tests the refusal";
    try {
        wordfreq::check_segmenting();
        ADD_FAILURE() << "--words taken by a build without ICU";
    } catch (const wordfreq::Failure& f) {
        EXPECT_EQ(f.what(), "--words");
        EXPECT_EQ(f.message(), "not in this build: it needs ICU, which was missing when it was built (Debian: libicu-dev)");
    }
    EXPECT_THROW(Segmenter{}, wordfreq::Failure);
}

// Unicode's conformance file of word boundaries, WordBreakTest.txt: each
// line a text of code points with a break (÷) or none (×) between each
// two, and in its comment the rule that decided each and each code
// point's Word_Break value.  The text is cut at the six white-space
// characters into tokens, as --words is given them, and each token must
// give the file's breaks within it; a token's start is a break here
// where the file may join a mark or a format character to the white
// space before it (WB4), which changes no word (see WB4AfterWhiteSpace).
//
// The file says where words break, not which segments are words: that is
// ICU's rule status, here told from the Word_Break values the comment
// gives.  A segment is a word if it holds a letter (ALetter,
// Hebrew_Letter), a digit (Numeric) or kana (Katakana); and, as ICU's
// rules tag them, one of two or more connectors (ExtendNumLet, `__`) is a
// word too where one alone is not, and a segment that ends in a
// pictograph joined by a zero width joiner (WB3c, `a‍🛑`) is not, for it
// takes the pictograph's status.
//
// ICU 72's root locale, which CLDR 42 tailors, breaks at a colon between
// letters (`a:b`), where the file joins them (WB6 and WB7, the colon being
// MidLetter): Swedish and Finnish keep it, the root does not.  Those
// tokens are skipped, and counted; the suite's tables show the colon
// breaking.  If the file is of another version of Unicode than ICU's,
// tokens that differ are skipped too, named, and the test is skipped.
TEST(Segment, UnicodeConformance)
{
    SKIP_WITHOUT_ICU();
    std::ifstream file(WORDFREQ_WORD_BREAK_TEST);
    if (!file)
        GTEST_SKIP() << WORDFREQ_WORD_BREAK_TEST << " is missing (Debian: unicode-data)";
    std::string line;
    std::getline(file, line);
    const std::string file_version = line.substr(line.find('-') + 1, line.rfind(".txt") - line.find('-') - 1);
    std::string icu_version;
#if WORDFREQ_HAVE_ICU
    UVersionInfo v;
    u_getUnicodeVersion(v);
    icu_version = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
#endif
    const bool same_version = file_version == icu_version;

    Segmenter segmenter;
    int lines = 0, skipped_lines = 0, tokens = 0, wb4 = 0, colons = 0, line_number = 1;
    std::vector<int> by_version;
    while (std::getline(file, line)) {
        ++line_number;
        const std::size_t hash = line.find('#');
        std::istringstream data(line.substr(0, hash));
        std::vector<char32_t> code;
        std::vector<bool> breaks;  // before each code point, and at the end
        for (std::string item; data >> item;) {
            if (item == "÷" || item == "×")
                breaks.push_back(item == "÷");
            else
                code.push_back(static_cast<char32_t>(std::stoul(item, nullptr, 16)));
        }
        if (code.empty())
            continue;
        ++lines;
        // The comment: "÷ [0.2] NAME (Value) × [4.0] NAME (Value) ... ÷ [0.3]",
        // the rule before each code point and at the end, and each one's value.
        const std::string comment = line.substr(hash);
        std::vector<std::string> rules, values;
        for (std::size_t at = comment.find(" ["); at != std::string::npos; at = comment.find(" [", at + 1)) {
            const std::size_t close = comment.find(']', at);
            rules.push_back(comment.substr(at + 2, close - at - 2));
            const std::size_t next = comment.find(" [", close);
            if (next != std::string::npos) {
                const std::size_t open = comment.rfind(" (", next);
                std::string value = comment.substr(open + 2, comment.find(')', open) - open - 2);
                if (value.ends_with("_FE"))  // the file's own class: the value, before Extend or Format
                    value.resize(value.size() - 3);
                values.push_back(value);
            }
        }
        ASSERT_EQ(breaks.size(), code.size() + 1) << "line " << line_number;
        ASSERT_EQ(rules.size(), code.size() + 1) << "line " << line_number;
        ASSERT_EQ(values.size(), code.size()) << "line " << line_number;

        bool line_skipped = false;
        for (std::size_t i = 0; i != code.size();) {
            const auto space = [&](std::size_t k) { return code[k] == ' ' || (code[k] >= '\t' && code[k] <= '\r'); };
            if (space(i)) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j != code.size() && !space(j))
                ++j;
            ++tokens;
            if (i != 0 && rules[i] == "4.0")
                ++wb4;
            bool colon = false;
            std::vector<Piece> expected;
            for (std::size_t begin = i, k = i + 1; k <= j; ++k) {
                if (k != j && !breaks[k])
                    continue;
                Piece p{
                    utf8(std::u32string(code.begin() + static_cast<std::ptrdiff_t>(begin), code.begin() + static_cast<std::ptrdiff_t>(k))),
                    false};
                int connectors = 0;
                bool pictograph_joined = false, others = false;
                for (std::size_t m = begin; m != k; ++m) {
                    const std::string& value = values[m];
                    p.word_like
                        = p.word_like || value == "ALetter" || value == "Hebrew_Letter" || value == "Numeric" || value == "Katakana";
                    connectors += value == "ExtendNumLet" ? 1 : 0;
                    others = others || (value != "ExtendNumLet" && value != "Extend" && value != "Format" && value != "ZWJ");
                    pictograph_joined = pictograph_joined || (m != begin && rules[m] == "3.3");
                    colon = colon || (code[m] == ':' && rules[m] == "6.0");
                }
                p.word_like = (p.word_like && !pictograph_joined) || (!others && connectors >= 2);
                expected.push_back(p);
                begin = k;
            }
            if (colon) {
                ++colons;
                line_skipped = true;
                i = j;
                continue;
            }
            std::u32string text(code.begin() + static_cast<std::ptrdiff_t>(i), code.begin() + static_cast<std::ptrdiff_t>(j));
            for (const bool fast : {false, true}) {
                const std::vector<Piece> got = cut(segmenter, utf8(text), fast);
                if (got == expected)
                    continue;
                if (!same_version) {
                    by_version.push_back(line_number);
                    line_skipped = true;
                    break;
                }
                ADD_FAILURE() << "line " << line_number << (fast ? " (with the short way)" : "") << ": got "
                              << ::testing::PrintToString(got) << ", the file's " << ::testing::PrintToString(expected);
            }
            i = j;
        }
        skipped_lines += line_skipped ? 1 : 0;
    }
    EXPECT_GT(lines, 1000) << "the file read as no test lines";
    std::cout << lines << " lines, " << lines - skipped_lines << " of them checked whole, in " << tokens << " tokens, " << wb4
              << " of which begin with a mark that the file joins to the white space before it (WB4); " << colons
              << " tokens skipped where the file joins letters at a colon, which ICU's root does not\n";
    if (!by_version.empty()) {
        std::string named;
        for (const int n : by_version)
            named += " " + std::to_string(n);
        GTEST_SKIP() << WORDFREQ_WORD_BREAK_TEST << " is of Unicode " << file_version << " and ICU of Unicode " << icu_version << ": "
                     << by_version.size() << " tokens differ, on lines" << named;
    }
}

// The words of tokens, and what is no word, in the scripts that white
// space cuts (their words by UAX #29's rules) and in those that it does
// not (their words by ICU's dictionaries).  Checked by hand: each word is
// a word of its language, glossed beside it, cut where a reader of the
// language cuts it (the Japanese and Chinese against their dictionary
// forms and particles, the Thai, Khmer and Burmese against their words'
// spellings), and each is what ICU 72 gives.
struct Token_words {
    std::string token;
    std::vector<std::string> words;
};

void expect_words(std::initializer_list<Token_words> cases)
{
    Segmenter segmenter;
    for (const Token_words& c : cases)
        EXPECT_EQ(words(segmenter, c.token), c.words) << c.token;
}

TEST(Segment, Words)
{
    SKIP_WITHOUT_ICU();
    expect_words({
        // What a reader calls a word: punctuation and symbols cut off and
        // dropped, apostrophes and points inside a word or number kept.
        {"LORD,", {"LORD"}},
        {"(and", {"and"}},
        {"him:", {"him"}},
        {"don't", {"don't"}},
        {"don\u2019t", {"don\u2019t"}},
        {"can't.", {"can't"}},
        {"l'homme", {"l'homme"}},
        {"3.14", {"3.14"}},
        {"1,000.5", {"1,000.5"}},
        {"e.g.", {"e.g"}},
        {"U.S.A.", {"U.S.A"}},
        {"\u201cquoted\u201d", {"quoted"}},
        {"\u2014", {}},
        {"...", {}},
        {"#hashtag", {"hashtag"}},
        {"a_b", {"a_b"}},
        {"_", {}},
        {"__", {"__"}},
        // ICU's root breaks at a colon, even between letters.
        {"a:b", {"a", "b"}},
        {"12ab", {"12ab"}},
        {"ab12", {"ab12"}},
        // Emoji, a flag, a skin tone, a letter joined to a pictograph.
        {"\U0001F600", {}},
        {"\U0001F1EB\U0001F1F7", {}},
        {"\U0001F44D\U0001F3FD", {}},
        {"x\u200d\U0001F600", {}},
        // Letters of other alphabets, composed and decomposed, and past
        // the first plane (two UTF-16 units each).
        {"na\u00efve", {"na\u00efve"}},
        {"nai\u0308ve", {"nai\u0308ve"}},
        {"Stra\u00dfe", {"Stra\u00dfe"}},
        {"\u0441\u043b\u043e\u0432\u043e,", {"\u0441\u043b\u043e\u0432\u043e"}},  // слово, "word"
        {"\u03b1\u03b2\u03b3.", {"\u03b1\u03b2\u03b3"}},
        {"\u05e9\u05dc\u05d5\u05dd", {"\u05e9\u05dc\u05d5\u05dd"}},                   // שלום, "peace"
        {"\ud55c\uad6d\uc5b4\ub97c", {"\ud55c\uad6d\uc5b4\ub97c"}},                   // 한국어를, Korean (object): spaced words
        {"\U0001D400\U0001D401,\U0001D402", {"\U0001D400\U0001D401", "\U0001D402"}},  // mathematical bold letters
        {"NUL\0inside"s, {"NUL", "inside"}},
    });
}

TEST(Segment, WordsByDictionary)
{
    SKIP_WITHOUT_ICU();
    expect_words({
        // Japanese: the opening of Natsume Soseki's "I am a cat": 吾輩 I,
        // は (topic), 猫 cat, で ある is; 名前 name, は, まだ yet, 無い none.
        {"吾輩は猫である。名前はまだ無い。", {"吾輩", "は", "猫", "で", "ある", "名前", "は", "まだ", "無い"}},
        // 今日 today, は, 天気 weather, が (subject), いい good, です is.
        {"今日は天気がいいです。", {"今日", "は", "天気", "が", "いい", "です"}},
        // 日本語 Japanese, の of, 文章 text, を (object), 単語 word, に into,
        // 分け divide, ます (polite).
        {"日本語の文章を単語に分けます。", {"日本語", "の", "文章", "を", "単語", "に", "分け", "ます"}},
        // Katakana: コンピューター computer, を, 使う use.
        {"コンピューターを使う", {"コンピューター", "を", "使う"}},
        // Chinese: 我们 we, 今天 today, 去 go, 北京 Beijing.
        {"我们今天去北京。", {"我们", "今天", "去", "北京"}},
        // 我 I, 喜欢 like, 吃 eat, 苹果 apple; 中华 China, 人民 people, 共和国 republic.
        {"我喜欢吃苹果，中华人民共和国", {"我", "喜欢", "吃", "苹果", "中华", "人民", "共和国"}},
        // A character past the first plane (U+2000B), in Japanese text.
        {"\U0002000B", {"\U0002000B"}},
        // Thai: ภาษา language, ไทย Thai, ง่าย easy, นิด little, เดียว one;
        // ผม I, ชอบ like, กิน eat, ข้าว rice; สวัสดี hello, ครับ (polite).
        {"ภาษาไทยง่ายนิดเดียว", {"ภาษา", "ไทย", "ง่าย", "นิด", "เดียว"}}, {"ผมชอบกินข้าว", {"ผม", "ชอบ", "กิน", "ข้าว"}},
        {"สวัสดีครับ", {"สวัสดี", "ครับ"}},
        // Khmer: ខ្ញុំ I, ស្រលាញ់ love, អ្នក you.  Burmese: မင်္ဂလာ blessing, ပါ (polite).
        {"ខ្ញុំស្រលាញ់អ្នក", {"ខ្ញុំ", "ស្រលាញ់", "អ្នក"}}, {"မင်္ဂလာပါ", {"မင်္ဂလာ", "ပါ"}},
        // Scripts side by side in one token.
        {"Unicode\u306e\u6587\u5b57", {"Unicode", "\u306e", "\u6587\u5b57"}},  // Unicodeの文字: の of, 文字 characters
    });
}

// Bytes outside UTF-8 end a word and belong to none, wherever they are:
// each ill-formed sequence put at each place of a word (before it,
// between each two of its characters, after it) leaves the words of the
// well-formed text on either side of it, each cut alone.
TEST(Segment, BytesOutsideUTF8)
{
    SKIP_WITHOUT_ICU();
    const std::string ill_formed[] = {
        "\x80",                      // a continuation byte alone
        "\xbf\x80",                  // two of them
        "\xc0\xaf",                  // '/' in two bytes (overlong)
        "\xc1\xbf",                  // overlong
        "\xc1\xa1",                  // 'a' in two bytes, which would join the word
        "\xe0\x81\xa1",              // 'a' in three bytes
        "\xf0\x80\x81\xa1",          // 'a' in four bytes
        "\xe0\x80\xaf",              // '/' in three bytes
        "\xe0\x9f\xbf",              // U+07FF in three bytes
        "\xf0\x80\x80\xaf",          // '/' in four bytes
        "\xf0\x8f\xbf\xbf",          // U+FFFF in four bytes
        "\xed\xa0\x80",              // the surrogate U+D800
        "\xed\xbf\xbf",              // the surrogate U+DFFF
        "\xed\xa0\xbd\xed\xb8\x80",  // a surrogate pair (U+1F600 in CESU-8)
        "\xf4\x90\x80\x80",          // U+110000, past the last code point
        "\xf5\x80\x80\x80",          // a lead byte past U+10FFFF
        "\xf8\x88\x80\x80\x80",      // five bytes
        "\xfc\x84\x80\x80\x80\x80",  // six bytes
        "\xfe", "\xff",
        "\xc3",              // ö cut short
        "\xe6\x97",          // 日 cut short
        "\xf0\x9f\x98",      // 😀 cut short
        "\xe6\x97\xe6\x97",  // two of them
        "\xc3(",             // cut short by an ASCII byte
    };
    const std::u32string words_[]
        = {U"word", U"w\u00f6rd", U"don't", U"3.14", U"\u65e5\u672c\u8a9e", U"\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22"};
    Segmenter segmenter;
    for (const std::u32string& word : words_) {
        for (std::size_t at = 0; at <= word.size(); ++at) {
            const std::string left = utf8(word.substr(0, at)), right = utf8(word.substr(at));
            std::vector<std::string> expected = words(segmenter, left);
            for (std::string& w : words(segmenter, right))
                expected.push_back(w);
            for (const std::string& bad : ill_formed) {
                const std::string token = left + bad + right;
                const std::vector<std::string> got = words(segmenter, token);
                EXPECT_EQ(got, expected) << ::testing::PrintToString(token);
                const std::vector<Piece> pieces = cut(segmenter, token);
                for (const Piece& p : pieces) {
                    const auto* b = reinterpret_cast<const unsigned char*>(p.bytes.data());
                    if (wordfreq::decode_utf8(b, p.bytes.size()).length == 0) {
                        EXPECT_EQ(p, (Piece{p.bytes.substr(0, 1), false})) << "an ill-formed byte not a segment alone";
                    }
                }
            }
        }
    }
    Segmenter s;
    EXPECT_EQ(words(s,
                  "abc\xff"
                  "def"),
        (std::vector<std::string>{"abc", "def"}));
    EXPECT_EQ(words(s, "w\xc3\xb6\xc3rd"), (std::vector<std::string>{"w\u00f6", "rd"}));
    EXPECT_EQ(words(s, "\xff\xfe"), std::vector<std::string>{});
    EXPECT_EQ(words(s, "\xe6\x97\xa5\xe6\x9c\xac\xed\xa0\x80\xe8\xaa\x9e"), (std::vector<std::string>{"\u65e5\u672c", "\u8a9e"}));
    // Where ICU, given U+FFFD, would make a word of it with the filler
    // after it, the filler is a word alone.
    EXPECT_EQ(words(s, "\xff\U00016FE4"), std::vector<std::string>{"\U00016FE4"});
}

// The six white-space bytes cut the text before UAX #29 does, which
// breaks at white space in any case, but for one rule: WB4 joins a
// combining mark, a format character or a zero width joiner to what
// precedes it, white space included.  In the text the mark is then part
// of the white space; in a token it begins the token, a segment of its
// own.  Neither is a word, so the words are the same, for every such
// character there is and whatever follows it; but for U+16FE4 KHITAN
// SMALL SCRIPT FILLER, an ideograph as ICU counts it, whose segment ICU
// calls a word even with white space in it: in the token it is a word
// alone, in the text the word would be the space and the filler.
TEST(Segment, WB4AfterWhiteSpace)
{
    SKIP_WITHOUT_ICU();
    std::ifstream file(WORDFREQ_WORD_BREAK_PROPERTY);
    if (!file)
        GTEST_SKIP() << WORDFREQ_WORD_BREAK_PROPERTY << " is missing (Debian: unicode-data)";
    std::vector<char32_t> marks;
    for (std::string line; std::getline(file, line);) {
        const std::size_t semicolon = line.find(';');
        if (line.empty() || line[0] == '#' || semicolon == std::string::npos)
            continue;
        const std::string value = line.substr(semicolon + 2, line.find_first_of(" #", semicolon + 2) - semicolon - 2);
        if (value != "Extend" && value != "Format" && value != "ZWJ")
            continue;
        const std::size_t dots = line.find("..");
        const auto first = static_cast<char32_t>(std::stoul(line.substr(0, dots), nullptr, 16));
        const auto last = dots < semicolon ? static_cast<char32_t>(std::stoul(line.substr(dots + 2), nullptr, 16)) : first;
        for (char32_t c = first; c <= last; ++c)
            marks.push_back(c);
    }
    ASSERT_GT(marks.size(), 2000U);
    const std::u32string before[] = {U"x", U"1", U"\u65e5", U"\u0e01"};
    const std::u32string after[] = {U"", U"a", U"1", U"\u65e5\u672c", U"\u30a2", U"\u0e01\u0e34\u0e19", U"'s", U"\u0301"};
    Segmenter segmenter;
    for (const char32_t mark : marks) {
        for (const std::u32string& b : before) {
            for (const std::u32string& a : after) {
                for (const char32_t space : {U' ', U'\t'}) {
                    const std::u32string token = mark + a;
                    std::vector<std::string> by_token = words(segmenter, utf8(b));
                    for (std::string& w : words(segmenter, utf8(token)))
                        by_token.push_back(w);
                    std::vector<std::string> in_text = words(segmenter, utf8(b + space + token));
                    if (mark == 0x16fe4) {
                        ASSERT_EQ(in_text.at(1).substr(0, 1), utf8(std::u32string{space}));
                        in_text[1].erase(0, 1);
                    }
                    EXPECT_EQ(by_token, in_text) << "U+" << std::hex << static_cast<std::uint32_t>(mark) << " after " << utf8(b);
                }
            }
        }
    }
}

// The short way, an ASCII token of letters and digits taken as one word
// without ICU, gives ICU's segments, and is taken by no other token: every
// token of one to three bytes of ASCII but white space, and random tokens
// of letters, digits and the punctuation inside words, cut with and
// without it.
TEST(Segment, ShortWayIsICUs)
{
    SKIP_WITHOUT_ICU();
    std::string bytes;
    for (int b = 1; b != 0x80; ++b)
        if (b != ' ' && (b < '\t' || b > '\r'))
            bytes.push_back(static_cast<char>(b));
    Segmenter segmenter;
    int short_way = 0;
    const auto check = [&](const std::string& token) {
        short_way += wordfreq::ascii_alphanumeric(token) ? 1 : 0;
        if (cut(segmenter, token, true) != cut(segmenter, token, false))
            ADD_FAILURE() << ::testing::PrintToString(token);
    };
    for (const char a : bytes) {
        check(std::string{a});
        for (const char b : bytes) {
            check(std::string{a, b});
            for (const char c : bytes)
                check(std::string{a, b, c});
        }
    }
    EXPECT_EQ(short_way, 62 + 62 * 62 + 62 * 62 * 62);
    std::mt19937 random(1);
    const std::string alphabet = "azAZ09_.,:;'\"-";
    for (int i = 0; i != 100000; ++i) {
        std::string token(1 + random() % 24, ' ');
        for (char& c : token)
            c = alphabet[random() % (random() % 4 == 0 ? alphabet.size() : 6)];
        check(token);
    }
}

// A token longer than a window is cut a window at a time: with windows of
// 512 bytes, text whose words and runs of dictionary text are short gives
// the segments of one window, and a long word cut at a window's end still
// leaves every byte in one segment.
TEST(Segment, Windows)
{
    SKIP_WITHOUT_ICU();
    Segmenter whole, windowed(512);
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += "don't,3.14;" + std::to_string(i) + "\u201c\u65e5\u672c\u8a9e\u3067\u3059\u3002\u0e20\u0e32\u0e29\u0e32\u2014caf\u00e9.";
    EXPECT_EQ(cut(windowed, text), cut(whole, text));
    std::string long_word;
    while (long_word.size() < 3000)
        long_word += "\u00e9\U0001D400\u0301";
    const std::vector<Piece> pieces = cut(windowed, long_word);
    EXPECT_GT(pieces.size(), 1U);
}

// Each thread with a Segmenter of its own gives what one thread does.
TEST(Segment, Threads)
{
    SKIP_WITHOUT_ICU();
    std::vector<std::string> tokens;
    for (int i = 0; i != 2000; ++i)
        tokens.push_back("\u543e\u8f29\u306f\u732b\u3067\u3042\u308b\u3002" + std::to_string(i) + "\u0e20\u0e32\u0e29\u0e32,don't");
    std::vector<Piece> alone;
    Segmenter segmenter;
    for (const std::string& t : tokens)
        for (const Piece& p : cut(segmenter, t))
            alone.push_back(p);
    std::vector<std::vector<Piece>> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&tokens, &g] {
            Segmenter own;
            for (int round = 0; round != 4; ++round) {
                g.clear();
                for (const std::string& t : tokens)
                    own.segments(t, [&g](std::string_view s, bool w) { g.push_back({std::string(s), w}); });
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, alone);
}

}  // namespace
