// The merge of ranked reports, in the manner of sort -m: each input is a
// report already in wordfreq's order, and no word is in two of them (the
// reports of the partitions of a vocabulary), so the report of them all
// is their lines, interleaved in that order.  It streams: one pending
// line per input, held in a heap, and the report written in large
// blocks as it goes, so that memory stays at a read buffer and two lines
// per input (the line pending and the one before it, which its order is
// checked against), however large the reports.
//
// Every line is checked as wordfreq-merge checks it, and each input's
// order besides: a line that is malformed, that ranks before the line
// above it, or whose word is the word above it, stops the merge with
// FILE:LINE.  That no word is in two inputs cannot be checked in memory
// that stays flat, so wordfreq-merge --ranked takes the partitions that
// --split writes, and checks each word's: input i of n holds only words
// whose partition of n is i, and so no other input may hold them; and
// that they are all the partitions, not the first n of a larger split
// (Split_check).  The lines written before a fault stay written: the
// output is then not a report, and the exit status says so.
//
// More ranked files than the open-file limit lets a merge hold at once
// are merged in rounds through temporary files (merge_down()): the one
// way of it, for wordfreq-merge --ranked and for the end of a spill.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/carry.hpp"
#include "core/merge.hpp"
#include "core/rank.hpp"
#include "core/records.hpp"
#include "report/file.hpp"
#include "report/reader.hpp"
#include "report/split.hpp"
#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// The check that n inputs are all the partitions of a split into n, not
// some of those of a larger one.  A word of partition i of m·n, for any
// m, is of partition i of n too, as n divides m·n: so the first n files
// of --split=6 pass for a split into 3, or of --split=4 for one into 2
// (and the same with any files of numbers 0 to n - 1 modulo n).  Their
// words tell them apart: the words of partition i of m·n have hashes
// that all agree modulo m·n, where those of a true partition of n agree
// modulo m·n with a given one's only once in m, and so no m >= 2 is left
// where they all agree after a few words.
//
// Each input keeps its first word's hash and the greatest common divisor
// g of the differences of the others' from it: m·n divides g exactly
// where every word agrees modulo m·n, so the m (m·n up to the most
// partitions that --split makes) where g keeps a multiple of n are those
// left.  Taking the hashes as random, a prime m divides a difference
// over n once in m, and so a true split keeps some m after d differences
// with a chance of the sum over primes p of p^-d, 2^-d and a little more
// (for d = 42, 1 + 10^-7 times 2^-42).  Two checks are made, each once:
// when the inputs' differences reach all_words in all, on g of every
// input together, which tells the first n files of one larger split from
// a small share of each; and when one input's reach one_words plus log2
// n, rounded up, on that input's own, which tells a partition of a
// larger split among true ones (a file of --split=6 among those of
// --split=2, say).  With 42 of each, a true split is refused with a
// chance of about 2^-42 by the first and, over its n inputs, 2^-42 by
// the second: about 2^-41 in all, below 2^-40.  Inputs with
// fewer words (a vocabulary of some 42 words or fewer beyond one word a
// file) are merged unchecked.  (The low bits of FNV-1a depend on the low
// bits of the bytes alone: words all made of bytes of one parity share
// their hash's parity, and one report of such words alone is refused as
// a partition of a split into a multiple of 2.)
class Split_check {
public:
    static constexpr std::uint64_t all_words = 42, one_words = 42;

    // n inputs, of a split into at most most partitions.
    Split_check(std::size_t n, std::size_t most) :
        n_(n), largest_(most / n), one_words_(one_words + static_cast<std::uint64_t>(std::bit_width(n - 1))), inputs_(largest_ >= 2 ? n : 0)
    {
    }

    // Checks the word of hash h, of the input of partition p, at line of
    // file, against the words before it; false once the words after it
    // need no check.
    bool check(std::size_t p, std::uint64_t h, std::string_view file, std::uint64_t line)
    {
        if (inputs_.empty())
            return false;  // no larger split is made
        Input& in = inputs_[p];
        if (in.words++ == 0) {
            in.first = h;
            return true;
        }
        in.g = std::gcd(in.g, h > in.first ? h - in.first : in.first - h);
        if (in.words == one_words_ + 1)
            refuse_if_part(in.g, file, line);
        if (++differences_ == all_words) {
            std::uint64_t g = 0;
            for (const Input& i : inputs_)
                g = std::gcd(g, i.g);
            refuse_if_part(g, file, line);
        }
        return in.words <= one_words_ || differences_ < all_words;  // until told both ways
    }

private:
    struct Input {
        std::uint64_t first = 0, g = 0, words = 0;
    };

