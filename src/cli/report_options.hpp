// The options that choose what the report holds and how it is written,
// shared by wordfreq-parallel and wordfreq-merge: --top, --min-count,
// --format and --fold, read into plain values that the mains hand to
// report/output.hpp and to the folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cli/options.hpp"

namespace wordfreq {

// The most lines --top may ask for, and the largest count.
inline constexpr std::size_t max_top = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t max_count = std::numeric_limits<std::int64_t>::max();

// What the report options ask; the defaults ask for the whole report in
// wordfreq's format, words as they were read.
struct Report_options {
    std::size_t top = max_top;   // the lines written at most
    std::int64_t min_count = 1;  // every word has a count of 1 or more
    bool csv = false;            // --format=csv
    bool fold = false;           // --fold
};

inline constexpr Option top_option{"--top", 0, "N", "write only the first N lines of the report (N\nfrom 1), as head -n N would"};
inline constexpr Option min_count_option{"--min-count", 0, "N", "write only the words counted N times or more\n(N from 1)"};
inline constexpr Option format_option{"--format", 0, "FORMAT",
    "write the report as tsv (word, tab, count: the\ndefault) or as csv (RFC 4180, a word,count\nheader, CRLF line ends)"};
inline constexpr Option fold_option{"--fold", 0, "",
    "fold the case of each distinct word (Unicode's\nsimple case folding) and sum the counts of the\nwords that fold alike"};

// Whether o is one of the report options.
inline bool is_report_option(const Option& o)
{
    return o.name == top_option.name || o.name == min_count_option.name || o.name == format_option.name || o.name == fold_option.name;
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
    if (o.name == fold_option.name)
        r.fold = true;
    return true;
}

}  // namespace wordfreq
