// The grammar of sizes, held to the table that the scripts' tests read
// too, so that every program takes a size alike: each text means its
// bytes, or is refused, under the largest bound and under a small one.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "cli/options.hpp"

namespace {

TEST(Options, SizesAsTheTableSays)
{
    std::ifstream table(WORDFREQ_SIZES_TABLE);
    ASSERT_TRUE(table) << WORDFREQ_SIZES_TABLE;
    std::size_t rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.starts_with("#"))
            continue;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string text = line.substr(0, tab), bytes = line.substr(tab + 1);
        SCOPED_TRACE("'" + text + "'");
        ++rows;
        // The bytes, or more than any std::size_t holds.
        const bool too_large = bytes.size() > 20 || (bytes != "-" && std::stold(bytes) > static_cast<long double>(SIZE_MAX));
        const std::size_t n = bytes == "-" || too_large ? 0 : std::stoull(bytes);
        for (const std::size_t most : {std::numeric_limits<std::size_t>::max(), std::size_t{4} << 20})
            EXPECT_EQ(wordfreq::size_of(text, most), n <= most ? n : 0) << "most " << most;
    }
    EXPECT_GT(rows, 20u);
}

// A number is a size without a suffix.
TEST(Options, Numbers)
{
    EXPECT_EQ(wordfreq::number_of("15", 100), 15u);
    EXPECT_EQ(wordfreq::number_of("015", 100), 15u);
    EXPECT_EQ(wordfreq::number_of("1K", 100000), 0u);
    EXPECT_EQ(wordfreq::number_of("101", 100), 0u);
    EXPECT_EQ(wordfreq::number_of("0", 100), 0u);
    EXPECT_EQ(wordfreq::number_of("", 100), 0u);
}

// A long option is named whole or by a shortening that names it alone;
// one named whole wins over those it shortens, and a shortening of two is
// ambiguous.  --help and --version are looked for with the program's own.
TEST(Options, LongOptionsShortened)
{
    constexpr wordfreq::Option options[] = {{"--min-count", 0, "N", ""}, {"--memory", 0, "SIZE", ""}, {"--min", 0, "", ""}};
    const wordfreq::Program p{"prog", "", "", "", options};
    const struct {
        const char* arg;
        const wordfreq::Option* named;
    } cases[] = {
        {"--m", &wordfreq::ambiguous},
        {"--mi", &wordfreq::ambiguous},
        {"--min", &options[2]},
        {"--min-", &options[0]},
        {"--min-c=3", &options[0]},
        {"--me", &options[1]},
        {"--memory=4M", &options[1]},
        {"--min=3", nullptr},
        {"--he", &wordfreq::help_option},
        {"--v", &wordfreq::version_option},
        {"--help=x", nullptr},
        {"--x", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wordfreq::long_option(p, c.arg), c.named) << c.arg;
}

}  // namespace
