// The pieces of a count on many threads: the work (regular files cut into
// byte ranges, streams cut into blocks at a separator) shared out from one
// queue, a table per thread under one key, the tables summed by hash
// partition, and the ranked partitions merged into one report.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "counters.hpp"
#include "io.hpp"
#include "report.hpp"
#include "tally.hpp"

namespace wordfreq {

// A file that cannot be opened, read or closed: its name and the errno.
struct File_error {
    std::string_view file;
    int error;
};

// The most bytes a range or a block holds: count_words() takes offsets of
// 32 bits.
constexpr std::size_t max_block_size = std::size_t{1} << 30;

// The most partitions the tables are summed in: each table's entries are
// listed by partition, threads x partitions lists.
constexpr std::size_t max_parts = 128;

// Readable bytes kept past the end of every buffer that count_words()
// scans, and one more for the separator that ends a stream's last word.
constexpr std::size_t buffer_tail = 64 + 1;

// ------------------------------------------------------------ the threads

// The start of a small file of the system's, such as one of /proc or
// /sys, or "" if it cannot be read.
inline std::string small_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[4096];
    ssize_t n = 0;
    while ((n = read(fd, text, sizeof text)) < 0 && errno == EINTR) { }
    close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The CPUs that the CPU quotas of the process's cgroup (version 2) and of
// the groups above it allow, rounded up, or 0 if none is set.  The line
// "0::PATH" of /proc/self/cgroup names the group, and each group's
// cpu.max holds "QUOTA PERIOD" in microseconds, or "max PERIOD".
inline std::size_t quota_cpus()
{
    const std::string groups = small_file("/proc/self/cgroup");
    const std::size_t line = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
    if (line == std::string::npos)
        return 0;
    const std::size_t from = groups.find('/', line);
    if (from == std::string::npos)
        return 0;
    std::string path = groups.substr(from, groups.find('\n', from) - from);
    std::size_t cpus = 0;
    for (;;) {
        unsigned long long quota = 0, period = 0;
        const std::string max = small_file("/sys/fs/cgroup" + (path == "/" ? "" : path) + "/cpu.max");
        if (std::sscanf(max.c_str(), "%llu %llu", &quota, &period) == 2 && quota > 0 && period > 0) {
            const auto allowed = static_cast<std::size_t>((quota + period - 1) / period);
            cpus = cpus == 0 ? allowed : std::min(cpus, allowed);
        }
        if (path == "/")
            return cpus;
        path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
}

// The CPUs this process may run on: its affinity mask, and no more than
// its cgroup's CPU quota allows.
inline std::size_t available_cpus()
{
    std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    const std::size_t quota = quota_cpus();
    return quota == 0 ? cpus : std::min(cpus, quota);
}

// Runs task(0) to task(tasks - 1) on up to threads threads, the calling
// one among them, each thread taking the next task not yet taken.  The
// first exception of any task is thrown once all threads are done; after
// it no task is begun.  A thread that cannot be started is such an
// exception too.
template <typename Task>
void in_parallel(std::size_t threads, std::size_t tasks, Task task)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_lock;
    const auto keep_first = [&] {
        const std::lock_guard<std::mutex> hold(first_lock);
        if (!failed.exchange(true))
            first = std::current_exception();
    };
    const auto work = [&] {
        try {
            // Each pass takes the next task not yet taken.
            while (!failed) {
                const std::size_t i = next++;
                if (i >= tasks)
                    break;
                task(i);
            }
        } catch (...) {
            keep_first();
        }
    };
    std::vector<std::thread> started;
    try {
        started.reserve(threads);
        for (std::size_t t = 1; t < std::min(threads, tasks); ++t)
            started.emplace_back(work);
    } catch (...) {
        keep_first();
    }
    work();
    for (std::thread& t : started)
        t.join();
    if (first)
        std::rethrow_exception(first);
}

// ---------------------------------------------------------------- the work

// An input being counted: a regular file is cut into ranges [start, end)
// of its bytes, which are counted where they lie in a mapping of the file
// or, where it cannot be mapped, read with pread(2); a stream is read by
// one thread, in blocks.
struct Source {
    std::string_view name;
    int fd = -1;
    const char* map = nullptr;  // the file's bytes from offset 0 to end, if mapped
    bool owned = true;          // opened here, to be closed when counted (not standard input)
    off_t start = 0, end = 0;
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
    Work(const std::vector<std::string_view>& files, std::size_t threads, std::size_t block_size) :
        files_(files), block_size_(block_size), most_blocks_(2 * (threads - 1)), maps_(threads > 1)
    {
    }

