// The memory that a decoder of a compressed file takes, as its first
// bytes tell it (input/window.hpp), for files that each format's own
// tool made: a zstd frame's window, or its content where that is smaller,
// after pzstd's skippable frames; an xz block's dictionary, or what the
// block holds where its header says so; bzip2's block size; gzip's
// window; and what a file whose bytes do not tell takes; and a window
// never counted past what the run's budget lets a decoder take.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "input/window.hpp"

namespace {

using namespace wordfreq;

constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB;

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// What decoder_memory() says of the first bytes of the file, of format f,
// that command writes, given input (a pipe, or with from_file a file named
// last).
std::uint64_t need_of(Format f, const std::string& command, const std::string& input, bool from_file)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/wordfreq-window-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    const std::string in = dir + "/in", out = dir + "/out";
    std::ofstream(in, std::ios::binary) << input;
    const std::string line = from_file ? command + " '" + in + "' > '" + out + "'" : command + " < '" + in + "' > '" + out + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    std::string head(decoder_head_size, '\0');
    std::ifstream(out, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::uint64_t need = decoder_memory(f, head, 0);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    return need;
}

TEST(DecoderNeed, AsTheFilesSay)
{
    const std::string big(std::size_t{3} << 20, 'w'), small = "the cat and the hat\n";
    const struct {
        Format format;
        const char* tool;
        std::string command;
        const std::string& input;
        bool from_file;
        std::uint64_t window;
    } cases[] = {
        {Format::gzip, "gzip", "gzip -c", small, false, 32 * KiB}, {Format::bzip2, "bzip2", "bzip2 -1 -c", small, false, 100'000 + 400'000},
        {Format::bzip2, "bzip2", "bzip2 -9 -c", small, false, 100'000 + 3'600'000},
        {Format::zstd, "zstd", "zstd -q -1 --long=24 -c", big, false, 16 * MiB},   // no content size through a pipe
        {Format::zstd, "zstd", "zstd -q -19 -c", small, true, small.size()},       // a single segment: its content
        {Format::zstd, "zstd", "zstd -q -1 --long=24 -c", big, true, big.size()},  // a window past the content
        {Format::zstd, "pzstd", "pzstd -q -p 1 -c", big, false, 0},                // a skippable frame first; its window below
        {Format::xz, "xz", "xz --lzma2=dict=16MiB -T1 -c", small, false, 16 * MiB},
        {Format::xz, "xz", "xz --lzma2=dict=16MiB -T2 --block-size=1MiB -c", big, false, MiB},  // the block's size, which it says
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (!have(c.tool)) {
            std::cout << c.tool << " is not installed: " << c.command << " left out\n";
            continue;
        }
        const std::uint64_t need = need_of(c.format, c.command, c.input, c.from_file);
        if (c.window != 0)
            EXPECT_EQ(need, decoder_base + c.window);
        else  // pzstd's frames of big, each of a window of zstd -3's at most
            EXPECT_TRUE(need > decoder_base && need < decoder_base + 8 * MiB) << need;
    }
    EXPECT_EQ(decoder_memory(Format::none, "plain", 0), 0u);
    // Bytes that begin as zstd's and xz's do but say no window: the most
    // that a decoder takes unless told otherwise.
    EXPECT_EQ(decoder_memory(Format::zstd, std::string_view("\x28\xb5\x2f\xfd", 4), 0), decoder_base + unknown_window);
    EXPECT_EQ(decoder_memory(Format::xz,
                  std::string_view("\xfd"
                                   "7zXZ\0\0\0",
                      8),
                  0),
        decoder_base + unknown_window);
}

// A window past what the budget lets a decoder take (window_memory(),
// which the decoders' limits are set from) is refused before the decoder
// takes it, and counts as that much at most: a zstd frame that asks for
// 1 GiB (its window descriptor's exponent 30) under budgets below, at and
// above its unknown_window, and one that asks for less.
TEST(DecoderNeed, NoMoreThanTheBudgetLets)
{
    const std::string_view gib("\x28\xb5\x2f\xfd\x00\xa0", 6), mib16("\x28\xb5\x2f\xfd\x00\x70", 6);
    EXPECT_EQ(decoder_memory(Format::zstd, gib, 0), decoder_base + unknown_window);
    EXPECT_EQ(decoder_memory(Format::zstd, gib, 16 * MiB), decoder_base + window_memory(16 * MiB));
    EXPECT_EQ(window_memory(16 * MiB), unknown_window);
    EXPECT_EQ(decoder_memory(Format::zstd, gib, 512 * MiB), decoder_base + 512 * MiB);
    EXPECT_EQ(decoder_memory(Format::zstd, gib, 4096 * MiB), decoder_base + 1024 * MiB);
    EXPECT_EQ(decoder_memory(Format::zstd, mib16, 0), decoder_base + 16 * MiB);
}

}  // namespace
