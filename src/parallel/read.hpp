// The reading of a count on many threads, into a thread's Worker: a file
// opened and told apart, a regular file mapped and cut into ranges for
// the queue, a range counted where it lies or read with pread(2), a
// stream (or a compressed file, decompressed there) read to its end in
// blocks by the thread that opened it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/carry.hpp"
#include "core/scan.hpp"
#include "input/decompress.hpp"
#include "input/format.hpp"
#include "input/window.hpp"
#include "parallel/work.hpp"
#include "parallel/worker.hpp"
#include "sys/io.hpp"
#include "sys/memory.hpp"

namespace wordfreq {

// Maps the regular file of src, if it can be mapped: its bytes, and a
// page past the last one that holds any, which lies wholly past the
// file's end, so that reading it raises SIGBUS.  A read past the end of
// the file's bytes (count_words() reads up to 64 bytes past the end of
// what it counts) then fails every time, where past a mapping that ended
// with the file it would read whatever the kernel put next, and fault
// only when that was nothing.
inline void map_file(Source& src)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (static_cast<std::size_t>(src.end) + page - 1) / page * page + page;
    void* const map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, src.fd, 0);
    if (map == MAP_FAILED)
        return;
    src.map = static_cast<const char*>(map);
    src.mapped = length;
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
    const char* const buf = in_place ? src.map + begin : w.buffer();
    const std::size_t n = in_place ? want : read_at(src.fd, w.buffer(), want, begin, src.name);
    std::size_t first = lead;
    if (lead != 0 && n != 0 && !is_separator(buf[0]))
        first = static_cast<std::size_t>(word_end(buf + 1, buf + n) - buf);
    if (first >= n) {  // every byte here belongs to a word begun before
        if (in_place)
            release_pages(buf, n);
        return;
    }
    const std::size_t last = Word_ends::after_last(buf, first, n);  // just past the range's last separator
    if (last > first)
        w.counted(count_words(w.counters, buf, first, last));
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
            const std::size_t kept = w.s.go_on<Word_ends>(piece, size);
            release_pages(piece, kept);
            ended = kept != size;
            at += static_cast<off_t>(size);
        }
        at = src.end;
    }
    char* const scratch = w.buffer();
    std::size_t chunk = std::min<std::size_t>(4096, w.capacity);
    while (n == want && at < src.end) {
        const std::size_t ask = std::min(chunk, static_cast<std::size_t>(src.end - at));
        const std::size_t got = read_at(src.fd, scratch, ask, at, src.name);
        if (w.s.go_on<Word_ends>(scratch, got) != got || got < ask)
            break;
        at += static_cast<off_t>(got);
        chunk = std::min(2 * chunk, w.capacity);
    }
    count_carried(w.counters, w.s);
    w.counted(1);
}

// Counts a range and, if it was its file's last one, unmaps and closes
// the file.
inline void count_range_of(Worker& w, const std::shared_ptr<Source>& src, off_t from, off_t to)
{
    count_range(w, *src, from, to);
    if (--src->unfinished != 0)
        return;
    if (src->map != nullptr && munmap(const_cast<char*>(src->map), src->mapped) < 0)
        throw Failure{src->name, errno};
    if (src->owned && close(src->fd) < 0)
        throw Failure{src->name, errno};
}

