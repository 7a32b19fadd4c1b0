// Black-box tests of how wordfreq-parallel finds and reads its input:
// compressed files under -z, told by their bytes and not their names (and
// a warning for them without it), lists of names (--files0-from), trees
// (-r), and --progress, which leaves standard output as it is; and of
// wordfreq-merge's -z and --files0-from, for reports.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::string_literals;
using namespace harness;

namespace {

Result parallel(
    std::vector<std::string> args, const std::string& input = "", In in = In::pipe, const std::string& binary = parallel_binary())
{
    Child r;
    r.binary = binary;
    r.input = input;
    r.in = in;
    r.args = std::move(args);
    return run(r);
}

Result merge(std::vector<std::string> args, const std::string& input = "")
{
    Child r;
    r.binary = merge_binary();
    r.input = input;
    r.args = std::move(args);
    return run(r);
}

void expect_failure(const Result& res, const std::string& err)
{
    EXPECT_EQ(res.out.size(), 0u) << "output on failure";
    EXPECT_EQ(res.err, err);
    EXPECT_EQ(res.status, 1);
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// text, n times over.
std::string repeat(const std::string& text, std::size_t n)
{
    std::string all;
    for (std::size_t i = 0; i != n; ++i)
        all += text;
    return all;
}

// The file at path, compressed by the command (reading standard input,
// writing standard output), into a file named to.
void compress(const std::string& command, const std::string& path, const std::string& to)
{
    ASSERT_EQ(std::system((command + " < '" + path + "' > '" + to + "'").c_str()), 0) << command;
}

// Words enough that their compressed bytes fill several of the reads of
// the compressed input, and its decompressed ones many blocks.
std::string many_words()
{
    std::mt19937 random(7);
    std::string text;
    while (text.size() < (3u << 20)) {
        const std::size_t length = random() % 12 + 1;
        for (std::size_t i = 0; i != length; ++i)
            text.push_back(static_cast<char>('a' + random() % 26));
        text.push_back(random() % 8 == 0 ? '\n' : ' ');
    }
    return text;
}

struct Format {
    std::string name;    // as the messages name it
    const char* tool;    // the program that makes it
    const char* squash;  // the command that compresses
};

// Whether this build decompresses the format name.
bool built(const std::string& name)
{
    const std::string formats = " "s + WORDFREQ_FORMATS + " ";
    return formats.find(" " + name + " ") != std::string::npos;
}

// Each format: files of it decompressed under -z, whatever their name,
// from a file, a pipe or a regular standard input; several streams one
// after another (as cat makes of compressed files) counted as one text; an
// empty stream; the same bytes without -z counted as they are, with a
// warning; a truncated or corrupt stream refused, by name, with nothing on
// standard output.  A build without the format's library refuses its
// files by name, and the rest is skipped.
void check_format(const Format& f)
{
    if (!have(f.tool))
        GTEST_SKIP() << f.tool << " is not installed";
    const Temp_dir dir;
    const std::string small = "the cat and the hat\n", big = many_words();
    spit(dir.path + "/small", small);
    spit(dir.path + "/big", big);
    spit(dir.path + "/empty", "");
    compress(f.squash, dir.path + "/small", dir.path + "/small.txt");  // a compressed file named .txt
    compress(f.squash, dir.path + "/big", dir.path + "/big.txt");
    compress(f.squash, dir.path + "/empty", dir.path + "/empty.z");
    const std::string packed = slurp(dir.path + "/small.txt");
    spit(dir.path + "/twice", packed + packed);
    spit(dir.path + "/plain.gz", small);  // plain text named .gz
    const std::string& name = f.name;
    if (!built(name)) {
        expect_failure(parallel({"-z", dir.path + "/small.txt"}),
            "wordfreq-parallel: " + dir.path + "/small.txt: " + name + " data, and this build has no " + name + " decompression (it needs "
                + (name == "gzip"        ? "ISA-L: libisal-dev"
                        : name == "zstd" ? "libzstd-dev"
                        : name == "xz"   ? "liblzma-dev"
                                         : "libbz2-dev")
                + ")\n");
        GTEST_SKIP() << "this build has no " << name << " decompression";
    }

    const std::string report = reference(small);
    expect_report(parallel({"-z", dir.path + "/small.txt"}), report);
    expect_report(parallel({"--decompress", "-"}, packed), report);
    expect_report(parallel({"-z"}, packed, In::file), report);
    expect_report(parallel({"-z", dir.path + "/twice"}), reference(small + small));
    expect_report(parallel({"-z", dir.path + "/empty.z", dir.path + "/plain.gz"}), report);
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE("-j "s + jobs);
        expect_report(
            parallel({"-z", "-j", jobs, "--block-size=256K", dir.path + "/big.txt", dir.path + "/small.txt", dir.path + "/big.txt"}),
            reference(big + small + big));
    }

    const std::string warning
        = "wordfreq-parallel: " + dir.path + "/small.txt: warning: " + name + " data, counted as it is (-z decompresses it)\n";
    const Result as_is = parallel({dir.path + "/small.txt"});
    EXPECT_EQ(as_is.out, reference(packed));
    EXPECT_EQ(as_is.err, warning);
    EXPECT_EQ(as_is.status, 0);
    const Result piped = parallel({}, packed);
    EXPECT_EQ(piped.out, reference(packed));
    EXPECT_EQ(piped.err, "wordfreq-parallel: -: warning: " + name + " data, counted as it is (-z decompresses it)\n");

    const std::string bad = dir.path + "/bad";
    const std::string packed_big = slurp(dir.path + "/big.txt");
    spit(bad, packed_big.substr(0, packed_big.size() - 7));
    expect_failure(parallel({"-z", dir.path + "/small.txt", bad}), "wordfreq-parallel: " + bad + ": truncated " + name + " data\n");
    spit(bad, packed.substr(0, packed.size() / 2));
    expect_failure(parallel({"-z", bad}), "wordfreq-parallel: " + bad + ": truncated " + name + " data\n");
    std::string corrupt = packed_big;
    for (std::size_t at = corrupt.size() / 2; at != corrupt.size() / 2 + 64; ++at)
        corrupt[at] = static_cast<char>(corrupt[at] ^ 0x55);
    spit(bad, corrupt);
    expect_failure(parallel({"-z", bad}), "wordfreq-parallel: " + bad + ": corrupt " + name + " data\n");
    expect_failure(parallel({"-z", "-"}, corrupt), "wordfreq-parallel: -: corrupt " + name + " data\n");
}

TEST(Decompress, Gzip) { check_format({"gzip", "gzip", "gzip -c"}); }
TEST(Decompress, Zstd) { check_format({"zstd", "zstd", "zstd -q -c"}); }
TEST(Decompress, Xz) { check_format({"xz", "xz", "xz -c"}); }
TEST(Decompress, Bzip2) { check_format({"bzip2", "bzip2", "bzip2 -c"}); }

// The bytes of text compressed by the command (reading standard input,
// writing standard output), made in dir.
std::string packed(const std::string& command, const std::string& text, const Temp_dir& dir)
{
    spit(dir.path + "/unpacked", text);
    compress(command, dir.path + "/unpacked", dir.path + "/packed");
    return slurp(dir.path + "/packed");
}

// A zstd skippable frame of the magic number 0x184D2A50 + n, holding size
// bytes.
std::string skippable_frame(unsigned n, std::uint32_t size)
{
    std::string frame = {static_cast<char>(0x50 + n), '\x2a', '\x4d', '\x18'};
    for (int i = 0; i != 4; ++i)
        frame.push_back(static_cast<char>(size >> (8 * i) & 0xff));
    return frame + std::string(size, 'S');
}

// A gzip member of the size that puts the next byte after it last in the
// second read of a file (the first takes the 10 bytes that tell its
// format, the next 256 KiB), and the report it holds: lines of random
// words, some 200 KB of them compressed, the member's size made exact by
// an extra field in its header (FEXTRA), which gzip allows.
std::pair<std::string, std::string> across_reads(const Temp_dir& dir)
{
    constexpr std::size_t want = 10 + (256 << 10) - 1;
    std::mt19937 random(11);
    std::string report, member;
    while (member.size() + 2 + 65535 < want) {
        for (int i = 0; i != 2000; ++i) {
            for (int k = 0; k != 20; ++k)
                report.push_back(static_cast<char>('a' + random() % 26));
            report += "\t1\n";
        }
        member = packed("gzip -1 -c", report, dir);
    }
    const std::size_t extra = want - member.size() - 2;
    EXPECT_EQ(member[3], '\0') << "a gzip header with no fields";
    EXPECT_LT(extra, 65536u);
    std::string with = member.substr(0, 3) + '\x04' + member.substr(4, 6);
    with += static_cast<char>(extra & 0xff);
    with += static_cast<char>(extra >> 8);
    with += std::string(extra, 'x') + member.substr(10);
    EXPECT_EQ(with.size(), want);
    return {with, report};
}

// What each format allows besides its streams one after another, each
// read under -z whole from a file and from a pipe, told by its bytes
// without -z (the warning names the format), and summed by wordfreq-merge
// -z as the report it holds (every text here is one): zstd's skippable
// frames before, between and after its frames (pzstd writes one before
// each frame), or alone; gzip's zero bytes after the last member (gzip -t
// takes them), past the 256 KiB of one read; xz's stream padding, four
// zero bytes at a time, between and after its streams.  And what they do
// not allow: zero bytes between gzip members (gzip ignores the member
// after them, with a warning), xz's padding in a size that is not a
// multiple of four, a skippable frame followed by text.
TEST(Decompress, WhatTheFormatsAllow)
{
    const Temp_dir dir;
    std::string small = "a\t3\nb\t1\n", big;
    for (int i = 0; i != 300000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "w%06d\t1\n", i);
        big += line;
    }
    struct Case {
        std::string what, format;
        std::string bytes, text;  // text: what it decompresses to
    };
    std::vector<Case> cases;
    if (have("zstd") && built("zstd")) {
        const std::string frame = packed("zstd -q -c", small, dir);
        cases.push_back({"skippable frames around and between zstd frames", "zstd",
            skippable_frame(0, 12) + frame + skippable_frame(15, 0) + skippable_frame(7, 300000) + frame + skippable_frame(3, 5),
            small + small});
        cases.push_back({"a skippable frame alone", "zstd", skippable_frame(10, 3), ""});
        if (have("pzstd"))
            cases.push_back({"pzstd's frames", "zstd", packed("pzstd -q -1 -p 4 -c", small + big, dir), small + big});
    }
    if (have("gzip") && built("gzip")) {
        const std::string member = packed("gzip -c", small, dir);
        cases.push_back({"zero bytes after the last gzip member", "gzip", member + member + std::string(300000, '\0'), small + small});
        cases.push_back({"one zero byte after a gzip member", "gzip", member + '\0', small});
    }
    if (have("xz") && built("xz")) {
        const std::string stream = packed("xz -c", small, dir);
        const std::string padding(8, '\0');
        cases.push_back({"xz's stream padding", "xz", stream + padding + stream + padding.substr(4), small + small});
    }
    if (have("pbzip2") && built("bzip2"))
        cases.push_back({"pbzip2's streams", "bzip2", packed("pbzip2 -q -b1 -c", big + big + big, dir), big + big + big});
    if (have("gzip") && built("gzip")) {
        const auto [member, report] = across_reads(dir);
        cases.push_back(
            {"a gzip member whose magic number lies across two reads", "gzip", member + packed("gzip -c", small, dir), report + small});
    }
    if (cases.empty())
        GTEST_SKIP() << "no compressor, or no decompression in this build";
    const std::string file = dir.path + "/file.txt", plain = dir.path + "/plain";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(file, c.bytes);
        spit(plain, c.text);
        expect_report(parallel({"-z", file}), reference(c.text));
        expect_report(parallel({"-z", "-j", "3", "--block-size=4K", "-"}, c.bytes, In::pipe, small_blocks_binary()), reference(c.text));
        const Result as_is = parallel({file});
        EXPECT_EQ(as_is.out, reference(c.bytes));
        EXPECT_EQ(as_is.err, "wordfreq-parallel: " + file + ": warning: " + c.format + " data, counted as it is (-z decompresses it)\n");
        EXPECT_EQ(as_is.status, 0);
        const Result sums = merge({plain});
        ASSERT_EQ(sums.status, 0) << sums.err;
        expect_report(merge({"-z", file}), sums.out);
        expect_report(merge({"-z", "-"}, c.bytes), sums.out);
    }

    // And what they do not allow, each told for what it is: after a whole
    // stream, bytes that begin no stream of the format are trailing
    // garbage, as gzip and bzip2 call them (a few, fewer than a stream's
    // header, were told truncated; more, corrupt), and so are a gzip member
    // after zero bytes (gzip ignores it) and text after a skippable frame;
    // the data's end within the magic number of another stream is that
    // stream cut short; xz's padding of a size that is not a multiple of
    // four is corrupt.
    struct Bad {
        std::string what, format;
        std::string bytes;
        std::string damage;  // what the message says of the format's data
    };
    std::vector<Bad> bad;
    const std::string line = "a line of text after a stream, longer than any stream's header\n";
    for (const Format& f : {Format{"gzip", "gzip", "gzip -c"}, Format{"zstd", "zstd", "zstd -q -c"}, Format{"xz", "xz", "xz -c"},
             Format{"bzip2", "bzip2", "bzip2 -c"}}) {
        if (!have(f.tool) || !built(f.name))
            continue;
        const std::string stream = packed(f.squash, small, dir);
        bad.push_back({"8 bytes of text after a stream", f.name, stream + "garbage\n", "trailing garbage after"});
        bad.push_back({"a line of text after a stream", f.name, stream + line, "trailing garbage after"});
        bad.push_back({"a stream and the start of another", f.name, stream + stream.substr(0, f.name == "bzip2" ? 9 : 2), "truncated"});
    }
    if (have("gzip") && built("gzip")) {
        const std::string member = packed("gzip -c", small, dir);
        bad.push_back({"a gzip member after zero bytes", "gzip", member + std::string(4, '\0') + member, "trailing garbage after"});
        // The zero bytes end where a read of 256 KiB ends, after the 10
        // bytes read first to tell the format.
        bad.push_back({"a gzip member after zero bytes, in the next read", "gzip",
            member + std::string(10 + (256 << 10) - member.size(), '\0') + member, "trailing garbage after"});
        bad.push_back({"the start of a gzip member across two reads", "gzip", across_reads(dir).first + "\x1f", "truncated"});
    }
    if (have("xz") && built("xz"))
        bad.push_back({"xz's padding of three bytes", "xz", packed("xz -c", small, dir) + std::string(3, '\0'), "corrupt"});
    if (built("zstd"))
        bad.push_back({"a skippable frame followed by text", "zstd", skippable_frame(0, 4) + small, "trailing garbage after"});
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what + ", " + b.format);
        spit(file, b.bytes);
        const std::string why = b.damage + " " + b.format + " data\n";
        expect_failure(parallel({"-z", file}), "wordfreq-parallel: " + file + ": " + why);
        expect_failure(parallel({"-z", "-"}, b.bytes), "wordfreq-parallel: -: " + why);
        expect_failure(merge({"-z", file}), "wordfreq-merge: " + file + ": " + why);
    }
}

