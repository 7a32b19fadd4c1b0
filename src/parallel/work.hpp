// The work of a count on many threads: regular files cut into byte
// ranges, streams cut into blocks at a separator, shared out from one
// queue.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/decompress.hpp"
#include "input/names.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// The most bytes a range or a block holds: count_words() takes offsets of
// 32 bits.
constexpr std::size_t max_block_size = std::size_t{1} << 30;

// The smallest range of a file when the input sizes them: each costs a
// lookup of the queue and a read of its first and last bytes, a few
// microseconds, against some 300 to count 256 KiB.
constexpr std::size_t min_range = std::size_t{256} << 10;

// The least size of a range or a block that --block-size sets: a smaller
// one is taken as this.  A range costs the release of its pages
// (madvise(2), which waits for the other threads' processors to forget
// them) and a block a read(2) at least, and smaller ones cost more than
// they give: on 4 threads, the Bible x10 took 0.29 s in ranges of 4 KiB,
// 0.05 s in 64 KiB, 0.03 s in 256 KiB and in the ranges the file's size
// sets; 50 MB took 300 s in ranges of one byte.  The tests build a copy
// that takes any size (WORDFREQ_LEAST_BLOCK_SIZE=1), in which short
// inputs cut into ranges and blocks of a few bytes reach every edge that
// their ends make.
#ifdef WORDFREQ_LEAST_BLOCK_SIZE
constexpr std::size_t least_block_size = WORDFREQ_LEAST_BLOCK_SIZE;
#else
constexpr std::size_t least_block_size = min_range;
#endif

// The threads that the named inputs can use, of threads: one for each
// min_range bytes of regular files, where every name is a regular file or
// a character device (such as /dev/null, whose size says nothing); as
// many as asked where a pipe, a FIFO or a socket may bring any number of
// bytes, or where a compressed file may hold many times its size.  A
// small input is then counted without starting threads it cannot use,
// which would cost more than its count.  The names are looked at only
// until they are enough for all threads.
inline std::size_t threads_for(const std::vector<std::string_view>& names, std::size_t threads, bool decompress)
{
    if (decompress)
        return threads;
    std::size_t bytes = 0;
    for (const std::string_view name : names) {
        struct stat st { };
        const std::string path(name);
        if (name == "-" ? fstat(STDIN_FILENO, &st) < 0 : stat(path.c_str(), &st) < 0)
            return threads;  // to be told when it is opened
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISDIR(st.st_mode))
            return threads;
        if (S_ISREG(st.st_mode) && st.st_size == 0)
            return threads;  // a file of /proc: made as it is read
        bytes += static_cast<std::size_t>(st.st_size);
        if (bytes >= threads * min_range)
            return threads;
    }
    return std::clamp<std::size_t>((bytes + min_range - 1) / min_range, 1, threads);
}

// The pages of a mapped file that a thread's ranges keep resident: its
// range's and its neighbours', in the folios of up to 2 MiB that the page
// cache maps whole (measured on 15 threads: 59 MB of the Bible x250's
// pages, up to 100 MB of 50 M distinct words').  They count in the
// process's resident memory, and a budget too small for them has ranges
// read instead.
constexpr std::size_t mapped_per_thread = std::size_t{8} << 20;

// Readable bytes kept past the end of every buffer that count_words()
// scans, and one more for the separator that ends a stream's last word.
constexpr std::size_t buffer_tail = 64 + 1;

// An input being counted: a regular file is cut into ranges [start, end)
// of its bytes, which are counted where they lie in a mapping of the file
// or, where it cannot be mapped, read with pread(2); a stream is read by
// one thread, in blocks.
struct Source {
    std::string_view name;
    int fd = -1;
    const char* map = nullptr;  // the file's bytes from offset 0 to end, if mapped
    std::size_t mapped = 0;     // the mapping's length, its guard past end included (see map_file())
    bool owned = true;          // opened here, to be closed when counted (not standard input)
    off_t start = 0, end = 0;
    std::size_t range = 0;                   // the size of its ranges (the last may be shorter)
    std::atomic<std::size_t> unfinished{0};  // ranges not yet counted
};

// A block of a stream, which ends at a separator, with buffer_tail bytes
// to spare after it.
struct Block {
    Read_buffer data;
    std::size_t capacity = 0;  // bytes before the spare ones
    std::size_t start = 0;     // where its words begin: before, the end of a word counted apart
    std::size_t size = 0;
};

// What a thread counts next: a range of a regular file, or a block.
struct Task {
    std::size_t file = 0;            // a file's turn: the index of its name
    std::shared_ptr<Source> source;  // a range: its file
    off_t from = 0, to = 0;
    Block block;  // a block
};

// The queue of work that all threads take from: the files not yet opened,
// the regular files being cut into ranges, and the blocks that streams
// have been read into.  Blocks go first, so that a stream's reader does
// not run far ahead of the count; then ranges of the first file being cut;
// then the next file.
class Work {
public:
    // Blocks of block_size bytes; ranges of block_size bytes too if
    // sized_by_input is false, else of a size that suits the file and the
    // threads, up to block_size (see range_size()).  Files are mapped if
    // the pages that the threads keep resident take no more than an
    // eighth of memory, the budget; if not, their ranges are read, each
    // into its thread's buffer, and ranges sized by the input take a
    // sixteenth of it in all, or min_range each if that is more (under
    // --memory=256M, 50 M distinct words on 15 threads peaked at 230 to
    // 254 MB so, at 270 to 322 MB mapped).
    Work(const std::vector<std::string_view>& files, std::size_t threads, std::size_t block_size, bool sized_by_input, std::size_t memory) :
        files_(files),
        threads_(threads),
        block_size_(block_size),
        most_blocks_(2 * (threads - 1)),
        maps_(threads > 1 && threads * mapped_per_thread <= memory / 8),
        most_range_(maps_ ? block_size : std::min(std::max(memory / 16 / threads, min_range), block_size)),
        sized_by_input_(sized_by_input)
    {
    }