    std::size_t block_size() const { return block_size_; }

    // Whether regular files are counted in a mapping: not by one thread,
    // which reads as wordfreq does, in as little memory.  (With ranges of
    // 256 KiB, the kernel kept up to 270 MB of a mapped file resident
    // where reading takes 6 MB.)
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
                t.to = c.next + static_cast<off_t>(std::min<std::size_t>(block_size_, static_cast<std::size_t>(c.source->end - c.next)));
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

    // Queues the ranges of a regular file: a range of block_size bytes at
    // a time, from start to end.
    void cut(const std::shared_ptr<Source>& source)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        cutting_.push_back({source, source->start});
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

private:
    struct Cut {
        std::shared_ptr<Source> source;
        off_t next;
    };

    const std::vector<std::string_view>& files_;
    const std::size_t block_size_;
    const std::size_t most_blocks_;
    const bool maps_;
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

// What each thread counts into: its table, its read buffer and the word
// it carries.
struct Worker {
    Counters counters;
    Read_buffer buf;
    std::size_t capacity;
    Carried_word s;

    Worker(const Hash_key& key, std::size_t block_size) :
        counters(key), buf(aligned_buffer(block_size + 1 + buffer_tail)), capacity(block_size + 1)
    {
    }

    // Gives back the read buffer and the carried word's, once the count
    // is done.
    void release_buffers()
    {
        buf.reset();
        s.release();
    }
};

// Reads up to n bytes of fd at offset into buf, fewer only at the file's
// end.
inline std::size_t read_at(int fd, char* buf, std::size_t n, off_t offset, std::string_view name)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw File_error{name, errno};
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Gives back the pages of the n counted bytes at p of a file's mapping,
// so that the resident size stays near a range per thread rather than
// grow to the file's (on the Bible x250, 105 MB instead of 1.1 GB, in the
// same time).  The pages at either end, which other ranges share, go too:
// the mapping is private and never written, so a page given back holds
// nothing but the file's bytes, which stay in the page cache, and a page
// read again, by another range or a word that runs on, is mapped again
// (ranges smaller than two pages otherwise gave back nothing, and a word
// carried across them kept the file resident beside its copy).  It is
// advice: if the kernel does not take it, the pages stay.
inline void release_pages(const char* p, std::size_t n)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) / page * page;
    if (end > begin)
        static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED));  // NOLINT(performance-no-int-to-ptr)
}

