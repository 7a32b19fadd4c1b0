// Counts spilled to temporary files past the memory budget, by part of
// the vocabulary, and each part summed back from its files: the spill of
// wordfreq-merge's sums and of wordfreq-parallel's partitions' tables,
// whose threads may write and read parts at once (spill/end.hpp makes the
// report of it).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/partition.hpp"
#include "core/table.hpp"
#include "report/add.hpp"
#include "report/file.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// Where the tables of sums go when together they would pass the memory
// budget: a table is written to temporary files and emptied, and the
// files are summed back at the end, a few parts at a time (see
// spill/end.hpp).  The words are kept by parts of the vocabulary finer
// than wordfreq-parallel's partitions, so that many of them fit in
// memory at once: a partition's words fall in parts of its own (the
// parts' partitioner is the partitions' one over as many times more
// parts, so that a partition's parts are consecutive), and a file holds
// the words of a few consecutive parts, part after part, each part's a
// piece of it.  wordfreq-merge's one table spills to a file a part.
struct Spill {
private:
    // A file of spilled words: where each part's lines begin in it and
    // where they end, some 300 bytes a file, kept to the end (the reader
    // of a part that has none in it looks there too), and the parts with
    // lines that are yet to be read.
    struct File {
        std::size_t number = 0;
        std::vector<std::uint64_t> starts;
        std::atomic<std::size_t> unread{0};
    };

public:
    Temp_folder& folder;
    std::size_t budget;                // the bytes the tables of sums may take
    Hash_key key;                      // the run's, under which parts are told
    Partitioner part;                  // the part of a word, as of the run's key
    std::vector<std::uint64_t> bytes;  // by part, the bytes of its lines
    std::atomic<bool> any{false};

    // The words of parts_in_a_file consecutive parts share a file.
    Spill(Temp_folder& f, std::size_t most, const Hash_key& k, std::size_t parts, std::size_t parts_in_a_file = 1) :
        folder(f),
        budget(most),
        key(k),
        part(k, parts),
        bytes(parts),
        parts_a_file_(parts_in_a_file),
        groups_((parts + parts_in_a_file - 1) / parts_in_a_file)
    {
    }

    std::size_t parts() const { return bytes.size(); }

    // Whether part p has lines in the files.
    bool holds(std::size_t p) const { return bytes[p] != 0; }

    // Writes the entries of table to new files, part after part: the
    // slots are listed by part first, so that a spill holds one file
    // open and one buffer.  A file is removed once the end has read all
    // its parts, which it reads in order, so that the folder holds little
    // more than the words not yet summed again.  A file for each part
    // took 32 a table, and under a small budget, whose tables are small,
    // 230,000 files of a few words each for 5 M distinct words under
    // --memory=1M, where one a table took 4,900.  Tables whose words lie
    // in different files (those of different partitions) may be written
    // at once.
    void write(const Counters& table)
    {
        assert(table.slot_count() <= UINT32_MAX);     // a table has 2^31 slots at most
        std::vector<std::size_t> first(parts() + 1);  // where each part's slots begin in order
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                ++first[part(e) + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> order(first.back());  // the slots, by part
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i != table.slot_count(); ++i)
            if (const Entry& e = table.slot(i); e.taken())
                order[next[part(e)]++] = static_cast<std::uint32_t>(i);
        for (std::size_t g = 0; g != groups_.size(); ++g) {
            const std::size_t from = g * parts_a_file_, to = std::min(from + parts_a_file_, parts());
            if (first[from] == first[to])
                continue;
            File& file = new_file(g);
            Report_file out(folder.create(file.number), folder.dir());
            for (std::size_t p = from; p != to; ++p) {
                file.starts[p - from] = out.position();
                for (std::size_t k = first[p]; k != first[p + 1]; ++k) {
                    const Entry& e = table.slot(order[k]);
                    out.write(table.word(e), table.count(e));
                }
                bytes[p] += out.position() - file.starts[p - from];
                file.unread += first[p] != first[p + 1] ? 1 : 0;
            }
            file.starts[to - from] = out.position();
            out.finish();
            any = true;
        }
    }

    // The lines of part p, read from each file that holds some, one file
    // after another, each file removed once all its parts are read.
    class Part_reader {
    public:
        Part_reader(Spill& spill, std::size_t p) :
            spill_(spill), files_(spill.groups_[p / spill.parts_a_file_]), k_(p % spill.parts_a_file_)
        {
        }
        Part_reader(const Part_reader&) = delete;
        Part_reader& operator=(const Part_reader&) = delete;
        ~Part_reader()
        {
            if (fd_ >= 0)
                close(fd_);
        }

        // Reads up to size bytes of the lines into buf; 0 at their end.
        std::size_t read(char* buf, std::size_t size)
        {
            while (left_ == 0) {
                done();
                if (next_ == files_.size())
                    return 0;
                file_ = &spill_.files_[files_[next_++]];
                left_ = file_->starts[k_ + 1] - file_->starts[k_];
                if (left_ == 0)
                    continue;
                fd_ = spill_.folder.open(file_->number);
                if (lseek(fd_, static_cast<off_t>(file_->starts[k_]), SEEK_SET) < 0)
                    throw Failure{spill_.folder.dir(), errno};
            }
            const std::size_t n = read_some(fd_, buf, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)), spill_.folder.dir());
            if (n == 0)  // the file is shorter than was written to it
                throw Failure{spill_.folder.dir(), EIO};
            left_ -= n;
            return n;
        }

    private:
        // The file read so far is done with: closed, and removed if all
        // its parts are read.
        void done()
        {
            if (fd_ < 0)
                return;
            if (close(std::exchange(fd_, -1)) < 0)
                throw Failure{spill_.folder.dir(), errno};
            if (--file_->unread == 0)
                spill_.folder.remove(file_->number);
        }

        Spill& spill_;
        const std::vector<std::uint32_t>& files_;
        std::size_t k_;
        std::size_t next_ = 0;
        File* file_ = nullptr;
        int fd_ = -1;
        std::uint64_t left_ = 0;  // the bytes of the piece not yet read
    };

private:
    // A new file of group g's, which only the writer of g's tables adds to.
    File& new_file(std::size_t g)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        groups_[g].push_back(static_cast<std::uint32_t>(files_.size()));
        File& file = files_.emplace_back();
        file.starts.resize(parts_a_file_ + 1);
        return file;
    }

    std::size_t parts_a_file_;
    std::vector<std::vector<std::uint32_t>> groups_;  // by group of parts_a_file_ parts, its files in files_
    std::deque<File> files_;                          // deque: a file never moves
    std::mutex lock_;                                 // guards files_ as they are added
};

// The parts of spill that have lines in its files, in order.
inline std::vector<std::size_t> spilled_parts(const Spill& spill)
{
    std::vector<std::size_t> parts;
    for (std::size_t p = 0; p != spill.parts(); ++p)
        if (spill.holds(p))
            parts.push_back(p);
    return parts;
}

// Sums part p from its files into table, and removes them.  The table
// hashes under a key of the part's: the files list their words in the
// order of their tables' slots, which under the same key would crowd a
// growing table's first slots, each new word probing past all before it.
inline Counters sum_part(Spill& spill, std::size_t p)
{
    Counters table(derived_key(spill.key, spill.parts() + 1 + p));
    table.borrow_long_words(false);  // the files' words lie in read buffers
    Spill::Part_reader lines(spill, p);
    add_report(
        table, [&lines](char* buf, std::size_t size) { return lines.read(buf, size); }, spill.folder.dir(), [] {});
    return table;
}

}  // namespace wordfreq