    std::size_t block_size() const { return block_size_; }

    // Whether regular files are counted in a mapping: not by one thread,
    // which reads as wordfreq does, in as little memory, where the
    // kernel may keep much of a mapped file resident, nor under a small
    // budget.
    bool maps() const { return maps_; }

    // The next task: a block, a range, a file's turn to be opened; or
    // none, when all work is done or has failed.
    enum class Kind { none, range, block, file };
    Kind take(Task& t)
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (failed_)
                return Kind::none;
            if (!blocks_.empty()) {
                t.block = std::move(blocks_.front());
                blocks_.pop_front();
                return Kind::block;
            }
            while (!cutting_.empty() && cutting_.front().next == cutting_.front().source->end)
                cutting_.pop_front();
            if (!cutting_.empty()) {
                Cut& c = cutting_.front();
                t.source = c.source;
                t.from = c.next;
                t.to = c.next + static_cast<off_t>(std::min<std::size_t>(c.range, static_cast<std::size_t>(c.source->end - c.next)));
                c.next = t.to;
                return Kind::range;
            }
            if (next_file_ != files_.size()) {
                t.file = next_file_++;
                ++busy_;
                return Kind::file;
            }
            if (busy_ == 0)
                return Kind::none;
            ready_.wait(hold);
        }
    }

    // A file's turn is over: it is cut into ranges, read in blocks or
    // failed.
    void file_done()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        --busy_;
        ready_.notify_all();
    }

    // The size of the ranges that a regular file of bytes bytes is cut
    // into: the block size if one was asked for; else enough ranges that
    // every thread takes a few, and the last to finish has little left
    // to do when the others are done, but none below min_range, and
    // none above the block size or, when they are read, the budget's
    // share.
    std::size_t range_size(std::size_t bytes) const
    {
        if (!sized_by_input_)
            return block_size_;
        return std::clamp(bytes / (threads_ * ranges_per_thread), min_range, most_range_);
    }

    // Queues the ranges of a regular file, of range_size() bytes, from
    // start to end.
    void cut(const std::shared_ptr<Source>& source)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        cutting_.push_back({source, source->start, source->range});
        ready_.notify_all();
    }

    // Queues a block for any thread to count.  If more than two for each
    // other thread wait already (with one thread: any), the oldest is
    // handed back for the caller to count, so that a stream read faster
    // than it is counted takes no more memory.
    bool queue(Block& b)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        blocks_.push_back(std::move(b));
        ready_.notify_one();
        if (blocks_.size() <= most_blocks_)
            return false;
        b = std::move(blocks_.front());
        blocks_.pop_front();
        return true;
    }

    // An empty block of at least capacity bytes, a spare one if there is.
    Block buffer(std::size_t capacity)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!spare_.empty() && spare_.back().capacity >= capacity) {
                Block b = std::move(spare_.back());
                spare_.pop_back();
                b.start = b.size = 0;
                return b;
            }
        }
        return {aligned_buffer(capacity + buffer_tail), capacity, 0, 0};
    }

    // Keeps a counted block's buffer for the reader to reuse, if it is of
    // the usual size and there are not enough spare already.
    void recycle(Block& b)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (b.capacity == block_size_ && spare_.size() < most_blocks_ + 1)
            spare_.push_back(std::move(b));
    }

    // Whether the stream st, a pipe, FIFO, terminal or socket known by its
    // device and inode, is this naming's to read: the first naming's.  One
    // stream named twice (a FIFO, or "-" and /dev/stdin) is read once, as
    // one program reading the names in turn would read it: the second
    // naming finds its end, and is not opened again (a FIFO opened once
    // its writer had gone would wait for another).  Two threads reading
    // one stream at once would each take some of its blocks and cut words
    // apart where they met.
    bool claim_stream(const struct stat& st)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(streams_.begin(), streams_.end(), id) != streams_.end())
            return false;
        streams_.push_back(id);
        return true;
    }

    // Whether a thread has failed: then the others stop.
    bool failed() const { return failed_; }

    void fail()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        ready_.notify_all();
    }

    const std::vector<std::string_view>& files() const { return files_; }

    // How the files are read (see input/reading.hpp).
    Reading reading;

    // By the index of its name, the file that the walk of -r found there,
    // if any (see input/names.hpp), as which it is opened.
    const std::vector<File_id>* found = nullptr;

private:
    struct Cut {
        std::shared_ptr<Source> source;
        off_t next;
        std::size_t range;
    };

    // Ranges a thread takes of a file, when their size is the input's
    // to set: a thread that finishes its last range early then waits
    // for a quarter of the others' last ones at most.
    static constexpr std::size_t ranges_per_thread = 4;

    const std::vector<std::string_view>& files_;
    const std::size_t threads_;
    const std::size_t block_size_;
    const std::size_t most_blocks_;
    const bool maps_;
    const std::size_t most_range_;  // the largest range sized by the input
    const bool sized_by_input_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::size_t next_file_ = 0;
    std::size_t busy_ = 0;  // files being opened or read as streams
    std::deque<Cut> cutting_;
    std::deque<Block> blocks_;
    std::vector<Block> spare_;
    std::vector<std::pair<dev_t, ino_t>> streams_;  // claimed (see claim_stream())
    std::atomic<bool> failed_{false};
};

}  // namespace wordfreq
