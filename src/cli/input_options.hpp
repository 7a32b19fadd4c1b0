// The options that say which files a program reads and how, shared by
// wordfreq-parallel and wordfreq-merge: -z, --decompress and
// --files0-from, read into plain values.
#pragma once

#include <string_view>
#include <vector>

#include "cli/options.hpp"

namespace wordfreq {

// What the input options ask.
struct Input_options {
    bool decompress = false;       // -z
    std::string_view files0_from;  // the list of names, if any
};

inline constexpr Option decompress_option{"--decompress", 'z', "",
    "decompress each FILE that is gzip, zstd, xz or\nbzip2 data, told by its first bytes",
    R"(Standard input too; any other file is read as it is.
Streams one after another, as \fBcat\fR makes of compressed files, and
zstd's skippable frames (as \fBpzstd\fR writes them) are read whole.
A decoder may take as much memory as \fB\-\-memory\fR, and never less
than \fBzstd\fR reads by default: a file made at the tools' usual levels
is read under any budget; one whose window the budget cannot hold, and
zstd data made with a dictionary, are refused with the reason.
Corrupt or truncated data ends the run, and so do bytes after the last
stream that begin none (trailing garbage) and data that ends within a
format's magic number, told as that format's, cut short.
Without
.BR \-z ,
compressed data is read as it is, with a warning.)"};
inline constexpr Option files0_option{"--files0-from", 0, "F",
    "read the files named in file F, each name ended\nby a NUL byte (as find -print0 writes them); with\nF -, read the names from "
    "standard input",
    R"(A name may hold any byte but NUL; however many, they make one run and
one report.
A name
.B \-
is standard input, refused when the list is read from there; an empty
name is refused, by its place in the list.
No
.I FILE
may be given with it, nor a second list.)"};

inline bool is_input_option(const Option& o) { return o.name == decompress_option.name || o.name == files0_option.name; }

// Takes the input option o of program p, with its value, into in; false
// if the value will not do, once refused.  A second list is refused, not
// put in the place of the first: a run that read one of the two lists
// given would report part of what was asked.
inline bool take_input_option(const Program& p, const Option& o, std::string_view value, Input_options& in)
{
    in.decompress = in.decompress || o.name == decompress_option.name;
    if (o.name != files0_option.name)
        return true;
    if (!in.files0_from.empty()) {
        refuse(p, "option may be given only once", "--files0-from");
        return false;
    }
    if ((in.files0_from = value).empty()) {
        refuse(p, "invalid zero-length file name", "--files0-from");
        return false;
    }
    return true;
}

// Settles the file operands of program p against in: refused (false)
// beside --files0-from; standard input, "-", when there are none and no
// list either.
inline bool settle_operands(const Program& p, const Input_options& in, std::vector<std::string_view>& files)
{
    if (!in.files0_from.empty() && !files.empty()) {
        refuse(p, "file operands cannot be combined with --files0-from", files[0]);
        return false;
    }
    if (files.empty() && in.files0_from.empty())
        files.emplace_back("-");
    return true;
}

}  // namespace wordfreq