// Counts the words of a block.
inline void count_block(Worker& w, Work& work, Block& b)
{
    if (b.size > b.start)
        w.counted(count_words(w.counters, b.data.get(), b.start, b.size));
    work.recycle(b);
    w.bound();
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
// The bytes come from fill(buf, size), which gives up to size of them and
// 0 at the end.
template <typename Fill>
void read_stream(Worker& w, Work& work, Fill fill)
{
    Block b = work.buffer(work.block_size());
    for (;;) {
        const std::size_t n = fill(b.data.get() + b.size, b.capacity - b.size);
        b.size += n;
        if (n != 0 && b.size < b.capacity)
            continue;
        if (work.failed())
            return;
        if (!w.s.empty()) {  // a word carried from the blocks before goes on here
            b.start = w.s.go_on<Word_ends>(b.data.get(), b.size);
            if (n != 0 && b.start == b.size) {
                b.start = b.size = 0;
                continue;
            }
            count_carried(w.counters, w.s);
            w.counted(1);
        }
        const std::size_t cut = n == 0 ? b.size : Word_ends::after_last(b.data.get(), b.start, b.size);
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

// Reads fd from where it stands to its end as a stream: decompressed, with
// -z, if its first bytes say it is compressed; else as it is, with a
// warning if they do.  A compressed file is thus decompressed on a thread
// of its own, the one that reads it, while the others count its blocks.
inline void read_input(Worker& w, Work& work, int fd, std::string_view name)
{
    Input_stream in(fd, name, work.reading);
    read_stream(w, work, [&in](char* buf, std::size_t size) { return in.read(buf, size); });
}

// Whether st is a stream, whose bytes come once: a pipe, a FIFO, a
// terminal, a socket; not a regular file or a directory.
inline bool is_stream(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// Whether the regular file fd is to be read decompressed: with -z, if its
// first bytes (from where it stands) say it is compressed.  Without -z,
// such a file is counted as it is, with a warning (see format_to_read()).
inline bool compressed(const Work& work, int fd, bool owned, std::string_view name)
{
    const off_t at = owned ? 0 : lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        throw Failure{name, errno};
    return format_at(fd, at, work.reading, name) != Format::none;
}

// Opens the file named by work's index i and counts it or queues its
// ranges.  Standard input ("-") is counted at its first naming only: after
// that it is at its end; and so is any stream (see Work::claim_stream()),
// which is not opened again: stat(2), unlike open(2), waits for no FIFO's
// writer.  A file that the walk of -r found is opened only as the file it
// found (see open_found()).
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
            throw Failure{name, errno};
        if (is_stream(st) && !work.claim_stream(st))
            return;
    } else if (work.found != nullptr && (*work.found)[i].found()) {
        fd = open_found(name, (*work.found)[i], false, st);
    } else {
        const std::string path(name);
        if (stat(path.c_str(), &st) == 0 && is_stream(st) && !work.claim_stream(st))
            return;
        fd = open_input(name);
        if (fstat(fd, &st) < 0)
            throw Failure{name, errno};
    }
    if (S_ISDIR(st.st_mode))  // read(2) refuses one on Linux, but need not elsewhere
        throw Failure{name, EISDIR};
    // A regular file whose size says 0 may hold bytes all the same, made as
    // it is read, as those of /proc do: it is read to its end as a stream.
    const bool stream = !S_ISREG(st.st_mode) || st.st_size == 0;
    if (stream)
        widen_pipe(fd);
    if (stream || compressed(work, fd, owned, name)) {
        std::optional<Memory_gate::Held> decoder;  // a file's decoder, what its first bytes say it takes
        if (!stream && w.decoders != nullptr)
            decoder.emplace(*w.decoders, decoder_memory_at(fd, owned ? 0 : lseek(fd, 0, SEEK_CUR), name, work.reading.memory));
        read_input(w, work, fd, name);
        if (owned && close(fd) < 0)
            throw Failure{name, errno};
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
            throw Failure{name, errno};
        src->start = std::min(src->start, src->end);
    }
    const auto bytes = static_cast<std::size_t>(src->end - src->start);
    src->range = work.range_size(bytes);
    src->unfinished = (bytes + src->range - 1) / src->range;
    if (bytes == 0) {
        if (owned && close(fd) < 0)
            throw Failure{name, errno};
        return;
    }
    // Mapped, the file is counted without a copy, which on many threads
    // takes less CPU and time than pread(2) into buffers (madvise(2) with
    // MADV_SEQUENTIAL and MADV_WILLNEED made it no faster).  A file that
    // cannot be mapped is read, and so is one of a single range, which
    // would be read whole anyway (see count_range), and every file when
    // the count maps none (see Work::maps()).
    if (work.maps() && bytes > src->range)
        map_file(*src);
    work.cut(src);
}

}  // namespace wordfreq
