// The tail of the table's hash: each family of structured words counted
// into a table under many fresh keys, and the mean distance of the words
// from their home slots under the worst key and the 99th-percentile key,
// beside random words' mean.  A hash that spreads these families badly
// under a few keys in a hundred shows here, where a median would hide it.
//
//   probe [KEYS]     KEYS fresh keys per family (default 200)

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/table.hpp"
#include "families.h"

int main(int argc, char** argv)
{
    const int keys = argc > 1 ? std::atoi(argv[1]) : 200;
    if (keys < 1) {
        std::fprintf(stderr, "usage: probe [KEYS]\n");
        return 1;
    }
    const struct {
        const char* name;
        families::Words words;
    } cases[] = {
        {"2 M consecutive 64-bit values", families::consecutive(2000000)},
        {"1 M words stepping by 2^32", families::step_2_32(1000000)},
        {"1 M words stepping by 2^40", families::step_2_40(1000000)},
        {"decimal strings 0 to 999,999", families::decimal(1000000)},
        {"1 M 11-byte words varying in bytes 8-10", families::varying_tail(1000000)},
    };
    // Random words' mean, over fresh words under each key.
    double random = 0;
    for (int k = 0; k != keys; ++k)
        random += families::mean_probe_distance(families::random_words(1000000, static_cast<std::uint64_t>(k)), wordfreq::draw_key());
    random /= keys;
    std::printf("| family | keys | 99th percentile key | worst key | worst / random |\n|---|---:|---:|---:|---:|\n");
    std::printf("| 1 M random 8-byte words | %d | mean %.3f | | |\n", keys, random);
    // The rule of each row: the same words under keys fresh for each count.
    for (const auto& c : cases) {
        std::vector<double> means;
        for (int k = 0; k != keys; ++k)
            means.push_back(families::mean_probe_distance(c.words, wordfreq::draw_key()));
        std::sort(means.begin(), means.end());
        const double p99 = means[static_cast<std::size_t>(0.99 * (keys - 1))], worst = means.back();
        std::printf("| %s | %d | %.3f | %.3f | %.2f |\n", c.name, keys, p99, worst, worst / random);
        std::fflush(stdout);
    }
    return 0;
}
