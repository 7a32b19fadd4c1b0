// The memory that a decoder of a compressed file takes, as its first
// bytes tell it (input/window.hpp), for files that each format's own
// tool made: a zstd frame's window, or its content where that is smaller,
// after pzstd's skippable frames; an xz block's dictionary, or what the
// block holds where its header says so; bzip2's block size; gzip's
// window; and what a file whose bytes do not tell takes.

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

// What decoder_need() says of the first bytes of the file, of format f,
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
    const std::uint64_t need = decoder_need(f, head);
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
    EXPECT_EQ(decoder_need(Format::none, "plain"), 0u);
    // Bytes that begin as zstd's and xz's do but say no window: the most
    // that a decoder takes unless told otherwise.
    EXPECT_EQ(decoder_need(Format::zstd, std::string_view("\x28\xb5\x2f\xfd", 4)), decoder_base + unknown_window);
    EXPECT_EQ(decoder_need(Format::xz,
                  std::string_view("\xfd"
                                   "7zXZ\0\0\0",
                      8)),
        decoder_base + unknown_window);
}

}  // namespace