    // Refuses the inputs where every word agrees modulo m·n for some m
    // left: g, which n divides, holds a multiple of m·n (0 holds all).
    // The largest such m·n is named, the split's size but where the hashes
    // agree by chance beyond it.
    void refuse_if_part(std::uint64_t g, std::string_view file, std::uint64_t line) const
    {
        for (std::uint64_t m = largest_; m >= 2; --m)
            if (g % (m * n_) == 0) {
                const std::string split = std::to_string(m * n_);
                throw Failure{file, 0,
                    "the inputs are some of the partitions of a split into " + split + " (or a multiple of " + split
                        + "): --ranked takes the N files of --split=N, all of them, in order",
                    line};
            }
    }

    std::uint64_t n_, largest_, one_words_;
    std::vector<Input> inputs_;  // by partition; none where no larger split is made
    std::uint64_t differences_ = 0;
};

// One ranked input: its lines, and its pending line, whose word lies in
// the read buffer or, for a line that ran across reads, in the reader's
// carried word.  The line before it is kept in held, to check the order
// against.  A line in the buffer is copied there; one carried is swapped
// there, not copied, so that a line of N bytes takes about N bytes,
// however long.
class Ranked_input {
public:
    // The lines of the report whose bytes fill gives, of file, asked for
    // size bytes at a time.
    Ranked_input(Line_reader::Fill fill, std::string_view file, std::size_t size = read_size) : lines_(std::move(fill), file, size) { }

    // The lines of the regular file fd from offset start, read in reads
    // of size bytes with pread(2).
    Ranked_input(int fd, std::string_view file, off_t start, std::size_t size) : lines_(fd, file, size, start) { }

    // Takes the next line as current(), checked against the line before
    // it; false at the end of the input.
    bool advance()
    {
        if (lines_.number() != 0) {
            const std::size_t length = current_.word.size();
            if (lines_.in_carried())
                std::swap(held_, lines_.carried());
            else
                held_.assign(current_.word.data(), length);
            previous_ = Pair{Word(held_.padded().substr(0, length)), current_.amout};
        }
        std::string_view text;
        if (!lines_.next(text, [] {}))
            return false;
        const Report_line r = parse_line(text.data(), text.size(), file(), line());
        current_ = Pair{Word(r.word), r.count};
        if (line() > 1) {
            if (current_.word.view() == previous_.word.view())
                throw Failure{file(), 0, "the word is the word of the line before", line()};
            if (!comp(previous_, current_))
                throw Failure{file(), 0, "the line ranks before the line above it", line()};
        }
        if (check_ != nullptr && (partitions_ > 1 || checking_)) {
            const std::uint64_t h = split_hash(current_.word.view());
            if (h % partitions_ != partition_)
                throw Failure{
                    file(), 0, "the word is not of this input's partition: --ranked takes the N files of --split=N, in order", line()};
            if (checking_)
                checking_ = check_->check(partition_, h, file(), line());
        }
        return true;
    }

    // Takes this input for partition p of n, as --split makes them: each
    // word's partition is checked, and by check, that the n are all.
    void hold_to_partition(std::size_t p, std::size_t n, Split_check& check)
    {
        partition_ = p;
        partitions_ = n;
        check_ = &check;
    }

    const Pair& current() const { return current_; }
    std::string_view file() const { return lines_.file(); }
    std::uint64_t line() const { return lines_.number(); }

private:
    static constexpr std::size_t read_size = std::size_t{128} * 1024;

    Line_reader lines_;
    Carried_word held_;
    Pair current_, previous_;
    std::size_t partition_ = 0, partitions_ = 1;  // the partition its words must lie in, of how many
    Split_check* check_ = nullptr;                // null: not checked
    bool checking_ = true;                        // whether check_ is still to see the words
};

// Writes the report of the ranked reports inputs to report
// (report/output.hpp's Report_output): each round writes the first-ranked
// of the inputs' pending lines and takes that input's next, until
// report.write() takes no more; the lines past that are not read.
template <typename Output>
void merge_ranked(std::vector<Ranked_input>& inputs, Output& report)
{
    std::vector<Ranked_input*> pending;
    for (Ranked_input& in : inputs)
        if (in.advance())
            pending.push_back(&in);
    bool more = true;  // until the report is cut
    merge_in_order(
        pending, [](const Ranked_input* a, const Ranked_input* b) { return comp(a->current(), b->current()); },
        [&](Ranked_input* in) {
            if (!more)
                return false;
            more = report.write(in->current());
            return more && in->advance();
        });
    report.flush();
}

// A line of a ranked file and where it begins: one in every few, by
// which the end of a spill cuts the files into pieces that its threads
// merge (parallel/spill.hpp).
struct Mark {
    std::uint64_t offset;
    std::string word;
    std::int64_t count;

    Pair pair() const { return {Word(word), count}; }
};

// A ranked file of a run's temporary folder: its number there, its size,
// its marks.
struct Ranked_file {
    std::size_t number = 0;
    std::uint64_t bytes = 0;
    std::vector<Mark> marks;
};

