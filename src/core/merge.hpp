// The k-way merge: several sequences, each in one order, taken as one
// sequence in that order, in the manner of sort -m.
#pragma once

#include <algorithm>
#include <vector>

namespace wordfreq {

// Takes the items of several sources, each of which has an item pending
// and yields its items in one order, in that order: each round hands the
// source whose pending item goes first (before(a, b): a's goes before b's)
// to take(source), which uses that item and moves the source on to its
// next, saying whether it has one.  The sources wait in a heap, the first
// on top, so that each item costs log2 of the sources' number.
template <typename Source, typename Before, typename Take>
void merge_in_order(std::vector<Source*> sources, Before before, Take take)
{
    const auto after = [&before](Source* a, Source* b) { return before(b, a); };
    std::make_heap(sources.begin(), sources.end(), after);
    while (!sources.empty()) {
        std::pop_heap(sources.begin(), sources.end(), after);
        if (take(sources.back()))
            std::push_heap(sources.begin(), sources.end(), after);
        else
            sources.pop_back();
    }
}

}  // namespace wordfreq