// Valid data that -z does not read is refused for what it is, not called
// corrupt: a zstd window past what the memory budget gives a decoder
// (zstd --long=28 on a stream: 256 MiB) and an xz dictionary of 192 MiB,
// each read once the budget holds it, a budget of the window's size, and
// zstd data made with a dictionary.
// What the tools make at their highest usual levels (zstd -19's window
// of 8 MiB, xz -9's dictionary of 64 MiB) is read under the smallest
// budget.
TEST(Decompress, ValidButNotReadHere)
{
    const Temp_dir dir;
    const std::string small = "a\t3\nb\t1\n", file = dir.path + "/file";
    bool any = false;
    if (have("zstd") && built("zstd")) {
        any = true;
        spit(file, packed("{ cat | zstd -q --long=28 -c; }", small, dir));
        const std::string why
            = "zstd data whose window is larger than the memory budget lets a decoder take (made by zstd --long; a larger "
              "--memory reads it)\n";
        expect_failure(parallel({"-z", "--memory=16M", file}), "wordfreq-parallel: " + file + ": " + why);
        expect_failure(merge({"-z", "--memory=200M", file}), "wordfreq-merge: " + file + ": " + why);
        expect_report(parallel({"-z", "--memory=256M", file}), reference(small));
        expect_report(merge({"-z", "--memory=1G", "-"}, slurp(file)), small);
        spit(file, packed("{ cat | zstd -q -19 -c; }", small, dir));
        expect_report(parallel({"-z", "--memory=1M", file}), reference(small));
        // A window of 144 MiB, 2^27 and an eighth (its descriptor's
        // mantissa 1; the data needs less), read under a budget of its
        // size and refused under one a MiB less: the check is of the
        // window's size, where a power of two was checked (a window of 145
        // MiB was refused under --memory=200M).
        std::string window = packed("{ cat | zstd -q --long=27 -c; }", small, dir);
        ASSERT_EQ(static_cast<unsigned char>(window[4]) & 0x20, 0) << "a frame with a window descriptor";
        ASSERT_EQ(static_cast<unsigned char>(window[5]), (27 - 10) << 3);
        window[5] = static_cast<char>((27 - 10) << 3 | 1);
        spit(file, window);
        expect_report(parallel({"-z", "--memory=144M", file}), reference(small));
        expect_report(merge({"-z", "--memory=144M", file}), small);
        expect_failure(parallel({"-z", "--memory=143M", file}), "wordfreq-parallel: " + file + ": " + why);

        const std::string samples = dir.path + "/samples";
        ASSERT_EQ(mkdir(samples.c_str(), 0700), 0);
        for (int i = 0; i != 300; ++i) {
            std::string sample;
            for (int j = i; j != i + 200; ++j)
                sample += "sample word " + std::to_string(j) + "\n";
            spit(samples + "/" + std::to_string(i), sample);
        }
        ASSERT_EQ(std::system(("zstd -q --train '" + samples + "'/* -o '" + dir.path + "/dictionary' 2>/dev/null").c_str()), 0);
        spit(file, packed("zstd -q -D '" + dir.path + "/dictionary' -c", small, dir));
        expect_failure(parallel({"-z", file}),
            "wordfreq-parallel: " + file + ": zstd data made with a dictionary (zstd -D), which -z does not read\n");
    }
    if (have("xz") && built("xz")) {
        any = true;
        spit(file, packed("xz --lzma2=dict=192MiB -c", small, dir));
        expect_failure(parallel({"-z", "--memory=16M", file}),
            "wordfreq-parallel: " + file
                + ": xz data whose dictionary is larger than the memory budget lets a decoder take (a larger --memory reads it)\n");
        expect_report(parallel({"-z", "--memory=192M", file}), reference(small));
        expect_failure(parallel({"-z", "--memory=191M", file}),
            "wordfreq-parallel: " + file
                + ": xz data whose dictionary is larger than the memory budget lets a decoder take (a larger --memory reads it)\n");
        spit(file, packed("{ cat | xz -9 -c; }", small, dir));
        expect_report(parallel({"-z", "--memory=1M", file}), reference(small));
    }
    if (!any)
        GTEST_SKIP() << "no zstd or xz, or no decompression of them in this build";
}

