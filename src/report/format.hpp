// A report's format: how each of its lines, a word and its count, is
// written, and what comes before them.  Every format writes through a
// Line_writer, and is listed once in report/formats.hpp, from which
// --format takes its values, its help and its man text.
#pragma once

#include <cstdint>
#include <string_view>

#include "report/writer.hpp"

namespace wordfreq {

class Report_format {
public:
    // The format's name, as --format takes it; its help, the words
    // between parentheses after its name in --format's help; its man
    // text, roff (may be empty).
    std::string_view name, help, man;

    constexpr Report_format(std::string_view name_, std::string_view help_, std::string_view man_) : name(name_), help(help_), man(man_) { }

    // Writes what comes before the lines, if anything.
    virtual void header(Line_writer& out) const { static_cast<void>(out); }

    // Writes the line of word and count, ended by out.end_line().
    virtual void line(Line_writer& out, std::string_view word, std::int64_t count) const = 0;
};

}  // namespace wordfreq
