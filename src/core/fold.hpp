// Case folding of the counted words: each distinct word's code points
// folded by Unicode's simple case folding (core/case_folding.hpp), then
// the counts of the words that fold alike summed (by the transform of
// the counted words, core/words.hpp).  The word is read as
// UTF-8: a well-formed sequence is folded, and a byte that begins none
// is kept as it is, so that a word of any bytes folds to one of the same
// bytes but for its letters.  A simple folding maps a code point to one
// code point: no normalisation, no full folding (ß stays ß), no
// language's own rules (the Turkish dotless i).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/case_folding.hpp"
#include "core/word.hpp"
#include "sys/failure.hpp"
#include "sys/utf8.hpp"

namespace wordfreq {

// Fails the run if this build has no table to fold by.
inline void check_folding()
{
    if (case_folding.empty())
        throw Failure{"--fold", 0, "not in this build: Unicode's CaseFolding.txt was missing when it was built"};
}

// The code point that code folds to: itself, if the table has none.
inline char32_t fold_code(char32_t code)
{
    const auto at
        = std::lower_bound(case_folding.begin(), case_folding.end(), code, [](const Fold_pair& f, char32_t c) { return f.from < c; });
    return at != case_folding.end() && at->from == code ? at->to : code;
}

// Sets out to word folded, followed by slack zero bytes, as hashing it for
// a table needs it.  ASCII takes the short way: the table folds A to Z
// alone of its letters, to a to z.
inline void fold_word(std::string_view word, std::string& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    const std::size_t n = word.size();
    for (std::size_t i = 0; i != n;) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]));
            ++i;
        } else if (const Decoded d = decode_utf8(p + i, n - i); d.length == 0) {
            out.push_back(static_cast<char>(p[i]));  // in no well-formed sequence: kept
            ++i;
        } else {
            encode_utf8(fold_code(d.code), out);
            i += d.length;
        }
    }
    out.append(slack, '\0');
}

}  // namespace wordfreq
