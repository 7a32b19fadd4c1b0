// The counts past an entry's 32 bits: for the few counts that pass
// 2^32 - 1, their bits from 32 on, kept beside the table by the address of
// their entry.
//
//   an entry's count = high(entry) << 32 | entry.low
//
// A count is keyed by its entry's address, so whatever moves an entry
// must move its high bits with it (move()).  In a tally a count gets
// there only after 2^32 occurrences of its word, so there are few; in
// wordfreq-merge's sums every word of the reports may, at 50 bytes or so
// beside its entry's 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "core/entry.hpp"

namespace wordfreq {

class High_counts {
public:
    bool empty() const { return high_.empty(); }
    // The bytes they take, at some 64 bytes each, as a node of the map
    // takes.
    std::size_t memory() const { return high_.size() * 64; }
    auto begin() const { return high_.begin(); }
    auto end() const { return high_.end(); }

    // The bits from 32 on of the count of entry e.
    std::uint64_t of(const Entry& e) const
    {
        if (!high_.empty())
            if (const auto c = high_.find(&e); c != high_.end())
                return c->second;
        return 0;
    }

    // The low 32 bits of e's count have wrapped round to 0.
    void carry(const Entry& e) { ++high_[&e]; }
    void set(const Entry& e, std::uint64_t high) { high_[&e] = high; }

    // The entry from has moved to to.
    void move(const Entry& from, const Entry& to)
    {
        if (!high_.empty())
            if (auto c = high_.extract(&from); !c.empty()) {
                c.key() = &to;
                high_.insert(std::move(c));
            }
    }

    // Frees them all, as the slots are freed.
    void clear() { high_ = {}; }

private:
    std::unordered_map<const Entry*, std::uint64_t> high_;
};

}  // namespace wordfreq