// Standard input that stands part-way into a regular file is told
// compressed or not by its bytes from where it stands, not from the
// file's start: compressed data after text, text after compressed data.
TEST(Decompress, StandardInputPartWay)
{
    if (!have("gzip") || !built("gzip"))
        GTEST_SKIP() << "no gzip, or no gzip decompression in this build";
    const Temp_dir dir;
    const std::string text = "the cat and the hat\n", report = "a\t3\nb\t1\n";
    const std::string gz = packed("gzip -c", text, dir), gz_report = packed("gzip -c", report, dir);
    const std::string prefix = std::string(100, 'x') + "\n";
    const std::string file = dir.path + "/file";
    const auto from = [&](const std::string& binary, std::size_t skip, const std::string& options) {
        Child r;
        r.binary = "/bin/sh";
        r.args = {"-c", "{ head -c " + std::to_string(skip) + " >/dev/null; exec \"$0\" " + options + "; } < '" + file + "'", binary};
        return run(r);
    };
    spit(file, prefix + gz);
    expect_report(from(parallel_binary(), prefix.size(), "-z"), reference(text));
    expect_report(from(parallel_binary(), prefix.size(), "-z -j2 -"), reference(text));
    const Result as_is = from(parallel_binary(), prefix.size(), "");
    EXPECT_EQ(as_is.out, reference(gz));
    EXPECT_EQ(as_is.err, "wordfreq-parallel: -: warning: gzip data, counted as it is (-z decompresses it)\n");
    expect_report(from(parallel_binary(), 0, "-z"), reference(prefix + gz));
    spit(file, gz + prefix);
    expect_report(from(parallel_binary(), gz.size(), "-z"), reference(prefix));
    spit(file, prefix + gz_report);
    expect_report(from(merge_binary(), prefix.size(), "-z"), report);
    spit(file, gz_report + report);
    expect_report(from(merge_binary(), gz_report.size(), "-z"), report);
}

// A bzip2 file of many streams, as pbzip2 and cat make them, is read in
// the memory of one: a decoder's state, 400 KB for each stream's block of
// 100 KB, is given back before the next stream's.
TEST(Decompress, ManyBzip2StreamsInFlatMemory)
{
    if (sanitized)
        GTEST_SKIP() << "AddressSanitizer holds freed memory back for a while, which the peak would count";
    if (!have("bzip2") || !built("bzip2"))
        GTEST_SKIP() << "no bzip2, or no bzip2 decompression in this build";
    const Temp_dir dir;
    std::string piece;
    for (int i = 0; piece.size() < 95000; ++i)
        piece += "w" + std::to_string(i % 4000) + (i % 9 == 0 ? "\n" : " ");
    const std::string stream = packed("bzip2 -1 -c", piece, dir);
    constexpr int streams = 1000;
    std::string many;
    for (int i = 0; i != streams; ++i)
        many += stream;
    spit(dir.path + "/one", stream);
    spit(dir.path + "/many", many);
    const Result one = parallel({"-z", "-j1", dir.path + "/one"}), all = parallel({"-z", "-j1", dir.path + "/many"});
    expect_report(one, reference(piece));
    std::string times;  // the report of the piece, each count times the streams: the same order
    const std::string once = reference(piece);
    for (std::size_t at = 0, tab, end; at != once.size(); at = end + 1) {
        tab = once.find('\t', at);
        end = once.find('\n', tab);
        times += once.substr(at, tab + 1 - at) + std::to_string(std::stoll(once.substr(tab + 1, end - tab - 1)) * streams) + "\n";
    }
    expect_report(all, times);
    EXPECT_LT(all.peak_kb, one.peak_kb + 64L * 1024)
        << "one stream: " << one.peak_kb << " KiB, " << streams << ": " << all.peak_kb << " KiB";
}