// Counts the words of a regular file whose first byte lies in [from, to):
// the tail of a word begun before from belongs to an earlier range, and a
// word begun before to is read to its end, however far past to it goes.
// The file's end ends a word.  The byte before from is read too, to tell
// whether a word goes on across from.
//
// A range is counted in the mapping where 64 bytes of the file follow it,
// as count_words() asks; the last range of a file, or one of a file that
// is not mapped, is read into the thread's buffer, which has room after.
inline void count_range(Worker& w, const Source& src, off_t from, off_t to)
{
    const std::size_t lead = from > src.start ? 1 : 0;
    const std::size_t want = static_cast<std::size_t>(to - from) + lead;
    const off_t begin = from - static_cast<off_t>(lead);
    const bool in_place = src.map != nullptr && src.end - to >= 64;
    const char* const buf = in_place ? src.map + begin : w.buf.get();
    const std::size_t n = in_place ? want : read_at(src.fd, w.buf.get(), want, begin, src.name);
    std::size_t first = lead;
    if (lead != 0 && n != 0 && !is_separator(buf[0]))
        first = static_cast<std::size_t>(word_end(buf + 1, buf + n) - buf);
    if (first >= n) {  // every byte here belongs to a word begun before
        if (in_place)
            release_pages(buf, n);
        return;
    }
    std::size_t last = n;  // just past the range's last separator
    while (last > first && !is_separator(buf[last - 1]))
        --last;
    if (last > first)
        count_words(w.counters, buf, first, last);
    if (in_place)
        release_pages(buf, n);
    if (last == n)
        return;

    // The word that begins at last runs to the range's end: it goes on
    // to its end, in the mapping, a piece of a MiB or a block at a time,
    // whose pages are given back once copied (a word as long as the file
    // would otherwise keep the whole file resident beside its copy), or in
    // reads that double in size up to a block's.
    w.s.assign(buf + last, n - last);
    off_t at = begin + static_cast<off_t>(n);
    if (src.map != nullptr) {
        constexpr std::size_t mapped_piece = std::size_t{1} << 20;
        for (bool ended = false; !ended && at < src.end;) {
            const char* const piece = src.map + at;
            const std::size_t size = std::min(std::max(w.capacity, mapped_piece), static_cast<std::size_t>(src.end - at));
            const char* const end = word_end(piece, piece + size);
            w.s.append(piece, static_cast<std::size_t>(end - piece));
            release_pages(piece, static_cast<std::size_t>(end - piece));
            ended = end != piece + size;
            at += static_cast<off_t>(size);
        }
        at = src.end;
    }
    char* const scratch = w.buf.get();
    std::size_t chunk = std::min<std::size_t>(4096, w.capacity);
    while (n == want && at < src.end) {
        const std::size_t ask = std::min(chunk, static_cast<std::size_t>(src.end - at));
        const std::size_t got = read_at(src.fd, scratch, ask, at, src.name);
        const char* const end = word_end(scratch, scratch + got);
        w.s.append(scratch, static_cast<std::size_t>(end - scratch));
        if (end != scratch + got || got < ask)
            break;
        at += static_cast<off_t>(got);
        chunk = std::min(2 * chunk, w.capacity);
    }
    count_carried(w.counters, w.s);
}

// Counts a range and, if it was its file's last one, unmaps and closes
// the file.
inline void count_range_of(Worker& w, const std::shared_ptr<Source>& src, off_t from, off_t to)
{
    count_range(w, *src, from, to);
    if (--src->unfinished != 0)
        return;
    if (src->map != nullptr && munmap(const_cast<char*>(src->map), static_cast<std::size_t>(src->end)) < 0)
        throw File_error{src->name, errno};
    if (src->owned && close(src->fd) < 0)
        throw File_error{src->name, errno};
}

// Counts the words of a block.
inline void count_block(Worker& w, Work& work, Block& b)
{
    if (b.size > b.start)
        count_words(w.counters, b.data.get(), b.start, b.size);
    work.recycle(b);
}

