// The part of the vocabulary that a word falls in, the same for every
// table under the run's key: the partitions of wordfreq-parallel's sums
// (parallel/sum.hpp) and the parts of a spill (spill/spill.hpp) are told
// so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/entry.hpp"
#include "core/hash.hpp"

namespace wordfreq {

// The partition of parts that a word falls in, the same for every table
// under the run's key, and told from its entry or its Hashed_word alone: a
// long word's by the 24 bits of its hash (SipHash under the run's key,
// which every table shares) that its entry keeps, a short word's by its
// hash under the run's multipliers, which no table's switch of hashes
// (see Counters) changes, mixed, so that its top bits, which a table's
// home slots are taken from, do not decide the partition.
class Partitioner {
public:
    Partitioner(const Hash_key& key, std::size_t parts) : hash_(key), parts_(parts) { }

    // The partition of the word whose entry's bytes are head (0 to 7) and
    // tail (8 to 11), as a little-endian load gives them.
    std::size_t operator()(std::uint64_t head, std::uint32_t tail) const
    {
        if (tail >> 24 == long_size)
            return static_cast<std::size_t>((std::uint64_t{tail & 0xffffff} * parts_) >> 24);
        const std::uint64_t mixed = (hash_(head, tail) * 0x9e3779b97f4a7c15) >> 32;
        return static_cast<std::size_t>((mixed * parts_) >> 32);
    }
    std::size_t operator()(const Entry& e) const { return (*this)(load<std::uint64_t>(e.bytes), load<std::uint32_t>(e.bytes + 8)); }
    std::size_t operator()(const Hashed_word& k) const { return (*this)(k.head, static_cast<std::uint32_t>(k.tail)); }

    std::size_t parts() const { return parts_; }

private:
    Short_hash hash_;  // never switched
    std::size_t parts_;
};

}  // namespace wordfreq
