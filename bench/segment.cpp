// The segmenter of --words alone (src/core/segment.hpp), timed on the
// distinct tokens of a text, as --words cuts each distinct token once:
// the tokens (split at white space, as wordfreq splits) are gathered
// first, then cut ROUNDS times over on one thread, three ways: as
// --words does (ASCII tokens of letters and digits taken whole, the rest
// given to ICU in UTF-16), with every token given to ICU, and with ICU
// reading the UTF-8 itself (utext_openUTF8) once the token is found
// well-formed, the way the segmenter does not take.  All three must give
// the same segments of every token.
// Prints one line: the tokens, those the short way takes, the words,
// and each way's nanoseconds per token in its best round.
//
//   c++ -O2 -std=c++20 -Isrc -DWORDFREQ_HAVE_ICU=1 -o segment bench/segment.cpp -licuuc
//   ./segment FILE [ROUNDS]

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/segment.hpp"
#include "core/word.hpp"

namespace {

// The distinct tokens of text, in byte order.
std::vector<std::string_view> distinct_tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i != text.size();) {
        const std::size_t begin = i;
        while (i != text.size() && !wordfreq::is_separator(text[i]))
            ++i;
        if (i != begin)
            tokens.push_back(text.substr(begin, i - begin));
        while (i != text.size() && wordfreq::is_separator(text[i]))
            ++i;
    }
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    return tokens;
}

struct Segment {
    std::size_t begin, end;
    bool word_like;
    bool operator==(const Segment&) const = default;
};

// A token's segments as ICU finds them reading its UTF-8 itself.
class Utext_segmenter {
public:
    Utext_segmenter()
    {
        UErrorCode status = U_ZERO_ERROR;
        iterator_ = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
        if (U_FAILURE(status))
            std::exit(1);
    }
    ~Utext_segmenter()
    {
        ubrk_close(iterator_);
        utext_close(&text_);
    }
    Utext_segmenter(const Utext_segmenter&) = delete;
    Utext_segmenter& operator=(const Utext_segmenter&) = delete;

    template <typename Each>
    void segments(std::string_view token, Each&& each)
    {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, token.data(), static_cast<int64_t>(token.size()), &status);
        ubrk_setUText(iterator_, &text_, &status);
        if (U_FAILURE(status))
            std::exit(1);
        for (int32_t begin = ubrk_first(iterator_), end = ubrk_next(iterator_); end != UBRK_DONE; begin = end, end = ubrk_next(iterator_)) {
            const int32_t rule = ubrk_getRuleStatus(iterator_);
            each(token.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)),
                rule >= UBRK_WORD_NUMBER && rule < UBRK_WORD_IDEO_LIMIT);
        }
    }

private:
    UBreakIterator* iterator_ = nullptr;
    UText text_ = UTEXT_INITIALIZER;
};

bool well_formed(std::string_view token)
{
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    for (std::size_t i = 0; i != token.size();) {
        const std::size_t n = wordfreq::decode_utf8(p + i, token.size() - i).length;
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// The best of rounds passes over tokens, each cut by way, in seconds.
template <typename Way>
double best_round(const std::vector<std::string_view>& tokens, int rounds, std::size_t& words, Way way)
{
    double best = 1e300;
    for (int r = 0; r != rounds; ++r) {
        words = 0;
        const auto count = [&words](std::string_view, bool word_like) { words += word_like ? 1 : 0; };
        const auto start = std::chrono::steady_clock::now();
        for (const std::string_view token : tokens)
            way(token, count);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: segment FILE [ROUNDS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && !in) {
        std::perror(argv[1]);
        return 1;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::vector<std::string_view> tokens = distinct_tokens(text);

    return wordfreq::run_program("segment", [&] {
        wordfreq::Segmenter segmenter;
        Utext_segmenter utext;
        // The three ways agree on every token (ICU's own reading of UTF-8
        // only on the well-formed ones: it would read other bytes as U+FFFD).
        std::size_t short_way = 0;
        for (const std::string_view token : tokens) {
            std::vector<Segment> ways[3];
            const auto into = [&token](std::vector<Segment>& v) {
                return [&v, &token](std::string_view s, bool word_like) {
                    const auto begin = static_cast<std::size_t>(s.data() - token.data());
                    v.push_back({begin, begin + s.size(), word_like});
                };
            };
            segmenter.segments(token, into(ways[0]), true);
            segmenter.segments(token, into(ways[1]), false);
            if (well_formed(token))
                utext.segments(token, into(ways[2]));
            else
                ways[2] = ways[1];
            if (ways[0] != ways[1] || ways[1] != ways[2]) {
                std::fprintf(stderr, "segment: the ways cut a token differently: %.*s\n", static_cast<int>(token.size()), token.data());
                return 1;
            }
            short_way += wordfreq::ascii_alphanumeric(token) ? 1 : 0;
        }
        std::size_t words = 0, words_by_icu = 0, words_by_utext = 0;
        const double with = best_round(tokens, rounds, words, [&](std::string_view t, auto& each) { segmenter.segments(t, each, true); });
        const double without
            = best_round(tokens, rounds, words_by_icu, [&](std::string_view t, auto& each) { segmenter.segments(t, each, false); });
        // ICU's reading of UTF-8 needs the same check for bytes outside it.
        const double by_utext = best_round(tokens, rounds, words_by_utext, [&](std::string_view t, auto& each) {
            if (well_formed(t))
                utext.segments(t, each);
        });
        const auto n = static_cast<double>(tokens.size());
        std::printf(
            "%zu\t%zu\t%zu\t%.1f\t%.1f\t%.1f\n", tokens.size(), short_way, words, with / n * 1e9, without / n * 1e9, by_utext / n * 1e9);
        return 0;
    });
}