// Reads a stream to its end in blocks of a block's size, each cut just
// after its last separator and queued for any thread; the word cut off is
// carried to the start of the next block.  A word that fills a block
// without ending is carried instead in the reader's own Carried_word,
// which grows with realloc(3) as the word goes on, and is counted by the
// reader when it ends, so that a word of N bytes takes about N bytes (a
// block that doubled to hold it took twice that, and its copy into the
// table as much again).  The stream's end ends a word: a separator is
// placed after it.
inline void read_stream(Worker& w, Work& work, int fd, std::string_view name)
{
    widen_pipe(fd);
    Block b = work.buffer(work.block_size());
    for (;;) {
        std::size_t n = 0;
        try {
            n = read_some(fd, b.data.get() + b.size, b.capacity - b.size, "read error");
        } catch (const Io_error& e) {
            throw File_error{name, e.error};
        }
        b.size += n;
        if (n != 0 && b.size < b.capacity)
            continue;
        if (work.failed())
            return;
        if (!w.s.empty()) {  // a word carried from the blocks before goes on here
            b.start = static_cast<std::size_t>(word_end(b.data.get(), b.data.get() + b.size) - b.data.get());
            w.s.append(b.data.get(), b.start);
            if (n != 0 && b.start == b.size) {
                b.start = b.size = 0;
                continue;
            }
            count_carried(w.counters, w.s);
        }
        std::size_t cut = b.size;
        while (n != 0 && cut > b.start && !is_separator(b.data[cut - 1]))
            --cut;
        if (n != 0 && cut == b.start) {  // a word that runs past the block
            w.s.assign(b.data.get() + b.start, b.size - b.start);
            b.start = b.size = 0;
            continue;
        }
        if (n == 0) {  // the end: the last word gets its separator
            if (b.size != b.start)
                b.data[b.size++] = ' ';
            if (work.queue(b))
                count_block(w, work, b);
            return;
        }
        Block next = work.buffer(work.block_size());
        next.size = b.size - cut;
        std::copy_n(b.data.get() + cut, next.size, next.data.get());
        b.size = cut;
        if (work.queue(b))
            count_block(w, work, b);
        b = std::move(next);
    }
}

// Whether st is a stream, whose bytes come once: a pipe, a FIFO, a
// terminal, a socket; not a regular file or a directory.
inline bool is_stream(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// Opens the file named by work's index i and counts it or queues its
// ranges.  Standard input ("-") is counted at its first naming only: after
// that it is at its end; and so is any stream (see Work::claim_stream()),
// which is not opened again: stat(2), unlike open(2), waits for no FIFO's
// writer.
inline void open_file(Worker& w, Work& work, std::size_t i, std::atomic<bool>& stdin_taken)
{
    const std::string_view name = work.files()[i];
    const bool owned = name != "-";
    int fd = STDIN_FILENO;
    struct stat st { };
    if (!owned) {
        if (stdin_taken.exchange(true))
            return;
        if (fstat(fd, &st) < 0)
            throw File_error{name, errno};
        if (is_stream(st) && !work.claim_stream(st))
            return;
    } else {
        const std::string path(name);
        if (stat(path.c_str(), &st) == 0 && is_stream(st) && !work.claim_stream(st))
            return;
        if ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 || fstat(fd, &st) < 0)
            throw File_error{name, errno};
    }
    if (S_ISDIR(st.st_mode))  // read(2) refuses one on Linux, but need not elsewhere
        throw File_error{name, EISDIR};
    // A regular file whose size says 0 may hold bytes all the same, made as
    // it is read, as those of /proc do: it is read to its end as a stream.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        read_stream(w, work, fd, name);
        if (owned && close(fd) < 0)
            throw File_error{name, errno};
        return;
    }
    auto src = std::make_shared<Source>();
    src->name = name;
    src->fd = fd;
    src->owned = owned;
    src->end = st.st_size;
    if (!owned) {  // from where standard input stands, leaving it at its end
        src->start = lseek(fd, 0, SEEK_CUR);
        if (src->start < 0 || lseek(fd, 0, SEEK_END) < 0)
            throw File_error{name, errno};
        src->start = std::min(src->start, src->end);
    }
    const auto bytes = static_cast<std::size_t>(src->end - src->start);
    src->unfinished = (bytes + work.block_size() - 1) / work.block_size();
    if (bytes == 0) {
        if (owned && close(fd) < 0)
            throw File_error{name, errno};
        return;
    }
    // Mapped, the file is counted without a copy: on the Bible x250 and 15
    // threads, 3.6 s of CPU instead of 4.9 s with pread(2), 0.45 s instead
    // of 0.54 s (medians of 7, taking turns; madvise(2) with
    // MADV_SEQUENTIAL and MADV_WILLNEED made it no faster).  A file that
    // cannot be mapped is read, and so is one of a single range, which
    // would be read whole anyway (see count_range).
    void* map = work.maps() && bytes > work.block_size() ? mmap(nullptr, static_cast<std::size_t>(src->end), PROT_READ, MAP_PRIVATE, fd, 0)
                                                         : MAP_FAILED;
    if (map != MAP_FAILED)
        src->map = static_cast<const char*>(map);
    work.cut(src);
}