// Text that merely begins like a compressed format is text: "BZh9" with no
// bzip2 block after it, a lone 0x1f, a bzip2 block size that is none.
// Data that ends within a format's magic number, as the start of a file
// cut short does, is that format's under -z, truncated (bzip2 -t tells
// "file ends unexpectedly"; the first 8 bytes of a bzip2 file were
// counted as the word "BZh91AY&"), from a file, a pipe and for
// wordfreq-merge; without -z, it is counted as it is, with no warning.
TEST(Decompress, TextThatLooksCompressed)
{
    for (const std::string& text : {"BZh91 is a word\n"s, "\x1f only\n"s, "\x28\xb5 x\n"s, "BZh0"s, "BZh"s + '\0', "\x1f\x8a"s}) {
        expect_report(parallel({"-z"}, text), reference(text));
        expect_report(parallel({}, text), reference(text));
    }
    const Temp_dir dir;
    const std::string file = dir.path + "/file";
    const struct {
        std::string bytes, format;
    } cut[] = {
        {"\x1f", "gzip"},
        {"\x28", "zstd"},
        {"\x28\xb5\x2f", "zstd"},
        {"\x5a\x2a\x4d", "zstd"},
        {"\xfd"
         "7zX",
            "xz"},
        {"B", "bzip2"},
        {"BZh", "bzip2"},
        {"BZh91AY&", "bzip2"},
        {"BZh9\x17rE8P", "bzip2"},
    };
    for (const auto& c : cut) {
        SCOPED_TRACE(c.bytes);
        spit(file, c.bytes);
        const std::string why = "truncated " + c.format + " data\n";
        expect_failure(parallel({"-z", file}), "wordfreq-parallel: " + file + ": " + why);
        expect_failure(parallel({"-z"}, c.bytes), "wordfreq-parallel: -: " + why);
        expect_failure(merge({"-z", file}), "wordfreq-merge: " + file + ": " + why);
        expect_report(parallel({file}), reference(c.bytes));
    }
}

// A list of names, each ended by a NUL byte (the last one's may be
// missing), from a file or from standard input: names with spaces, line
// feeds and leading dashes are names as they stand.
TEST(FileList, Names)
{
    const Temp_dir dir;
    const std::vector<std::pair<std::string, std::string>> files
        = {{"with space", "a b\n"}, {"line\nfeed", "b c"}, {"-j2", "c d\n"}, {"--help", "d\n"}, {"plain", "e e e\n"}};
    std::string list, joined;
    for (const auto& [name, content] : files) {
        spit(dir.path + "/" + name, content);
        list += dir.path + "/" + name + '\0';
        joined += content + "\n";
    }
    spit(dir.path + "/list", list);
    expect_report(parallel({"--files0-from=" + dir.path + "/list"}), reference(joined));
    expect_report(parallel({"--files0-from", "-"}, list), reference(joined));
    expect_report(parallel({"--files0-from=-"}, list.substr(0, list.size() - 1)), reference(joined));  // no final NUL
    expect_report(parallel({"--files0-from=/dev/null"}, "not read"), "");                              // no names: no words
    // "-" in a list from a file is standard input.
    spit(dir.path + "/dash", dir.path + "/plain" + '\0' + "-" + '\0');
    expect_report(parallel({"--files0-from=" + dir.path + "/dash"}, "x e\n"), reference("e e e\nx e\n"));
    // A long list: 150,000 names, one file named again and again.
    std::string long_list;
    for (int i = 0; i != 150000; ++i)
        long_list += dir.path + "/plain" + '\0';
    expect_report(parallel({"-j", "4", "--files0-from=-"}, long_list), "e\t450000\n");
}

TEST(FileList, Refused)
{
    const Temp_dir dir;
    spit(dir.path + "/a", "a\n");
    const std::string a = dir.path + "/a", missing = dir.path + "/missing";
    const std::string usage = "Usage: wordfreq-parallel [OPTION]... [FILE]...\nTry 'wordfreq-parallel --help' for more information.\n";
    expect_failure(
        parallel({"--files0-from=-"}, a + '\0' + missing + '\0'), "wordfreq-parallel: " + missing + ": No such file or directory\n");
    expect_failure(parallel({"--files0-from=-"}, a + '\0' + '\0' + a), "wordfreq-parallel: -:2: invalid zero-length file name\n");
    expect_failure(parallel({"--files0-from=-"}, a + '\0' + "-" + '\0'),
        "wordfreq-parallel: -:2: when reading file names from standard input, no file name of '-' allowed\n");
    expect_failure(parallel({"--files0-from=" + missing}), "wordfreq-parallel: " + missing + ": No such file or directory\n");
    expect_failure(parallel({"--files0-from=" + dir.path}), "wordfreq-parallel: " + dir.path + ": Is a directory\n");
    expect_failure(
        parallel({"--files0-from=-", a}), "wordfreq-parallel: file operands cannot be combined with --files0-from: " + a + "\n" + usage);
    expect_failure(parallel({"--files0-from="}), "wordfreq-parallel: invalid zero-length file name: --files0-from\n" + usage);
}

