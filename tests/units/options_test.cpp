// The grammar of sizes, held to the table that the scripts' tests read
// too, so that every program takes a size alike: each text means its
// bytes, or is refused, under the largest bound and under a small one.
// Then the command line, read as GNU's getopt_long reads it, and --format
// made of the report's formats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cli/input_options.hpp"
#include "cli/merge_options.hpp"
#include "cli/options.hpp"
#include "cli/report_options.hpp"
#include "report/formats.hpp"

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

// A number is a size without a suffix, up to the largest std::size_t;
// a refusal names the range.
TEST(Options, Numbers)
{
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(wordfreq::number_of("15", 100), 15u);
    EXPECT_EQ(wordfreq::number_of("015", 100), 15u);
    EXPECT_EQ(wordfreq::number_of("1K", 100000), 0u);
    EXPECT_EQ(wordfreq::number_of("101", 100), 0u);
    EXPECT_EQ(wordfreq::number_of("0", 100), 0u);
    EXPECT_EQ(wordfreq::number_of("", 100), 0u);
    EXPECT_EQ(wordfreq::number_of("18446744073709551615", most), most);
    EXPECT_EQ(wordfreq::number_of("18446744073709551616", most), 0u);
    EXPECT_EQ(wordfreq::number_of("36893488147419103231", most), 0u);  // 2^65-1: no wrap past 2^64
    EXPECT_EQ(wordfreq::out_of_range("invalid number", most, false), "invalid number (from 1 to 18446744073709551615)");
    EXPECT_EQ(wordfreq::out_of_range("invalid size", std::size_t{1} << 60, true), "invalid size (from 1 to 1073741824G)");
    EXPECT_EQ(wordfreq::out_of_range("invalid size", (std::size_t{1} << 30) + 1024, true), "invalid size (from 1 to 1048577K)");
    EXPECT_EQ(wordfreq::out_of_range("invalid size", 1000, true), "invalid size (from 1 to 1000)");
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
        {"--min=3", &options[2]},  // which then refuses the value
        {"--mi=3", &wordfreq::ambiguous},
        {"--he", &wordfreq::help_option},
        {"--v", &wordfreq::version_option},
        {"--help=x", &wordfreq::help_option},
        {"--x", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wordfreq::long_option(p, c.arg), c.named) << c.arg;
}

// The options of a command line, in the order given, each as its long
// name and its value ("--top=3"), and the operands; or what it was
// refused with and its status.
struct Read {
    std::vector<std::string> taken, operands;
    std::string refused;
    int done = -1;
};

Read read(std::vector<std::string> args)
{
    static constexpr wordfreq::Option options[] = {{"--recursive", 'r', "", ""}, {"--decompress", 'z', "", ""}, {"--jobs", 'j', "N", ""},
        {"--fold", 0, "", ""}, {"--top", 0, "N", ""}};
    const wordfreq::Program p{"prog", "[FILE]...", "", "", options};
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    Read r;
    testing::internal::CaptureStderr();
    const wordfreq::Command_line line = wordfreq::read_command_line(
        p, "1", static_cast<int>(argv.size()), argv.data(), [&r](const wordfreq::Option& o, std::string_view value) {
            r.taken.push_back(std::string(o.name) + (o.value.empty() ? "" : "=" + std::string(value)));
            return true;
        });
    r.refused = testing::internal::GetCapturedStderr();
    r.refused = r.refused.substr(0, r.refused.find('\n'));
    r.done = line.done;
    for (const std::string_view operand : line.operands)
        r.operands.emplace_back(operand);
    return r;
}

TEST(Options, CommandLines)
{
    using List = std::vector<std::string>;
    const struct {
        List args, taken, operands;
        std::string refused;
    } cases[] = {
        {{"-rz", "f"}, {"--recursive", "--decompress"}, {"f"}, ""},
        {{"-zr"}, {"--decompress", "--recursive"}, {}, ""},
        {{"-zj4", "f"}, {"--decompress", "--jobs=4"}, {"f"}, ""},
        {{"-zj", "4", "f"}, {"--decompress", "--jobs=4"}, {"f"}, ""},
        {{"-jz"}, {"--jobs=z"}, {}, ""},  // the rest of the bundle is the value, as getopt takes it
        {{"-j", "-r"}, {"--jobs=-r"}, {}, ""},
        {{"-rzj"}, {"--recursive", "--decompress"}, {}, "prog: option requires an argument: -j"},
        {{"-rx"}, {"--recursive"}, {}, "prog: invalid option: -x"},
        {{"--fold=x"}, {}, {}, "prog: option doesn't allow an argument: --fold"},
        {{"--fo=x"}, {}, {}, "prog: option doesn't allow an argument: --fold"},
        {{"--fo", "--top", "5", "--to=6"}, {"--fold", "--top=5", "--top=6"}, {}, ""},
        {{"--top"}, {}, {}, "prog: option requires an argument: --top"},
        {{"--", "-rz", "-"}, {}, {"-rz", "-"}, ""},
        {{"-", "-r"}, {"--recursive"}, {"-"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Read r = read(c.args);
        EXPECT_EQ(r.taken, c.taken);
        EXPECT_EQ(r.operands, c.operands);
        EXPECT_EQ(r.refused, c.refused);
        EXPECT_EQ(r.done, c.refused.empty() ? -1 : 1);
    }
}

// --files0-from names one list: a second is refused, not taken instead.
TEST(Options, OneListOfNames)
{
    static constexpr wordfreq::Option options[] = {wordfreq::files0_option, wordfreq::decompress_option};
    const wordfreq::Program p{"prog", "[FILE]...", "", "", options};
    wordfreq::Input_options in;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(wordfreq::take_input_option(p, wordfreq::files0_option, "a", in));
    EXPECT_TRUE(wordfreq::take_input_option(p, wordfreq::decompress_option, "", in));
    EXPECT_FALSE(wordfreq::take_input_option(p, wordfreq::files0_option, "b", in));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, err.find('\n')), "prog: option may be given only once: --files0-from");
    EXPECT_EQ(in.files0_from, "a");
    EXPECT_TRUE(in.decompress);
}

// --format takes each of the report's formats by its name and names each
// in its help, the first as the default, and its refusal of any other
// value names them all.
TEST(Options, FormatsAsListed)
{
    using namespace wordfreq;
    const std::string help(format_option.help);
    std::string unwrapped = help;
    std::replace(unwrapped.begin(), unwrapped.end(), '\n', ' ');
    for (const Report_format* f : report_formats) {
        SCOPED_TRACE(std::string(f->name));
        Report_options r;
        EXPECT_TRUE(take_report_option(merge_command, format_option, f->name, r));
        EXPECT_EQ(r.format, f);
        EXPECT_NE(unwrapped.find(" as " + std::string(f->name) + " (" + std::string(f->help) + ")"), std::string::npos) << help;
    }
    EXPECT_EQ(Report_options{}.format, report_formats[0]);
    EXPECT_NE(unwrapped.find("the default)"), std::string::npos) << help;
    Report_options r;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(take_report_option(merge_command, format_option, "json", r));
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused.rfind("wordfreq-merge: invalid format (tsv or csv): json\n", 0), 0u) << refused;
    // As the two formats' help reads, wrapped to the column.
    EXPECT_EQ(help, "write the report as tsv (word, tab, count: the\ndefault) or as csv (RFC 4180, a word,count\nheader, CRLF line ends)");
}

}  // namespace
