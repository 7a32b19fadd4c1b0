// A report line as wordfreq-merge reads it: a word (one or more bytes,
// none of them a separator), a tab, a count in decimal from 1 to 2^63-1
// without sign or leading zero, and a line feed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/word.hpp"
#include "sys/failure.hpp"

namespace wordfreq {

// One report line: its word and its count.
struct Report_line {
    std::string_view word;
    std::int64_t count;
};

// Parses one report line, of length bytes at p without its line feed, the
// line-th of file; one that is not a report line is a failure that names
// the file and the line.
inline Report_line parse_line(const char* p, std::size_t length, std::string_view file, std::uint64_t line)
{
    const auto bad = [&](const char* what) { return Failure{file, 0, what, line}; };
    if (length == 0)
        throw bad("empty line");
    const auto* tab = static_cast<const char*>(std::memchr(p, '\t', length));
    if (tab == nullptr)
        throw bad("no tab after the word");
    const std::string_view word(p, static_cast<std::size_t>(tab - p));
    if (word.empty())
        throw bad("empty word");
    if (std::any_of(word.begin(), word.end(), is_separator))
        throw bad("the word holds a separator byte");
    const std::string_view digits(tab + 1, length - word.size() - 1);
    if (digits.empty())
        throw bad("no count after the tab");
    if (digits[0] == '0')
        throw bad(digits.size() == 1 ? "the count is zero" : "the count has a leading zero");
    std::int64_t count = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            throw bad("the count is not a decimal number");
        if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, c - '0', &count))
            throw bad("the count is larger than 9223372036854775807");
    }
    return {word, count};
}

}  // namespace wordfreq