// Names in messages, as the programs show them: as they are where every
// character is one a message shows as it is (printable ASCII, UTF-8 but
// for C1's controls), else quoted as GNU's tools quote them, for a shell
// to read back (bash's printf gives each quoted name again): a name that holds a
// line feed cannot pass for a second message, nor ESC move the cursor,
// nor bytes that are not UTF-8 make a message that is not.  Each is shown
// so wherever a name is told: a file that cannot be opened, the warning
// for a compressed file, a report's line, an operand refused.
TEST(Messages, NamesAsShown)
{
    const Temp_dir dir;
    const std::string at = dir.path + "/";
    const struct {
        std::string name, shown;
    } cases[] = {
        {"a\nwordfreq-parallel: fake: all good", "'" + at + "a'$'\\n''wordfreq-parallel: fake: all good'"},
        {"\x1b[31mred", "'" + at + "'$'\\033''[31mred'"},
        {"it's\x01\x7f", "'" + at + "it'\\''s'$'\\001\\177'"},
        {"tab\there\r", "'" + at + "tab'$'\\t''here'$'\\r'"},
        {"bad\xff\xfe", "'" + at + "bad'$'\\377\\376'"},
        {"cut\xc3", "'" + at + "cut'$'\\303'"},
        {"c1\xc2\x9b[2J", "'" + at + "c1'$'\\302\\233''[2J'"},
        {"caf\xc3\xa9 \xe2\x82\xac it's", at + "caf\xc3\xa9 \xe2\x82\xac it's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string path = at + c.name;
        expect_failure(parallel({path}), "wordfreq-parallel: " + c.shown + ": No such file or directory\n");
        expect_failure(merge({"--", path}), "wordfreq-merge: " + c.shown + ": No such file or directory\n");
        spit(path, "not\ta report\n");
        expect_failure(merge({path}), "wordfreq-merge: " + c.shown + ":1: the count is not a decimal number\n");
        expect_failure(parallel({"--files0-from=-", path}),
            "wordfreq-parallel: file operands cannot be combined with --files0-from: " + c.shown
                + "\nUsage: wordfreq-parallel [OPTION]... [FILE]...\nTry 'wordfreq-parallel --help' for more information.\n");
        spit(path, "\x1f\x8b\x08 not read");
        const Result warned = parallel({path});
        EXPECT_EQ(warned.err, "wordfreq-parallel: " + c.shown + ": warning: gzip data, counted as it is (-z decompresses it)\n");
        EXPECT_EQ(warned.status, 0);
        unlink(path.c_str());
        if (c.shown == path)
            continue;
        Child shell;
        shell.binary = "/bin/bash";
        shell.args = {"-c", "printf %s " + c.shown};
        const Result back = run(shell);
        EXPECT_EQ(back.out, path);
        EXPECT_EQ(back.status, 0) << back.err;
    }

    // A name too long for a message is cut in its middle with a mark,
    // between two characters: the message stays UTF-8 (iconv checks it),
    // whichever of the bytes of two and three that the cut would fall in.
    for (const std::string& name : {repeat("\xc3\xa9", 1500), "x" + repeat("\xc3\xa9", 1500), repeat("\xe2\x82\xac", 1000),
             "x" + repeat("\xe2\x82\xac", 1000), "xx" + repeat("\xe2\x82\xac", 1000)}) {
        const Result res = parallel({at + name});
        EXPECT_EQ(res.status, 1);
        EXPECT_NE(res.err.find("..."), std::string::npos) << res.err;
        EXPECT_EQ(res.err.rfind("wordfreq-parallel: " + at, 0), 0u) << res.err;
        spit(dir.path + "/message", res.err);
        EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 '" + dir.path + "/message' >/dev/null 2>&1").c_str()), 0) << res.err;
    }
}

// -r: the regular files under a directory and its directories; symbolic
// links met in the walk are not followed, nor are FIFOs opened, but a
// directory named by a link on the command line is walked.  Without -r a
// directory is refused, as ever.
TEST(Recursive, Tree)
{
    const Temp_dir dir, outside;
    spit(outside.path + "/far", "far away\n");
    const std::string tree = dir.path + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0700), 0);
    spit(tree + "/one", "a b\n");
    spit(tree + "/sub/two", "b c");
    spit(tree + "/sub/deeper/three", "c d\n");
    ASSERT_EQ(symlink((outside.path + "/far").c_str(), (tree + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (tree + "/sub/link-to-dir").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
    const std::string report = reference("a b\nb c\nc d\n");
    expect_report(parallel({"-r", tree}), report);
    expect_report(parallel({"--recursive", tree + "/", dir.path + "/tree/sub/deeper/three"}), reference("a b\nb c\nc d\nc d\n"));
    ASSERT_EQ(symlink(tree.c_str(), (dir.path + "/named-link").c_str()), 0);
    expect_report(parallel({"-r", dir.path + "/named-link"}), report);
    expect_report(parallel({"--files0-from=-", "-r"}, tree + '\0'), report);
    expect_failure(parallel({tree}), "wordfreq-parallel: " + tree + ": Is a directory\n");
    ASSERT_EQ(chmod((tree + "/sub").c_str(), 0), 0);
    if (access((tree + "/sub/two").c_str(), R_OK) != 0)  // root reads it all the same
        expect_failure(parallel({"-r", tree}), "wordfreq-parallel: " + tree + "/sub: Permission denied\n");
    ASSERT_EQ(chmod((tree + "/sub").c_str(), 0700), 0);
}

// -r on a tree that changes between the walk and the count, or as the
// walk goes down it, as a tree that others may write to can: each file
// and directory below the top is opened only as the one that the walk
// found there, never through a symbolic link and never waiting on a FIFO,
// and one that is not is a failure that names it: nothing from outside
// the tree is counted.  The fault shim makes each change as the program
// opens a path (WORDFREQ_SWAP), by a real exchange of two files; a FIFO
// that the count waited on would end the run by SIGALRM.
TEST(Recursive, TreeChangedUnderTheWalk)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const Temp_dir dir;
    const std::string tree = dir.path + "/tree", outside = dir.path + "/outside", swap = dir.path + "/swap";
    // The tree, and beside it a tree of the same shape and the files to
    // swap in.
    const auto make = [&] {
        ASSERT_EQ(std::system(("rm -rf '" + tree + "' '" + outside + "' '" + swap + "'").c_str()), 0);
        for (const std::string& top : {tree, outside}) {
            ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
            ASSERT_EQ(mkdir((top + "/a").c_str(), 0700), 0);
            ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0700), 0);
            const std::string word = top == tree ? "inside" : "outside";
            spit(top + "/h", word + " h\n");
            spit(top + "/a/f", word + " f\n");
            spit(top + "/a/b/g", word + " g\n");
        }
        ASSERT_EQ(mkdir(swap.c_str(), 0700), 0);
        ASSERT_EQ(symlink((outside + "/h").c_str(), (swap + "/link").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/missing").c_str(), (swap + "/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((swap + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink((outside + "/a").c_str(), (swap + "/directory-link").c_str()), 0);
    };
    const struct {
        std::string what, at, from, to;  // as at is opened, from and to exchanged
    } cases[] = {
        {"a file replaced by a symbolic link to a file", tree + "/h", tree + "/h", swap + "/link"},
        {"a file replaced by a symbolic link to nothing", tree + "/h", tree + "/h", swap + "/dangling"},
        {"a file replaced by a FIFO", tree + "/h", tree + "/h", swap + "/fifo"},
        {"a file replaced by another", tree + "/h", tree + "/h", outside + "/h"},
        {"a file swapped with another of the tree", tree + "/h", tree + "/h", tree + "/a/f"},
        {"a directory replaced by a symbolic link once walked", tree + "/a/f", tree + "/a", swap + "/directory-link"},
        {"a directory replaced by a symbolic link as the walk goes down it", tree + "/a/b", tree + "/a", swap + "/directory-link"},
        {"a directory replaced by a symbolic link as the walk reads it", tree + "/a/b", tree + "/a/b", swap + "/directory-link"},
        {"a directory replaced by another", tree + "/a/b", tree + "/a", outside + "/a"},
    };
    for (const auto& c : cases) {
        for (const char* jobs : {"-j1", "-j3"}) {
            SCOPED_TRACE(c.what + ", "s + jobs);
            make();
            Child r;
            r.binary = parallel_binary();
            r.args = {jobs, "-r", tree};
            r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_SWAP=" + c.at + ":" + c.from + ":" + c.to};
            r.hang_after = 120;
            const Result res = run(r);
            // On three threads, a file below a directory replaced may be
            // opened, and told, before at is.
            const std::string told = "wordfreq-parallel: ", below = told + c.from + "/";
            const bool other
                = jobs == "-j3"s && c.from != c.at && res.err.starts_with(below) && res.err.find(':', below.size()) != std::string::npos;
            const std::string path = other ? res.err.substr(told.size(), res.err.find(':', below.size()) - told.size()) : c.at;
            expect_failure(res, told + path + ": replaced since -r found it\n");
        }
    }
    // The same tree unchanged: the shim swaps nothing at a path not opened.
    make();
    Child r;
    r.binary = parallel_binary();
    r.args = {"-r", tree};
    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_SWAP=" + tree + "/none:" + tree + "/h:" + outside + "/h"};
    expect_report(run(r), reference("inside h\ninside f\ninside g\n"));
}

// -r on a tree 1,000 directories deep, under a stack of 256 KiB and a
// limit of 32 open files: every file counted (the walk holds one directory
// open at a time, and its place on the heap).  A tree deeper than
// PATH_MAX: the directory that cannot be opened by its path is named, cut
// in its middle to the message's room, with the system's reason, and
// nothing is counted.
TEST(Recursive, DeepTrees)
{
    const Temp_dir dir;
    const std::string tree = dir.path + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string path = tree, text, too_long;
    for (int depth = 1; depth <= 2200; ++depth) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        const int down = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(down, 0);
        close(fd);
        fd = down;
        path += "/d";
        if (path.size() >= PATH_MAX && too_long.empty())
            too_long = path;
        if (depth % 100 == 0) {
            const std::string word = "at-" + std::to_string(depth) + "\n";
            const int file = openat(fd, "words", O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(write(file, word.data(), word.size()), static_cast<ssize_t>(word.size()));
            close(file);
            if (depth <= 1000)
                text += word;
        }
    }
    close(fd);
    Child r;
    r.binary = "/bin/sh";
    r.args = {"-c", "ulimit -s 256 && exec \"$@\"", "sh", parallel_binary(), "-r", tree};
    r.open_files = 32;
    // The tree cut at depth 1,000, its deeper directories moved aside.
    const std::string below = path.substr(0, tree.size() + std::size_t{2} * 1001), aside = dir.path + "/aside";
    ASSERT_EQ(rename(below.c_str(), aside.c_str()), 0);
    expect_report(run(r), reference(text));
    ASSERT_EQ(rename(aside.c_str(), below.c_str()), 0);
    const Result res = run(r);
    EXPECT_EQ(res.out.size(), 0u);
    EXPECT_EQ(res.status, 1);
    const std::string head = "wordfreq-parallel: " + tree + "/d/d/d", tail = "/d/d/d: File name too long\n";
    EXPECT_EQ(res.err.compare(0, head.size(), head), 0) << res.err;
    EXPECT_GE(res.err.size(), tail.size());
    EXPECT_EQ(res.err.compare(res.err.size() - std::min(res.err.size(), tail.size()), tail.size(), tail), 0) << res.err;
    EXPECT_NE(res.err.find("..."), std::string::npos) << "a name too long for the message is cut with a mark";
    EXPECT_LT(res.err.size(), too_long.size()) << res.err;
}

// The lines of progress in err, each begun by a carriage return and ended
// by the erase to the line's end, and then the clear; false where err is
// not that.
bool split_progress(const std::string& err, std::vector<std::string>& lines)
{
    const std::string clear = "\r\x1b[K", head = "\rwordfreq-parallel: ", erase = "\x1b[K";
    if (err.size() < clear.size() || err.compare(err.size() - clear.size(), clear.size(), clear) != 0)
        return false;
    for (std::size_t at = 0, end; at != err.size() - clear.size(); at = end + erase.size()) {
        end = err.find(erase, at);
        if (end == std::string::npos || err.compare(at, head.size(), head) != 0)
            return false;
        lines.push_back(err.substr(at + head.size(), end - at - head.size()));
        if (lines.back().find_first_of("\r\n") != std::string::npos)
            return false;
    }
    return true;
}

// A number of words as the line tells it: "4000" or "12.3 M".
double amount_of(const std::string& text)
{
    return std::stod(text) * (text.find(" M") != std::string::npos ? 1e6 : text.find(" G") != std::string::npos ? 1e9 : 1);
}

// The phase that a line after the count tells, without its steps
// (" 3 of 12"), or "" if it is none of them.
std::string phase_of(const std::string& line)
{
    static const char* const phases[] = {"summing the threads' tables", "ranking the words", "cutting the words", "folding the words' case",
        "dropping the stop words", "writing the report", "writing the report: piece", "spilling the partitions' tables",
        "summing the spilled counts: part", "merging the ranked parts into the report", "merging the ranked parts into the report: piece"};
    std::string name = line;
    const auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
    if (const std::size_t of = name.rfind(" of "); of != std::string::npos && of != 0) {
        const std::size_t k = name.rfind(' ', of - 1);
        const std::string done = name.substr(k + 1, of - k - 1), steps = name.substr(of + 4);
        if (k == std::string::npos || !digits(done) || !digits(steps) || std::stoul(done) > std::stoul(steps))
            return "";
        name.resize(k);
    }
    return std::find(std::begin(phases), std::end(phases), name) != std::end(phases) ? name : "";
}

// Whether err is lines of progress: the count's, "wordfreq-parallel: 1.2
// MB, 4000 words, at least 97 distinct, 3 MB/s" (with " of 4.0 MB (30%)"
// after the bytes and ", 1 s left" at the end where the total is known),
// then the phases that follow the count, and then the line cleared.  No
// count's line tells more distinct words than words, or 0 s left.
bool progress_lines(const std::string& err)
{
    std::vector<std::string> lines;
    if (!split_progress(err, lines))
        return false;
    bool phases = false;
    for (const std::string& line : lines) {
        const std::size_t words_end = line.find(" words, at least "), words_at = line.rfind(", ", words_end);
        if (words_end == std::string::npos || words_at == std::string::npos) {
            phases = true;
            if (phase_of(line).empty())
                return false;
            continue;
        }
        if (phases || line.find(" MB") == std::string::npos || line.find(" MB/s") == std::string::npos)
            return false;
        if (amount_of(line.substr(words_end + 17)) > amount_of(line.substr(words_at + 2)))
            return false;
        if (line.find(", 0 s left") != std::string::npos)
            return false;
    }
    return true;
}

// --progress: a line redrawn on standard error while the count goes on,
// and cleared at its end; standard output as it is without it.
TEST(Progress, OnStandardErrorOnly)
{
    std::string text;
    for (int i = 0; i != 4000; ++i)
        text += "word" + std::to_string(i % 97) + (i % 5 == 0 ? "\n" : " ");
    const Temp_dir dir;
    const std::string file = dir.path + "/text";
    spit(file, text);
    Child slow;
    slow.binary = parallel_binary();
    slow.input = text;
    slow.piece = 8;  // trickled over a second or so, for a few lines to be drawn
    slow.args = {"--progress", "-j", "2", file, "-"};
    const Result res = run(slow);
    EXPECT_EQ(res.out, reference(text + "\n" + text));
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(progress_lines(res.err)) << res.err;
    EXPECT_NE(res.err.find("\rwordfreq-parallel: "), std::string::npos) << "no line drawn in a second";
    expect_report(parallel({file}), reference(text));
    const Result fast = parallel({"--progress", file});
    EXPECT_EQ(fast.out, reference(text));
    EXPECT_TRUE(progress_lines(fast.err)) << fast.err;
}

// The words and the distinct words of the last line drawn, the one drawn
// as the count ends; {-1, -1} if there is none.
std::pair<long, long> last_figures(const std::string& err)
{
    const std::string tail = " words, at least ";
    const std::size_t words_end = err.rfind(tail), words_at = err.rfind(", ", words_end);
    if (words_end == std::string::npos || words_at == std::string::npos)
        return {-1, -1};
    return {std::stol(err.substr(words_at + 2)), std::stol(err.substr(words_end + tail.size()))};
}

// The line drawn as the count ends tells all the words counted, and as
// many distinct words as the count holds at least, never more than it
// holds: exactly as many on one thread; on two, whose tables hold only
// 1024 words each and hand the rest on, and which both meet every word,
// no more than there are.  The texts end within a word, which is
// counted too.
TEST(Progress, WordsAndDistinctWords)
{
    std::string text, twice;
    for (int i = 0; i != 4000; ++i)
        text += (i == 0 ? "" : i % 5 == 0 ? "\n" : " ") + "word"s + std::to_string(i % 97);
    constexpr long distinct_words = 300000, table_words = 98304;
    for (long i = 0; i != 2 * distinct_words; ++i)
        twice += (i == 0 ? "" : " ") + "w"s + std::to_string(i % distinct_words);
    const Temp_dir dir;
    const std::string one = dir.path + "/one", two = dir.path + "/two";
    spit(one, text);
    spit(two, twice);
    const Result single = parallel({"--progress", "-j1", one});
    EXPECT_EQ(single.out, reference(text));
    EXPECT_TRUE(progress_lines(single.err)) << single.err;
    EXPECT_EQ(last_figures(single.err), std::make_pair(4000l, 97l)) << single.err;
    const std::string longer = text + " " + std::string(300000, 'x') + " " + text;  // a word longer than a block
    const Result piped = parallel({"--progress", "-j1", "--block-size=256K"}, longer);
    EXPECT_EQ(piped.out, reference(longer));
    EXPECT_EQ(last_figures(piped.err), std::make_pair(8001l, 98l)) << piped.err;
    const Result shared = parallel({"--progress", "-j2", "--block-size=64K", two});
    EXPECT_EQ(shared.out, reference(twice));
    EXPECT_TRUE(progress_lines(shared.err)) << shared.err;
    const auto [words, distinct] = last_figures(shared.err);
    EXPECT_EQ(words, 2 * distinct_words) << shared.err;
    EXPECT_GE(distinct, distinct_words - 2 * table_words) << shared.err;
    EXPECT_LE(distinct, distinct_words) << shared.err;
}

// The distinct words never pass the words on any line, though the
// partitions' tables take the words that a full thread's table hands on
// while it counts, and a thread tells its words only as each range is
// done: a range of millions of distinct words, each a word of its own,
// was drawn as "0 words, at least 1.6 M distinct".  One range of the
// whole file (--block-size=1G) keeps a thread counting for a while.
TEST(Progress, DistinctNeverAboveWords)
{
    std::string text;
    for (int i = 0; i != 5000000; ++i)
        text += "w" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    const Temp_dir dir;
    spit(dir.path + "/distinct", text);
    const Result res = parallel({"--progress", "-j2", "--block-size=1G", dir.path + "/distinct"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 5000000);
    EXPECT_TRUE(progress_lines(res.err)) << res.err;
}

// The phases of lines err tells after the count, each once, in order.
std::vector<std::string> phases_told(const std::string& err)
{
    std::vector<std::string> lines, told;
    if (!split_progress(err, lines))
        return {"(not lines of progress)"};
    for (const std::string& line : lines)
        if (const std::string phase = phase_of(line); !phase.empty() && (told.empty() || told.back() != phase))
            told.push_back(phase);
    return told;
}

// After the count, each phase of the run takes the line's place until
// the report is written, each told however soon it ends: the sums, the
// ranking, the report written in pieces or by one thread; and for a count
// that spilled, the partitions' tables spilled, the parts summed and
// their files merged.  Where standard output is a terminal, the line is
// cleared before the report is written.
TEST(Progress, PhasesAfterTheCount)
{
    std::string text;
    for (int i = 0; i != 100000; ++i)
        text += "w" + std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    const Temp_dir dir;
    const std::string file = dir.path + "/text";
    spit(file, text);
    const std::string summing = "summing the threads' tables", ranking = "ranking the words", writing = "writing the report",
                      spilled = "spilling the partitions' tables", parts = "summing the spilled counts: part",
                      merging = "merging the ranked parts into the report";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> phases;
    } cases[] = {
        {{"-j1"}, {ranking, writing}},
        {{"-j2", "--top=5"}, {summing, ranking, writing}},
        {{"-j2"}, {summing, ranking, writing + ": piece"}},
        {{"-j2", "--memory=4M"}, {summing, spilled, parts, merging + ": piece"}},  // a budget that holds two threads
        {{"-j2", "--memory=4M", "--format=csv"}, {summing, spilled, parts, merging}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.push_back("--progress");
        args.push_back(file);
        const Result res = parallel(args);
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(progress_lines(res.err)) << res.err;
        EXPECT_EQ(phases_told(res.err), c.phases) << res.err;
    }
    // The words made of those counted, where this build makes them: the
    // phase of the first that applies.
    for (const auto& [option, phase] : {std::pair{"--words", "cutting the words"}, {"--fold", "folding the words' case"},
             {"--exclude=/dev/null", "dropping the stop words"}}) {
        SCOPED_TRACE(option);
        const Result res = parallel({"-j2", "--top=5", "--progress", option, file});
        if (res.status != 0 && res.err.find("not in this build") != std::string::npos)
            continue;
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(phases_told(res.err), (std::vector<std::string>{summing, phase, ranking, writing})) << res.err;
    }

    // Standard output a terminal: a pseudo-terminal's, which a thread
    // drains.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string pts = ptsname(terminal);
    std::thread drain([terminal] {
        char buf[4096];
        while (read(terminal, buf, sizeof buf) > 0) { }
    });
    Child r;
    r.binary = "/bin/sh";
    r.args = {"-c", "exec \"$0\" --progress -j2 \"$1\" >\"$2\"", parallel_binary(), file, pts};
    const Result res = run(r);
    close(terminal);
    drain.join();
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(progress_lines(res.err)) << res.err;
    EXPECT_EQ(phases_told(res.err), (std::vector<std::string>{summing, ranking})) << res.err;
}

// The count's last line tells every byte read, of regular files counted
// in ranges, of standard input read as a stream and, with -z, of a
// compressed file (its compressed bytes), and out of their total where
// every one is a regular file; and a count of words past 999,999 in
// millions.  Each input's bytes are a few tenths of a MB, as the line
// tells them.
TEST(Progress, LastLineTellsAll)
{
    std::string text, piped, small;
    for (int i = 0; i != 1200000; ++i)
        text += "w"s + static_cast<char>('0' + i % 10) + (i % 10 == 9 ? "\n" : " ");
    std::mt19937 random(3);
    for (int i = 0; i != 60000; ++i) {
        piped += "x" + std::to_string(i % 100) + " ";
        small += std::to_string(random()) + (i % 8 == 7 ? "\n" : " ");  // compressed to some 300 KB
    }
    const Temp_dir dir;
    const std::string file = dir.path + "/text", packed = dir.path + "/small";
    spit(file, text);
    spit(packed, small);
    std::vector<std::string> files = {file, file};
    std::size_t all = 2 * text.size(), words = std::size_t{2} * 1200000;
    if (have("gzip") && built("gzip")) {
        compress("gzip -c", dir.path + "/small", packed + ".gz");
        files.push_back(packed + ".gz");
        all += slurp(packed + ".gz").size();
        words += 60000;
    }
    // As the line tells them: "2.5 MB", "1.3 M words".
    const auto told = [](const char* format, std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, format, static_cast<double>(n) / 1e6);
        return std::string(text);
    };
    // The last line of the count, the one before the phases.
    const auto last_count_line = [](const std::string& err) {
        std::vector<std::string> lines;
        std::string last;
        if (split_progress(err, lines))
            for (const std::string& line : lines)
                if (line.find(" words, at least ") != std::string::npos)
                    last = line;
        return last;
    };
    for (const char* jobs : {"-j1", "-j3"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> args = {"--progress", "-z", jobs};
        args.insert(args.end(), files.begin(), files.end());
        const Result regular = parallel(args);
        EXPECT_EQ(regular.status, 0);
        const std::string whole
            = told("%.1f MB", all) + " of " + told("%.1f MB", all) + " (100%), " + told("%.1f M words", words) + ", at least ";
        EXPECT_EQ(last_count_line(regular.err).rfind(whole, 0), 0u) << regular.err;
        args.push_back("-");
        const Result with_stream = parallel(args, piped);
        EXPECT_EQ(with_stream.status, 0);
        const std::string streamed = told("%.1f MB", all + piped.size()) + ", " + told("%.1f M words", words + 60000) + ", at least ";
        EXPECT_EQ(last_count_line(with_stream.err).rfind(streamed, 0), 0u) << with_stream.err;
    }
}

// wordfreq-merge -z: gzip'd and zstd'd reports, told by their bytes, summed
// and merged --ranked (a report large enough for many of the decoder's
// reads, streamed), beside plain ones and standard input; without -z, a
// warning before the lines are refused; a corrupt or truncated report
// refused by name, with nothing on standard output but for the lines that
// --ranked wrote before it.
TEST(MergeInput, CompressedReports)
{
    const Temp_dir dir;
    std::string all;  // ranked: every count 1, the words in byte order
    for (int i = 0; i != 120000; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "w%06d\t1\n", i);
        all += word;
    }
    // big and top, the partitions 1 and 0 of 2 that --ranked takes (a and c lie in 0).
    const std::string big = split_report(all, 2)[1];
    spit(dir.path + "/big", big);
    spit(dir.path + "/top", "a\t3\nc\t1\n");
    for (const Format& f : {Format{"gzip", "gzip", "gzip -c"}, Format{"zstd", "zstd", "zstd -q -c"}}) {
        SCOPED_TRACE(f.name);
        if (!have(f.tool) || !built(f.name))
            continue;
        const std::string packed = dir.path + "/big." + f.name + ".tsv", top = dir.path + "/top." + f.name;
        compress(f.squash, dir.path + "/big", packed);
        compress(f.squash, dir.path + "/top", top);
        expect_report(merge({"-z", packed, top, dir.path + "/top"}), "a\t6\nc\t2\n" + big);
        expect_report(merge({"--decompress", "-", packed}, slurp(top)), "a\t3\nc\t1\n" + big);
        expect_report(merge({"-z", "--ranked", top, packed}), "a\t3\nc\t1\n" + big);
        expect_report(merge({"-z", "--ranked", "-", packed}, slurp(top)), "a\t3\nc\t1\n" + big);

        const Result as_is = merge({top});
        EXPECT_EQ(as_is.out, "");
        EXPECT_EQ(as_is.err.rfind("wordfreq-merge: " + top + ": warning: " + f.name + " data, counted as it is (-z decompresses it)\n"
                          + "wordfreq-merge: " + top + ":",
                      0),
            0u)
            << as_is.err;
        EXPECT_EQ(as_is.status, 1);

        const std::string bad = dir.path + "/bad", whole = slurp(packed);
        spit(bad, whole.substr(0, whole.size() - 7));
        expect_failure(merge({"-z", "--top=1", top, bad}), "wordfreq-merge: " + bad + ": truncated " + f.name + " data\n");
        const Result cut = merge({"-z", "--ranked", top, bad});
        EXPECT_EQ(cut.err, "wordfreq-merge: " + bad + ": truncated " + f.name + " data\n");
        EXPECT_EQ(cut.status, 1);
        std::string corrupt = whole;  // its check at the end wrong
        for (std::size_t at = corrupt.size() - 8; at != corrupt.size(); ++at)
            corrupt[at] = static_cast<char>(corrupt[at] ^ 0x55);
        spit(bad, corrupt);
        expect_failure(merge({"-z", top, bad}), "wordfreq-merge: " + bad + ": corrupt " + f.name + " data\n");
        const Result ranked = merge({"-z", "--ranked", top, "-"}, corrupt);  // its lines so far written
        EXPECT_EQ(ranked.err, "wordfreq-merge: -: corrupt " + f.name + " data\n");
        EXPECT_EQ(ranked.status, 1);
    }
}

// wordfreq-merge -z --ranked streams a compressed report as it does a
// plain one: a report of 3 M lines, gzip'd, merged within an address space
// of 64 MiB, in which its sum runs out of memory.
TEST(MergeInput, RankedStreamsDecompressed)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    if (!have("gzip") || !built("gzip"))
        GTEST_SKIP() << "no gzip, or no gzip decompression in this build";
    std::string report;
    for (int i = 0; i < 3000000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "w%07d\t1\n", i);
        report += line;
    }
    const Temp_dir dir;
    spit(dir.path + "/report", report);
    compress("gzip -1 -c", dir.path + "/report", dir.path + "/report.gz");
    Child r;
    r.binary = merge_binary();
    r.address_space = 64 << 20;
    r.args = {"-z", "--memory=1G", dir.path + "/report.gz"};
    expect_failure(run(r), "wordfreq-merge: out of memory\n");
    r.args = {"-z", "--ranked", dir.path + "/report.gz"};
    expect_report(run(r), report);
}

