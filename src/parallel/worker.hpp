// What each thread of a count on many threads counts into (Worker): its
// table, limited to the words that stay in its caches, its overflow for
// the partitions, its read buffer and the word it carries.  Apart, so
// that the reading (parallel/read.hpp) and the queue's loop
// (parallel/count.hpp) both take it from below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/carry.hpp"
#include "core/table.hpp"
#include "parallel/overflow.hpp"
#include "parallel/work.hpp"
#include "sys/io.hpp"
#include "sys/memory.hpp"

namespace wordfreq {

// The most distinct words a thread's table holds when there are other
// threads: 2^17 slots, 2 MiB, which stays in the processor's caches near
// it, is made once and never grows, and holds the words that fill most
// of a text.  The words it has no room for go to the partitions' tables
// (see parallel/overflow.hpp); on a text of few distinct words, such as the
// Bible's, none do.
constexpr std::size_t thread_table_words = std::size_t{3} << 15;

// The bytes of overflow a thread gathers before it hands them on: enough
// that the waits for the partitions' locks are few, few enough that the
// threads' overflow takes little memory.
constexpr std::size_t hand_on_bytes = std::size_t{1} << 20;

// What each thread counts into: its table, its overflow, its read buffer
// and the word it carries.
struct Worker {
    Counters counters;
    Overflow overflow;
    Read_buffer buf;
    std::size_t capacity;
    Carried_word s;

    // What --progress tells of this thread, from a thread of its own: the
    // words counted, and those its table holds, noted as each range,
    // block or carried word is counted.
    std::atomic<std::uint64_t> words{0};
    std::atomic<std::size_t> distinct{0};

    bool limited = false;     // its table full at limit() words, the rest handed on
    std::size_t most_memory;  // what its table may take before it is limited
    std::size_t first_limit;  // the words its table holds, made at start(); 0 on one thread

    // The bytes of overflow it hands on at, and, if set, what holds the
    // memory of the decoders it runs within the budget's share of them.
    std::size_t hand_on = hand_on_bytes;
    Memory_gate* decoders = nullptr;

    // A thread of a count on one thread, whose table holds all it counts
    // until it takes most_memory bytes, or on many, whose table holds
    // thread_words words at most.
    Worker(const Hash_key& key, std::size_t block_size, const Partitioner& partition, std::size_t threads, std::size_t thread_words,
        std::size_t memory) :
        counters(key), overflow(partition), capacity(block_size + 1), most_memory(memory), first_limit(threads > 1 ? thread_words : 0)
    {
    }

    // Makes the table of a thread of many, at its first task: the
    // threads of a small input that take none make none.
    void start()
    {
        if (first_limit != 0)
            limit(std::exchange(first_limit, 0));
    }

    void limit(std::size_t words)
    {
        counters.limit(words, &overflow);
        limited = true;
    }

    // Limits its table, if it is not yet, once it takes more than half
    // its memory, which its next doubling would pass: after each range
    // and block, so that one thread reading a stream keeps within it too.
    void bound()
    {
        if (!limited && 2 * counters.memory() > most_memory)
            limit(counters.size());
    }

    // The read buffer of capacity bytes and room after, made when first
    // needed: most ranges are counted where the file is mapped.
    char* buffer()
    {
        if (!buf)
            buf = aligned_buffer(capacity + buffer_tail);
        return buf.get();
    }

    // Notes n more words counted (this thread alone writes the figures).
    void counted(std::size_t n)
    {
        words.store(words.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        distinct.store(counters.size(), std::memory_order_relaxed);
    }

    // Gives back the read buffer, the carried word's and the overflow's,
    // once the count is done.
    void release_buffers()
    {
        buf.reset();
        s.release();
        overflow.release();
    }
};

}  // namespace wordfreq