// Fails if standard input is to be read and is not open: a file opened
// later would take its descriptor and be read in its place.
inline void check_stdin(const std::vector<std::string_view>& files)
{
    if (std::find(files.begin(), files.end(), "-") != files.end() && fcntl(STDIN_FILENO, F_GETFD) < 0)
        throw File_error{"-", errno};
}

// One thread's part of the count: tasks from the queue until there are
// none.  A failure stops the other threads too.
inline void count_tasks(Worker& w, Work& work, std::atomic<bool>& stdin_taken)
{
    try {
        for (Task t;;) {
            switch (work.take(t)) {
            case Work::Kind::none:
                return;
            case Work::Kind::range:
                count_range_of(w, t.source, t.from, t.to);
                t.source.reset();
                break;
            case Work::Kind::block:
                count_block(w, work, t.block);
                break;
            case Work::Kind::file: {
                struct Done {
                    Work& work;
                    ~Done() { work.file_done(); }
                } done{work};
                open_file(w, work, t.file, stdin_taken);
                break;
            }
            }
        }
    } catch (...) {
        work.fail();
        throw;
    }
}

// ------------------------------------------------- summing and ranking

// The partition of parts that a word falls in, the same for every table
// under the run's key, and told from its entry alone: a long word's by
// the 24 bits of its hash (SipHash under the run's key, which every table
// shares) that its entry keeps, a short word's by its hash under the
// run's multipliers, which no table's switch of hashes (see Counters)
// changes, mixed, so that its top bits, which a table's home slots are
// taken from, do not decide the partition.
class Partitioner {
public:
    Partitioner(const Hash_key& key, std::size_t parts) : hash_(key), parts_(parts) { }

    std::size_t operator()(const Entry& e) const
    {
        if (e.holds_long())
            return static_cast<std::size_t>((std::uint64_t{load<std::uint32_t>(e.bytes + 8) & 0xffffff} * parts_) >> 24);
        const std::uint64_t mixed = (hash_(load<std::uint64_t>(e.bytes), load<std::uint32_t>(e.bytes + 8)) * 0x9e3779b97f4a7c15) >> 32;
        return static_cast<std::size_t>((mixed * parts_) >> 32);
    }

    std::size_t parts() const { return parts_; }

private:
    Short_hash hash_;  // never switched
    std::size_t parts_;
};

// A short word of a table whose count has passed 2^32 - 1, copied out of
// its slot with its whole count.
struct Counted_entry {
    Entry entry;
    std::int64_t count;
};

// One table's entries listed by the partition their word falls in: its
// short words' entries copied out, in the table's order, the few whose
// counts passed 2^32 - 1 apart, and the numbers of its long words in
// order of first sight, which is the order of their bytes in memory, so
// that a sum reads them front to back (read in the table's order, each
// long word cost a wait for memory, two with its view: 1 M words of 20
// bytes took 0.5 s more on two threads).
struct Partitioned_entries {
    std::vector<std::vector<Entry>> short_words;              // by partition; an entry's low bits are its count
    std::vector<std::vector<Counted_entry>> big_short_words;  // by partition
    std::vector<std::vector<std::uint32_t>> long_numbers;     // by partition
    std::vector<std::int64_t> long_counts;                    // by the long word's number
};

