// The report as CSV (RFC 4180): a header line "word,count", then a line
// per word, each line ended by CR LF.  A word is quoted when it holds a
// double quote or a comma, its quotes doubled; CR and LF, the other bytes
// that would need it, never lie in a word.  Every other byte, NUL and
// 0x80 to 0xFF included, is written as it is.  A word longer than the
// writer's block goes out a block at a time, never copied whole.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/format.hpp"
#include "report/writer.hpp"

namespace wordfreq {

// Whether word must be quoted in a CSV field.
inline bool needs_quotes(std::string_view word) { return word.find_first_of("\",") != std::string_view::npos; }

class Csv_format : public Report_format {
public:
    constexpr Csv_format() :
        Report_format("csv", "RFC 4180, a word,count header, CRLF line ends",
            "In csv, a word that holds a double quote or a comma is quoted, its\nquotes doubled; no other byte is changed.")
    {
    }

    void header(Line_writer& out) const override { out.put("word,count\r\n"); }

    void line(Line_writer& out, std::string_view word, std::int64_t count) const override
    {
        if (needs_quotes(word))
            put_quoted(out, word);
        else
            out.put(word);
        char tail[line_tail];
        tail[0] = ',';
        char* const end = std::to_chars(tail + 1, tail + line_tail - 2, count).ptr;
        end[0] = '\r';
        end[1] = '\n';
        out.put({tail, static_cast<std::size_t>(end + 2 - tail)});
        out.end_line();
    }

private:
    // The word between quotes, each of its quotes doubled.
    static void put_quoted(Line_writer& out, std::string_view word)
    {
        out.put("\"");
        for (std::size_t quote; (quote = word.find('"')) != std::string_view::npos; word.remove_prefix(quote + 1)) {
            out.put(word.substr(0, quote));
            out.put("\"\"");
        }
        out.put(word);
        out.put("\"");
    }
};

inline constexpr Csv_format csv_format;

}  // namespace wordfreq
