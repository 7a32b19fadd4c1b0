// The report as wordfreq writes it: a line per word, its bytes, a tab, its
// count in decimal and a line feed; nothing before the lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "report/format.hpp"
#include "report/writer.hpp"

namespace wordfreq {

class Tsv_format : public Report_format {
public:
    constexpr Tsv_format() : Report_format("tsv", "word, tab, count: the default", "") { }

    void line(Line_writer& out, std::string_view word, std::int64_t count) const override { out.write(word, count); }
};

inline constexpr Tsv_format tsv_format;

}  // namespace wordfreq