// Lists the entries of counters by partition, and gives back the table's
// slots a piece at a time as it goes: what is left of the table is its
// long words, which the lists name by number.  The sums that follow then
// take memory just given back, not memory the system must find afresh (on
// 4 M distinct words and two threads, making the sums' tables took 0.25
// to 0.5 s beside the threads' tables, and under 0.02 s after them).  The
// short words are counted by partition first, so that their lists take
// no more than they hold, less than the slots did.
inline Partitioned_entries split(Counters& counters, const Partitioner& partition)
{
    const std::size_t parts = partition.parts(), slots = counters.slot_count();
    Partitioned_entries lists{std::vector<std::vector<Entry>>(parts), std::vector<std::vector<Counted_entry>>(parts),
        std::vector<std::vector<std::uint32_t>>(parts), std::vector<std::int64_t>(counters.long_words())};
    std::vector<std::size_t> sizes(parts);
    for (std::size_t i = 0; i != slots; ++i)
        if (const Entry& e = counters.slot(i); e.taken() && !e.holds_long())
            ++sizes[partition(e)];
    for (std::size_t p = 0; p != parts; ++p)
        lists.short_words[p].reserve(sizes[p]);
    std::vector<std::uint8_t> long_parts(counters.long_words());
    static_assert(max_parts <= 256);
    for (std::size_t i = 0; i != slots; ++i) {
        const Entry& e = counters.slot(i);
        if (e.holds_long()) {
            long_parts[e.number()] = static_cast<std::uint8_t>(partition(e));
            lists.long_counts[e.number()] = counters.count(e);
        } else if (e.taken()) {
            if (const std::int64_t count = counters.count(e); count >> 32 == 0)
                lists.short_words[partition(e)].push_back(e);
            else
                lists.big_short_words[partition(e)].push_back({e, count});
        }
        if ((i + 1) % Slots::piece == 0)
            counters.release_slots(i + 1);
    }
    counters.release_slots(slots);
    for (std::size_t number = 0; number != long_parts.size(); ++number)
        lists.long_numbers[long_parts[number]].push_back(static_cast<std::uint32_t>(number));
    return lists;
}

// Adds to sum the words word(0) to word(n - 1), of keys key(i), each with
// its count count(i), a batch at a time: the sum's slots of a batch are
// fetched first, so that the waits for memory overlap.
template <typename Key_of, typename Word_of, typename Count_of>
void add_counts(Counters& sum, std::size_t n, Key_of key, Word_of word, Count_of count)
{
    for (std::size_t first = 0; first < n; first += Counters::batch_size) {
        const std::size_t batch = std::min(Counters::batch_size, n - first);
        Key keys[Counters::batch_size];
        for (std::size_t i = 0; i != batch; ++i) {
            keys[i] = key(first + i);
            sum.prefetch(keys[i]);
        }
        // The counts of all the inputs' words add up to no more than
        // their length, far below 2^63.
        for (std::size_t i = 0; i != batch; ++i)
            static_cast<void>(sum.add(sum.find(keys[i], word(first + i)), count(first + i)));
    }
}

