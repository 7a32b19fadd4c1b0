// The words of standard input as --words counts them, for the scripts'
// tests of the segmenter (src/core/segment.hpp): the text split at the
// six white-space bytes into tokens and counted, each distinct token cut
// once and its count added to each word it gives; written as `word TAB
// count` lines in byte order of the words.
//
//   segment_words < TEXT

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "core/segment.hpp"
#include "core/word.hpp"
#include "sys/failure.hpp"

int main()
{
    return wordfreq::run_program("segment_words", [] {
        std::string text;
        char buffer[1 << 16];
        for (ssize_t n; (n = read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
            if (n < 0)
                throw wordfreq::Failure{"standard input", errno};
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::map<std::string_view, std::uint64_t> tokens;
        for (std::size_t i = 0; i != text.size();) {
            const std::size_t begin = i;
            while (i != text.size() && !wordfreq::is_separator(text[i]))
                ++i;
            if (i != begin)
                ++tokens[std::string_view(text).substr(begin, i - begin)];
            while (i != text.size() && wordfreq::is_separator(text[i]))
                ++i;
        }
        wordfreq::Segmenter segmenter;
        std::map<std::string, std::uint64_t> words;
        for (const auto& [token, count] : tokens)
            segmenter.words(token, [&words, count = count](std::string_view word) { words[std::string(word)] += count; });
        for (const auto& [word, count] : words) {
            std::fwrite(word.data(), 1, word.size(), stdout);  // a word may hold NUL
            std::printf("\t%llu\n", static_cast<unsigned long long>(count));
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw wordfreq::Failure{"write error", errno};
        return 0;
    });
}
