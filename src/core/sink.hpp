// Where a table limited in size (see Counters::limit()) puts each
// occurrence of a word it does not hold: wordfreq-parallel's threads hand
// them on to the tables of their partitions (parallel/overflow.hpp).
#pragma once

#include <string_view>

#include "core/hash.hpp"

namespace wordfreq {

class Word_sink {
public:
    // Takes one occurrence of word, hashed as k under the table's hash.
    virtual void add(const Hashed_word& k, std::string_view word) = 0;

protected:
    Word_sink() = default;
    Word_sink(const Word_sink&) = default;
    Word_sink& operator=(const Word_sink&) = default;
    ~Word_sink() = default;
};

}  // namespace wordfreq