// Sums into sum the entries of every table listed for one partition.
// The sum's table is made first for as many words as all the lists hold,
// but no more than twice the largest, the fewest it will hold: words that
// all the tables share, as most of a text's are, would otherwise have the
// sum take as much memory as the tables did.
//
// The order in which the words come matters.  A table lists its short
// words in the order of their hash, and a growing table under the same
// key fed them in that order gets them smallest hash first: all of its
// first words have their home in its first slots, and each new one probes
// past all those before it, until the table doubles, and again after,
// which makes the sum quadratic (1 M distinct words on two threads took
// 8 s instead of 0.5).  So the sum's short words are hashed under
// multipliers and tables of its own, and the order of the lists tells
// nothing of where they go.  Its long words keep the run's SipHash, which
// the tables hold beside them, so that no long word is hashed again: they
// come in order of first sight, which their hashes do not follow.
inline void sum_partition(
    Counters& sum, const std::vector<Counters*>& tables, const std::vector<Partitioned_entries>& lists, std::size_t part)
{
    std::size_t most = 0, all = 0, most_long = 0, all_long = 0;
    for (const Partitioned_entries& l : lists) {
        const std::size_t n = l.short_words[part].size() + l.big_short_words[part].size() + l.long_numbers[part].size();
        most = std::max(most, n);
        all += n;
        most_long = std::max(most_long, l.long_numbers[part].size());
        all_long += l.long_numbers[part].size();
    }
    sum.reserve(std::min(all, 2 * most), std::min(all_long, 2 * most_long));
    for (std::size_t t = 0; t != tables.size(); ++t) {
        const Counters& counters = *tables[t];
        // A short word's bytes are those of the list's entry.
        const std::vector<Entry>& words = lists[t].short_words[part];
        const auto short_word = [&](std::size_t i) { return counters.word(words[i]); };
        add_counts(
            sum, words.size(), [&](std::size_t i) { return sum.key(short_word(i)); }, short_word,
            [&](std::size_t i) { return std::int64_t{words[i].low}; });
        const std::vector<Counted_entry>& big = lists[t].big_short_words[part];
        const auto big_word = [&](std::size_t i) { return counters.word(big[i].entry); };
        add_counts(
            sum, big.size(), [&](std::size_t i) { return sum.key(big_word(i)); }, big_word, [&](std::size_t i) { return big[i].count; });
        const std::vector<std::uint32_t>& numbers = lists[t].long_numbers[part];
        add_counts(
            sum, numbers.size(), [&](std::size_t i) { return long_key_of_hash(counters.long_hash(numbers[i])); },
            [&](std::size_t i) { return counters.long_word(numbers[i]); }, [&](std::size_t i) { return lists[t].long_counts[numbers[i]]; });
    }
}

// The sum of the tables, all under the run's key, by partition: each
// table's entries listed by the partition of their word, which gives back
// its slots (see split()), then each partition summed from all tables
// into a table of its own (see sum_partition()), on up to threads
// threads.  The sums keep the long words where the tables hold them: the
// tables, left with their long words alone, must outlive the sums.
inline std::deque<Counters> sum_by_partition(
    const Hash_key& key, const std::vector<Counters*>& tables, std::size_t parts, std::size_t threads)
{
    const Partitioner partition(key, parts);
    std::vector<Partitioned_entries> lists(tables.size());
    in_parallel(threads, tables.size(), [&](std::size_t t) { lists[t] = split(*tables[t], partition); });
    std::deque<Counters> sums;  // deque: a table is never moved once made
    for (std::size_t p = 0; p != parts; ++p) {
        Hash_key own = derived_key(key, p + 1);  // for the short words
        own.sip = key.sip;                       // the long words' hashes are the tables'
        sums.emplace_back(own).borrow_long_words();
    }
    in_parallel(threads, parts, [&](std::size_t p) { sum_partition(sums[p], tables, lists, p); });
    return sums;
}

// Writes the ranked parts as one report, in large blocks: each time the
// first record of all parts' next ones.
inline void write_merged(const std::vector<std::vector<Pair>>& ranked)
{
    struct Next {
        const Pair* at;
        const Pair* end;
    };
    std::vector<Next> heap;
    for (const std::vector<Pair>& part : ranked)
        if (!part.empty())
            heap.push_back({part.data(), part.data() + part.size()});
    // A heap whose top is the part with the first record in the report's order.
    const auto later = [](const Next& a, const Next& b) { return comp(*b.at, *a.at); };
    std::make_heap(heap.begin(), heap.end(), later);
    Buffered_report report;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Next& n = heap.back();
        if (n.end - n.at > static_cast<std::ptrdiff_t>(fetch_ahead))  // as wordfreq's report does
            __builtin_prefetch(n.at[fetch_ahead].word.data());
        report.write(*n.at);
        if (++n.at == n.end)
            heap.pop_back();
        else
            std::push_heap(heap.begin(), heap.end(), later);
    }
    report.flush();
}

}  // namespace wordfreq
