// The report as CSV (RFC 4180): a header line "word,count", then a line
// per word, each line ended by CR LF.  A word is quoted when it holds a
// double quote or a comma, its quotes doubled; CR and LF, the other bytes
// that would need it, never lie in a word.  Every other byte, NUL and
// 0x80 to 0xFF included, is written as it is.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// Whether word must be quoted in a CSV field.
inline bool needs_quotes(std::string_view word) { return word.find_first_of("\",") != std::string_view::npos; }

// The CSV report, written in large blocks; a word longer than the block
// goes out a block at a time, never copied whole.
class Csv_report {
public:
    Csv_report() { put("word,count\r\n"); }

    void write(const Pair& p)
    {
        const std::string_view word = p.word.view();
        if (needs_quotes(word))
            put_quoted(word);
        else
            put(word);
        char tail[24];
        tail[0] = ',';
        char* const end = std::to_chars(tail + 1, tail + sizeof tail - 2, p.amout).ptr;
        end[0] = '\r';
        end[1] = '\n';
        put({tail, static_cast<std::size_t>(end + 2 - tail)});
    }

    void flush()
    {
        write_all(buf_.data(), used_);
        used_ = 0;
    }

private:
    // The word between quotes, each of its quotes doubled.
    void put_quoted(std::string_view word)
    {
        put("\"");
        for (std::size_t quote; (quote = word.find('"')) != std::string_view::npos; word.remove_prefix(quote + 1)) {
            put(word.substr(0, quote));
            put("\"\"");
        }
        put(word);
        put("\"");
    }

    void put(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (used_ == buf_.size())
                flush();
            const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
            std::memcpy(buf_.data() + used_, bytes.data(), n);
            used_ += n;
            bytes.remove_prefix(n);
        }
    }

    std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t used_ = 0;
};

}  // namespace wordfreq