// wordfreq-merge --files0-from: the reports named in a list, names with a
// space, a line feed or a leading dash among them, summed or merged
// --ranked; an empty list is no report; what the list cannot hold is
// refused as wordfreq-parallel refuses it.
TEST(MergeInput, FileLists)
{
    const Temp_dir dir;
    // The partitions of 3, in order, that --ranked takes.
    const std::vector<std::pair<std::string, std::string>> reports
        = {{"with space", "c\t5\ne\t1\n"}, {"line\nfeed", "a\t2\n"}, {"--ranked", "g\t3\n"}};
    std::string list;
    for (const auto& [name, report] : reports) {
        spit(dir.path + "/" + name, report);
        list += dir.path + "/" + name + '\0';
    }
    spit(dir.path + "/list", list);
    const std::string sums = "c\t5\ng\t3\na\t2\ne\t1\n";
    expect_report(merge({"--files0-from=" + dir.path + "/list"}), sums);
    expect_report(merge({"--files0-from", "-"}, list), sums);
    expect_report(merge({"--ranked", "--files0-from=-"}, list), sums);
    expect_report(merge({"--files0-from=/dev/null"}, "a\t1\n"), "");
    expect_report(merge({"--ranked", "--files0-from=/dev/null"}, "a\t1\n"), "");
    const std::string missing = dir.path + "/missing",
                      usage = "Usage: wordfreq-merge [OPTION]... [FILE]...\nTry 'wordfreq-merge --help' for more information.\n";
    expect_failure(merge({"--files0-from=-"}, list + missing + '\0'), "wordfreq-merge: " + missing + ": No such file or directory\n");
    expect_failure(merge({"--files0-from=-"}, list + '\0'), "wordfreq-merge: -:4: invalid zero-length file name\n");
    expect_failure(merge({"--files0-from=-", dir.path + "/list"}),
        "wordfreq-merge: file operands cannot be combined with --files0-from: " + dir.path + "/list\n" + usage);
    expect_failure(merge({"--files0-from="}), "wordfreq-merge: invalid zero-length file name: --files0-from\n" + usage);
}

}  // namespace
