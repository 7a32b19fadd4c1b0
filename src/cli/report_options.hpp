// The options that choose what the report holds and how it is written,
// shared by wordfreq-parallel and wordfreq-merge: --top, --min-count,
// --format, --words, --fold and --exclude, read into plain values that
// the mains hand to report/output.hpp and to the transform of the
// counted words (core/words.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input_options.hpp"
#include "cli/options.hpp"
#include "report/format.hpp"
#include "report/formats.hpp"

namespace wordfreq {

// The most lines --top may ask for, and the largest count.
inline constexpr std::size_t max_top = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t max_count = std::numeric_limits<std::int64_t>::max();

// What the report options ask; the defaults ask for the whole report in
// wordfreq's format, words as they were read.
struct Report_options {
    std::size_t top = max_top;                        // the lines written at most
    std::int64_t min_count = 1;                       // every word has a count of 1 or more
    const Report_format* format = report_formats[0];  // --format
    bool words = false;                               // --words
    bool fold = false;                                // --fold
    std::vector<std::string_view> exclude;            // the files of --exclude, in order
};

inline constexpr Option top_option{
    "--top", 0, "N", "write only the first N lines of the report (N\nfrom 1), as head -n N would", R"(Ties at the cut are cut as
.B head
cuts them: equal counts come in byte order.
Lines past the cut are neither ranked nor written.)"};
inline constexpr Option min_count_option{"--min-count", 0, "N", "write only the words counted N times or more\n(N from 1)", R"(With
.BR \-\-top ,
the first lines of those.)"};

// Text made at compile time, as --format's help and man text are made
// of the formats (a text longer than its room is no constant: the build
// fails).
struct Made_text {
    char text[1024]{};
    std::size_t size = 0;

    constexpr void add(std::string_view s)
    {
        for (const char c : s)
            text[size++] = c;
    }

    // Breaks the lines at the spaces that keep each within width bytes.
    constexpr void wrap(std::size_t width)
    {
        for (std::size_t i = 0, line = 0; i != size; ++i) {
            if (text[i] != ' ')
                continue;
            std::size_t end = i + 1;
            while (end != size && text[end] != ' ')
                ++end;
            if (end - line > width) {
                text[i] = '\n';
                line = i + 1;
            }
        }
    }

    constexpr std::string_view view() const { return {text, size}; }
};

// The width that --format's help is wrapped to (the others' helps are
// wrapped by hand, to about as much).
inline constexpr std::size_t help_width = 49;

// --format's help: "write the report as NAME (HELP), as NAME (HELP) or
// as NAME (HELP)", the first the default.
inline constexpr Made_text format_help = [] {
    Made_text t;
    t.add("write the report as ");
    for (std::size_t i = 0; i != std::size(report_formats); ++i) {
        t.add(i == 0 ? "" : i + 1 == std::size(report_formats) ? " or as " : ", as ");
        t.add(report_formats[i]->name);
        t.add(" (");
        t.add(report_formats[i]->help);
        t.add(")");
    }
    t.wrap(help_width);
    return t;
}();

// --format's man text: each format's, a line each, then where the README
// shows them loaded.
inline constexpr Made_text format_man = [] {
    Made_text t;
    for (const Report_format* f : report_formats)
        if (!f->man.empty()) {
            t.add(f->man);
            t.add("\n");
        }
    t.add("The README shows how pandas and sqlite3 load either format exactly.");
    return t;
}();

inline constexpr Option format_option{"--format", 0, "FORMAT", format_help.view(), format_man.view()};
inline constexpr Option words_option{"--words", 0, "",
    "count the words that a reader sees: each distinct\nword cut at Unicode's word boundaries (ICU's,\nwith its dictionaries for Chinese, "
    "Japanese,\n"
    "Thai and others), its punctuation, symbols and\nemoji dropped",
    R"(Each distinct word of the count (a run of bytes between white space) is
cut by ICU's word break iterator of the root locale (UAX #29), each of
its words given its count, and the report ranks their sums.
So \fBdon't\fR, \fB3.14\fR, \fB1,000\fR and \fBsnake_case\fR are words,
\fBwell\-known\fR gives \fBwell\fR and \fBknown\fR, \fBLORD,\fR gives
\fBLORD\fR, and \(lq吾輩は猫である。\(rq gives \fB吾輩\fR, \fBは\fR,
\fB猫\fR, \fBで\fR and \fBある\fR.
A byte outside UTF-8 ends a word and belongs to none.
Cutting each distinct word alone gives the words of cutting the whole
text, but for U+16FE4 KHITAN SMALL SCRIPT FILLER just after white space,
a word alone here.
Its cost follows the distinct words, not the input; with
.BR \-\-fold ,
the words are folded once cut; counts that spilled are cut as exactly.
A build made without ICU refuses it.)"};
inline constexpr Option fold_option{"--fold", 0, "",
    "fold the case of each distinct word (Unicode's\nsimple case folding) and sum the counts of the\nwords that fold alike",
    R"(A word is read as UTF-8, a byte outside it kept as it is; one code point
folds to one: no normalisation, no full folding (\(ss stays \(ss), no
rule of one language (the Turkish i folds as everywhere else).
Its cost follows the distinct words, not the input; counts that spilled
are folded as exactly.
A build made without Unicode's CaseFolding.txt refuses it.)"};
inline constexpr Option exclude_option{"--exclude", 0, "FILE",
    "leave out of the report the words of FILE, one a\nline, made as the counted words are (cut by\n--words, folded by --fold); "
    "may be given again",
    R"(A line gives the words that the count would make of it: cut at white
space, then by \fB\-\-words\fR and folded by \fB\-\-fold\fR where given.
Without \fB\-\-words\fR, \(lqthe\(rq leaves out \(lqthe\(rq, not
\(lqthe,\(rq; with it, both.
Each
.I FILE
is read whole before any input, and one that cannot be read ends the
run; it may be
.B \-
for standard input, unless standard input is read as input too.)"};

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
    if (o.name == format_option.name && (r.format = format_named(value)) == nullptr) {
        std::string names;
        for (std::size_t i = 0; i != std::size(report_formats); ++i)
            names += (i == 0 ? "" : i + 1 == std::size(report_formats) ? " or " : ", ") + std::string(report_formats[i]->name);
        refuse(p, "invalid format (" + names + ")", value);
        return false;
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