// Ranked lines, handed on in their order as to merge_ranked()'s report,
// written to a new file of folder, marked every every lines (none if
// every is 0); finish() gives the file.
class Ranked_writer {
public:
    Ranked_writer(Temp_folder& folder, std::size_t every) : every_(every), out_(folder.create(file_.number), folder.dir()) { }

    bool write(const Pair& p)
    {
        if (every_ != 0 && lines_ != 0 && lines_ % every_ == 0)
            file_.marks.push_back({out_.position(), std::string(p.word.view()), p.amout});
        ++lines_;
        out_.write(p.word.view(), p.amout);
        return true;
    }
    void flush() { }

    Ranked_file finish()
    {
        file_.bytes = out_.finish();
        return std::move(file_);
    }

private:
    std::size_t every_, lines_ = 0;
    Ranked_file file_;  // made before out_, which takes its number
    Report_file out_;
};

// Merges the ranked files of folder into out, each read size bytes at a
// time, and removes them once read (a cut report may leave lines unread).
template <typename Output>
void merge_files(const Temp_folder& folder, const std::vector<Ranked_file>& files, std::size_t size, Output& out)
{
    std::vector<int> fds;
    std::vector<Ranked_input> inputs;
    inputs.reserve(files.size());
    for (const Ranked_file& f : files) {
        fds.push_back(folder.open(f.number));
        inputs.emplace_back(fds.back(), folder.dir(), 0, size);
    }
    merge_ranked(inputs, out);
    for (std::size_t i = 0; i != fds.size(); ++i) {
        if (close(fds[i]) < 0)
            throw Failure{folder.dir(), errno};
        folder.remove(files[i].number);
    }
}

// The most ranked inputs that a merge holds open at once.  Each takes a
// read buffer (and, for wordfreq-merge -z, a decoder): the merges that
// take more cost less in rounds than they would in memory.
constexpr std::size_t max_files_at_once = 1024;

// How many of files ranked inputs a merge may hold open at once: all,
// up to max_files_at_once, where the open-file limit lets them be open
// beside a few others (the soft limit is raised as far as the hard one
// lets it); else as many as it does, 2 at least.  A merge of more goes
// in rounds (merge_down()), and a limit too small for 2 fails the open
// that passes it, told as the limit's fault (see open_failure()).
inline std::size_t files_at_once(std::size_t files)
{
    constexpr rlim_t spare = 16;  // the standard descriptors, a round's file, and a few for all else
    const rlim_t allowed = allow_open_files(std::min(files, max_files_at_once) + spare);
    return std::clamp<std::size_t>(allowed > spare + 2 ? allowed - spare : 2, 2, max_files_at_once);
}

// The files merged in the first of the rounds that bring files files
// down to at_once, 0 if none is needed: as few as leave a whole number
// of merges of at_once after it, so that the smallest files, merged
// first, are the ones merged in the smaller merge.  Merging the
// smallest first, as a Huffman code joins its rarest symbols, copies
// the fewest bytes of any way of merging in rounds.
inline std::size_t first_round_files(std::size_t files, std::size_t at_once)
{
    return files <= at_once ? 0 : (files - 2) % (at_once - 1) + 2;
}

// The rounds that bring files files down to at_once (see merge_down()).
inline std::size_t rounds_to(std::size_t files, std::size_t at_once)
{
    const std::size_t first = first_round_files(files, at_once);
    return first == 0 ? 0 : 1 + (files - first + 1 - at_once) / (at_once - 1);
}

// Merges files of folder in rounds until at_once of them are left, or
// fewer, which a merge may then hold open at once: each round the
// smallest of them, first_round_files() the first time and at_once after
// it, into a new file marked every every lines, each read size bytes at
// a time; those merged are removed.  round() is called once a round is
// merged.  Each line is copied some log of files to base at_once times.
template <typename Round>
void merge_down(Temp_folder& folder, std::vector<Ranked_file>& files, std::size_t at_once, std::size_t every, std::size_t size, Round round)
{
    const auto larger = [](const Ranked_file& a, const Ranked_file& b) { return a.bytes > b.bytes; };
    std::make_heap(files.begin(), files.end(), larger);
    for (std::size_t n = first_round_files(files.size(), at_once); n != 0 && files.size() > at_once; n = at_once) {
        std::vector<Ranked_file> group;
        for (std::size_t i = 0; i != n; ++i) {
            std::pop_heap(files.begin(), files.end(), larger);
            group.push_back(std::move(files.back()));
            files.pop_back();
        }
        Ranked_writer to(folder, every);
        merge_files(folder, group, size, to);
        files.push_back(to.finish());
        std::push_heap(files.begin(), files.end(), larger);
        round();
    }
}

}  // namespace wordfreq
