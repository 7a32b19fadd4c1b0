// The report as asked: cut after its first lines (--top) or before its
// first word counted too few times (--min-count), and written in one of
// report/formats.hpp's formats.  The lines come in the report's order,
// from wordfreq-merge's ranking, from write_merged()'s merge of ranked
// parts or from the streaming merge of ranked reports; the cut is made
// there, so that what is cut is neither formatted nor written, and the
// merge feeding it may stop at once.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/rank.hpp"
#include "core/records.hpp"
#include "report/format.hpp"
#include "report/tsv.hpp"
#include "report/writer.hpp"

namespace wordfreq {

// Where the report is cut: after its first top lines, and before its
// first line whose count is under min_count.  The report's order puts
// higher counts first, so both keep a first part of it.
struct Cut {
    std::size_t top = std::numeric_limits<std::size_t>::max();
    std::int64_t min_count = 1;

    // Whether it keeps every line.
    bool whole() const { return top == std::numeric_limits<std::size_t>::max() && min_count == 1; }
};

// The cut made as the lines come, in the report's order.
class Cut_keeper {
public:
    explicit Cut_keeper(const Cut& cut) : left_(cut.top), min_count_(cut.min_count) { }

    // Whether the cut keeps p, the next line.
    bool keeps(const Pair& p) const { return left_ != 0 && p.amout >= min_count_; }

    // Counts a line kept; false once the cut keeps no more.
    bool kept() { return --left_ != 0; }

private:
    std::size_t left_;  // the lines the cut still keeps
    std::int64_t min_count_;
};

// The lines handed on to out, in the report's order, as long as the cut
// keeps them.
template <typename Out>
class Cut_output {
public:
    Cut_output(const Cut& cut, Out& out) : cut_(cut), out_(out) { }

    // Hands p, the next line, on, if the cut keeps it; false once it
    // keeps no more lines, p's or any after it.
    bool write(const Pair& p)
    {
        if (!cut_.keeps(p))
            return false;
        out_.write(p);
        return cut_.kept();
    }
    void flush() { out_.flush(); }

private:
    Cut_keeper cut_;
    Out& out_;
};

// The report's writer: takes the lines in the report's order, each as
// long as the cut keeps them, and writes them in format, in large blocks.
class Report_output {
public:
    Report_output(const Cut& cut, const Report_format& format) : cut_(cut), whole_(cut.whole()), format_(format) { format_.header(out_); }

    // Writes p, the next line, if the cut keeps it; false once it keeps
    // no more lines, p's or any after it.
    bool write(const Pair& p)
    {
        if (!cut_.keeps(p))
            return false;
        format_.line(out_, p.word.view(), p.amout);
        return cut_.kept();
    }

    void flush() { out_.flush(); }

    // Whether the report is every line in wordfreq's own format, which
    // has nothing before its lines: then the lines may be made on many
    // threads, each a piece held in memory (Line_writer::held()), and the
    // pieces written in their order, past this writer.
    bool plain() const { return &format_ == &tsv_format && whole_; }

private:
    Cut_keeper cut_;
    bool whole_;
    const Report_format& format_;
    Line_writer out_{STDOUT_FILENO, "write error"};
};

// Leaves of records, one part of a report's words yet to be ranked, only
// those that the cut may keep: the words counted min_count times or more,
// and of those, the top that rank first.  The cut of the whole report
// keeps no others, as every line it keeps from this part ranks before
// the part's other lines.  The top are chosen by selection, which costs
// the records' number, not by ranking them all.
inline void preselect(std::vector<Pair>& records, const Cut& cut)
{
    if (cut.min_count > 1)
        std::erase_if(records, [&cut](const Pair& p) { return p.amout < cut.min_count; });
    if (cut.top < records.size()) {
        std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(cut.top), records.end(), by_comp);
        records.resize(cut.top);
    }
}

}  // namespace wordfreq
