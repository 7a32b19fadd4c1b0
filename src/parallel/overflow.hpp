// The words that a thread's table, once full, hands on to the tables of
// their partitions, and the partitions of a count.
//
// A thread of a count on many threads keeps a table of bounded size (see
// Counters::limit()), in which the most frequent words, seen early, are
// counted at the speed of a small table; a word it has no room for is
// put in the overflow under the partition of its hash, and the overflow
// is added, partition by partition, to tables that hold each one
// partition's words (parallel/sum.hpp).  Each distinct word is then held
// in one place, not once by every thread that read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entry.hpp"
#include "core/hash.hpp"
#include "core/partition.hpp"
#include "core/sink.hpp"
#include "core/word.hpp"

namespace wordfreq {

// The partitions a count's words are summed in: enough that the threads
// handing words on seldom wait for one another's locks, and that the sums
// at the end keep every thread busy, but few, as each partition's table
// takes memory of its own, on huge pages past 256 KiB, and grows by
// doubling.  Measured on 15 threads, 16 partitions against 8, 32 and 64
// (the medians of 9 runs taking turns): the Zipf words (842 K distinct)
// in 0.069 s and 111 MB, against 0.077, 0.081 and 0.108 s, and 141 MB
// with 32, 204 MB with 64; 5 M distinct words 0.196 s against 0.228 with
// 8.  A long word's partition is kept in a byte.
constexpr std::size_t partitions = 16;

// The words of one partition that a full table has handed on, one record
// for each occurrence: a short word as its entry with count 1, a long
// word as its hash, its length and its bytes, back to back.
struct Overflow_part {
    std::vector<Entry> short_words;
    std::vector<char> long_words;

    bool empty() const { return short_words.empty() && long_words.empty(); }
    void clear()
    {
        short_words.clear();
        long_words.clear();
    }

    // Calls f(hashed, word) for each long word, in the order they came.
    template <typename F>
    void for_each_long(F f) const
    {
        for (std::size_t at = 0; at < long_words.size();) {
            std::uint64_t hash = 0;
            std::uint32_t size = 0;
            std::memcpy(&hash, long_words.data() + at, sizeof hash);
            std::memcpy(&size, long_words.data() + at + sizeof hash, sizeof size);
            at += sizeof hash + sizeof size;
            f(hashed_long_word(hash), std::string_view(long_words.data() + at, size));
            at += size;
        }
    }
};

// A thread's overflow, where its full table puts the words it does not
// hold: its records by partition, and their bytes in all, by which the
// thread tells when to hand them on.
class Overflow final : public Word_sink {
public:
    explicit Overflow(const Partitioner& partition) : partition_(partition), parts_(partition.parts()) { }

    // From now on, once the records take bytes bytes, on_full(*this) is
    // called to hand them on, however far the table's count has got: a
    // text of distinct words would otherwise gather a whole range's words
    // first.
    void hand_on_at(std::size_t bytes, std::function<void(Overflow&)> on_full)
    {
        full_bytes_ = bytes;
        on_full_ = std::move(on_full);
    }

    void add(const Hashed_word& k, std::string_view word) override
    {
        Overflow_part& part = parts_[partition_(k)];
        if (!is_long(k)) {
            part.short_words.push_back(short_entry(k));
            bytes_ += sizeof(Entry);
        } else {
            add_long(part, k, word);
        }
        if (bytes_ >= full_bytes_ && on_full_)
            on_full_(*this);
    }

    std::size_t bytes() const { return bytes_; }

    // Gives back the memory of the records, once all are handed on.
    void release()
    {
        for (Overflow_part& part : parts_)
            part = {};
        bytes_ = 0;
    }

    std::vector<Overflow_part>& parts() { return parts_; }

    // Notes that part p has been handed on and emptied.
    void handed_on(std::size_t p)
    {
        bytes_ -= parts_[p].short_words.size() * sizeof(Entry) + parts_[p].long_words.size();
        parts_[p].clear();
    }

private:
    void add_long(Overflow_part& part, const Hashed_word& k, std::string_view word)
    {
        const auto size = static_cast<std::uint32_t>(word.size());
        const char* hash = reinterpret_cast<const char*>(&k.hash);
        const char* length = reinterpret_cast<const char*>(&size);
        part.long_words.insert(part.long_words.end(), hash, hash + sizeof k.hash);
        part.long_words.insert(part.long_words.end(), length, length + sizeof size);
        part.long_words.insert(part.long_words.end(), word.begin(), word.end());
        bytes_ += sizeof k.hash + sizeof size + word.size();
    }

    Partitioner partition_;
    std::vector<Overflow_part> parts_;
    std::size_t bytes_ = 0;
    std::size_t full_bytes_ = SIZE_MAX;
    std::function<void(Overflow&)> on_full_;
};

}  // namespace wordfreq
