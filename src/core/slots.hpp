// The table's slots: an array of entries in memory mapped for it alone
// (see core/entry.hpp for an entry, core/table.hpp for how words are laid
// out in them), given memory and given it back a piece at a time, so that
// a table that doubles, or whose words have been copied out, holds no
// more than it reads and writes.
#pragma once

#include <cstddef>

#include "core/entry.hpp"
#include "sys/memory.hpp"

namespace wordfreq {

// n entries, all zero (free) to begin with, their memory given at once
// (prefault) or left to populate(), mapped whole huge pages unless round
// is false (see Mapped).
class Slots {
public:
    Slots() = default;
    explicit Slots(std::size_t n, bool prefault = true, bool round = true) : memory_(n * sizeof(Entry), prefault, round), size_(n) { }

    std::size_t size() const { return size_; }
    std::size_t bytes() const { return memory_.size(); }
    Entry& operator[](std::size_t i) const { return static_cast<Entry*>(memory_.data())[i]; }

    // Gives memory to the n slots from first on, or gives theirs back;
    // first is a multiple of piece.
    static constexpr std::size_t piece = huge_page / sizeof(Entry);
    void populate(std::size_t first, std::size_t n) const { memory_.populate(first * sizeof(Entry), n * sizeof(Entry)); }
    void discard(std::size_t first, std::size_t n) const { memory_.discard(first * sizeof(Entry), n * sizeof(Entry)); }

private:
    Mapped memory_;
    std::size_t size_ = 0;
};

}  // namespace wordfreq
