// The report's formats, listed once: --format takes the name of one, its
// help and man text are made from them, and the first is the default.  A
// new format is a header of its own under report/ and its line here.
#pragma once

#include <string_view>

#include "report/csv.hpp"
#include "report/format.hpp"
#include "report/tsv.hpp"

namespace wordfreq {

inline constexpr const Report_format* report_formats[] = {&tsv_format, &csv_format};

// The format named name; null if there is none.
inline const Report_format* format_named(std::string_view name)
{
    for (const Report_format* f : report_formats)
        if (f->name == name)
            return f;
    return nullptr;
}

}  // namespace wordfreq
