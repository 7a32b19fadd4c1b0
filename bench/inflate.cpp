// The gzip inflaters that wordfreq-parallel -z could use, timed on one
// file: zlib and ISA-L's igzip as streams, a block of 256 KiB out at a
// time (as -z reads them), and libdeflate, which has no stream and
// inflates each member whole into memory.  Prints each one's best time of
// RUNS and its rate; all must give the same bytes.
//
//   c++ -O2 -std=c++20 -o inflate bench/inflate.cpp -lz -lisal -ldeflate
//   ./inflate FILE.gz [RUNS]

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t out_block = 256 << 10;

// Bytes out of a stream, summed so that nothing is optimised away.
struct Sink {
    std::size_t bytes = 0;
    unsigned long sum = 0;
    void take(const unsigned char* p, std::size_t n)
    {
        bytes += n;
        for (std::size_t i = 0; i < n; i += 4096)
            sum += p[i];
    }
};

Sink with_zlib(const std::string& in)
{
    Sink s;
    std::vector<unsigned char> out(out_block);
    z_stream z{};
    inflateInit2(&z, 15 + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        s.take(out.data(), out.size() - z.avail_out);
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0)
                break;
            inflateReset(&z);
        } else if (r != Z_OK) {
            std::fprintf(stderr, "zlib: %d\n", r);
            std::exit(1);
        }
    }
    inflateEnd(&z);
    return s;
}

Sink with_isal(const std::string& in)
{
    Sink s;
    std::vector<unsigned char> out(out_block);
    inflate_state st;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    st.avail_in = static_cast<uint32_t>(in.size());
    for (;;) {
        st.next_out = out.data();
        st.avail_out = static_cast<uint32_t>(out.size());
        const int r = isal_inflate(&st);
        s.take(out.data(), out.size() - st.avail_out);
        if (r != ISAL_DECOMP_OK) {
            std::fprintf(stderr, "isa-l: %d\n", r);
            std::exit(1);
        }
        if (st.block_state == ISAL_BLOCK_FINISH) {
            if (st.avail_in == 0)
                break;
            uint8_t* next = st.next_in;
            const uint32_t left = st.avail_in;
            isal_inflate_reset(&st);
            st.crc_flag = ISAL_GZIP;
            st.next_in = next;
            st.avail_in = left;
        }
    }
    return s;
}

Sink with_libdeflate(const std::string& in)
{
    Sink s;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out;
    for (std::size_t at = 0; at < in.size();) {
        const auto* member = reinterpret_cast<const unsigned char*>(in.data() + at);
        // The member's size mod 2^32, from its trailer: right for one member.
        std::size_t size = 0;
        const auto* tail = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
        size = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
        out.resize(size);
        std::size_t used = 0, made = 0;
        if (libdeflate_gzip_decompress_ex(d, member, in.size() - at, out.data(), out.size(), &used, &made) != LIBDEFLATE_SUCCESS) {
            std::fprintf(stderr, "libdeflate failed\n");
            std::exit(1);
        }
        s.take(out.data(), made);
        at += used;
    }
    libdeflate_free_decompressor(d);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: inflate FILE.gz [RUNS]\n");
        return 1;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const struct {
        const char* name;
        Sink (*run)(const std::string&);
    } ways[] = {{"zlib", with_zlib}, {"isa-l igzip", with_isal}, {"libdeflate (whole member)", with_libdeflate}};
    Sink first;
    for (const auto& w : ways) {
        double best = 1e9;
        Sink s;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            s = w.run(in);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        if (first.bytes == 0)
            first = s;
        const bool same = s.bytes == first.bytes && s.sum == first.sum;
        std::printf("%-28s %7.3f s  %7.0f MB/s out%s\n", w.name, best, s.bytes / best / 1e6, same ? "" : "  (different bytes!)");
    }
}
