// The options that choose what the report holds and how it is written,
// shared by wordfreq-parallel and wordfreq-merge: --top, --min-count,
// --format, --words, --fold and --exclude, read into plain values that
// the mains hand to report/output.hpp and to the transform of the
// counted words (core/words.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_options.hpp"
#include "cli/options.hpp"

namespace wordfreq {

// The most lines --top may ask for, and the largest count.
inline constexpr std::size_t max_top = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t max_count = std::numeric_limits<std::int64_t>::max();

// What the report options ask; the defaults ask for the whole report in
// wordfreq's format, words as they were read.
struct Report_options {
    std::size_t top = max_top;              // the lines written at most
    std::int64_t min_count = 1;             // every word has a count of 1 or more
    bool csv = false;                       // --format=csv
    bool words = false;                     // --words
    bool fold = false;                      // --fold
    std::vector<std::string_view> exclude;  // the files of --exclude, in order
};

inline constexpr Option top_option{"--top", 0, "N", "write only the first N lines of the report (N\nfrom 1), as head -n N would"};
inline constexpr Option min_count_option{"--min-count", 0, "N", "write only the words counted N times or more\n(N from 1)"};
inline constexpr Option format_option{"--format", 0, "FORMAT",
    "write the report as tsv (word, tab, count: the\ndefault) or as csv (RFC 4180, a word,count\nheader, CRLF line ends)"};
inline constexpr Option words_option{"--words", 0, "",
    "count the words that a reader sees: each distinct\nword cut at Unicode's word boundaries (ICU's,\nwith its dictionaries for Chinese, "
    "Japanese,\n"
    "Thai and others), its punctuation, symbols and\nemoji dropped"};
inline constexpr Option fold_option{"--fold", 0, "",
    "fold the case of each distinct word (Unicode's\nsimple case folding) and sum the counts of the\nwords that fold alike"};
inline constexpr Option exclude_option{"--exclude", 0, "FILE",
    "leave out of the report the words of FILE, one a\nline, made as the counted words are (cut by\n--words, folded by --fold); "
    "may be given again"};

// Whether o is one of the report options.
inline bool is_report_option(const Option& o)
{
    return o.name == top_option.name || o.name == min_count_option.name || o.name == format_option.name || o.name == words_option.name
        || o.name == fold_option.name || o.name == exclude_option.name;
}

// Takes the report option o of program p, with its value, into r; false
// if the value will not do, once refused.
inline bool take_report_option(const Program& p, const Option& o, std::string_view value, Report_options& r)
{
    if (o.name == top_option.name && (r.top = number_of(value, max_top)) == 0) {
        refuse(p, out_of_range("invalid number of lines", max_top, false), value);
        return false;
    }
    if (o.name == min_count_option.name && (r.min_count = static_cast<std::int64_t>(number_of(value, max_count))) == 0) {
        refuse(p, out_of_range("invalid count", max_count, false), value);
        return false;
    }
    if (o.name == format_option.name) {
        if (value != "tsv" && value != "csv") {
            refuse(p, "invalid format (tsv or csv)", value);
            return false;
        }
        r.csv = value == "csv";
    }
    if (o.name == exclude_option.name) {
        if (value.empty()) {
            refuse(p, "invalid zero-length file name", "--exclude");
            return false;
        }
        r.exclude.push_back(value);
    }
    r.words = r.words || o.name == words_option.name;
    r.fold = r.fold || o.name == fold_option.name;
    return true;
}

// Whether the report options r of program p go with the inputs files
// and in: false, once refused, if --exclude reads standard input, which
// the program is to read for its input or its list of names too (it
// reads the stop words first: the count would find standard input at its
// end).
inline bool settle_exclude(const Program& p, const Report_options& r, const Input_options& in, const std::vector<std::string_view>& files)
{
    if (std::find(r.exclude.begin(), r.exclude.end(), "-") == r.exclude.end())
        return true;
    if (in.files0_from == "-" || std::find(files.begin(), files.end(), "-") != files.end()) {
        refuse(p, "standard input cannot be read both for --exclude and as input", "");
        return false;
    }
    return true;
}

}  // namespace wordfreq
