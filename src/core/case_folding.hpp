// Unicode's simple case folding, as a table: each code point that folds
// to another (CaseFolding.txt's statuses C and S), with the one it folds
// to, in the order of the code points.  The build makes the table from
// Unicode's data file (cmake/CaseFolding.cmake); a build made without
// the file has an empty one.
#pragma once

#include <span>

namespace wordfreq {

struct Fold_pair {
    char32_t from;
    char32_t to;
};

extern const std::span<const Fold_pair> case_folding;

}  // namespace wordfreq
