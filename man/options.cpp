// man-options: writes a man page whose OPTIONS entries are made from its
// program's options, so that an option is written once, where the
// program reads it.
//
//   man-options PAGE PROGRAM     the option table of wordfreq-parallel or
//                                wordfreq-merge (src/cli/)
//   man-options PAGE --help-of HELP
//                                the options that the --help text in the
//                                file HELP lists (the scripts of contrib/)
//
// PAGE is the page's source, configured; it is written to standard output
// with its line ".\" OPTIONS-TABLE" replaced by how a table's options are
// read (for the programs of a table), then one entry per option: a
// .TP, the option's names as the help names them (the names in bold, the
// value in italics), its help as a sentence (the value's name in italics)
// and, from a table, what its man page says past the help.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/merge_options.hpp"
#include "cli/options.hpp"
#include "cli/parallel_options.hpp"

namespace {

using wordfreq::Option;

constexpr std::string_view marker = ".\\\" OPTIONS-TABLE";

// An option as the entry shows it; the value follows the long name after
// "=" or a space, as the help shows it.
struct Entry {
    char letter = 0;
    std::string name;
    std::string value;
    char separator = '=';
    std::string help;  // lines joined by line feeds
    std::string man;   // roff
};

// text with roff's escape and hyphen written as roff takes them.
std::string escaped(std::string_view text)
{
    std::string out;
    for (const char c : text)
        out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
    return out;
}

// Whether text[at, at + size) is a whole word: no letter, digit or "_"
// on either side.
bool whole_word(std::string_view text, std::size_t at, std::size_t size)
{
    const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    return (at == 0 || !word_char(text[at - 1])) && (at + size == text.size() || !word_char(text[at + size]));
}

// The help as roff: a sentence, its first letter a capital and a full
// stop at its end, the value's name in italics wherever it stands as a
// word, each of the help's lines a line of the source.
std::string sentence(const Entry& e)
{
    std::string help = e.help;
    if (!help.empty())
        help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    if (!help.empty() && help.back() != '.')
        help += '.';
    std::string out;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::string roff;
        for (std::size_t i = 0; i < line.size();) {
            if (!e.value.empty() && line.compare(i, e.value.size(), e.value) == 0 && whole_word(line, i, e.value.size())) {
                roff += "\\fI" + e.value + "\\fR";
                i += e.value.size();
            } else {
                roff += escaped(line.substr(i, 1));
                ++i;
            }
        }
        out += (roff.starts_with('.') || roff.starts_with('\'') ? "\\&" : "") + roff + "\n";
    }
    return out;
}

// The entry: ".TP", its heading, the help's sentence, the man's text.
std::string entry(const Entry& e)
{
    std::string heading;
    if (e.letter != 0)
        heading = std::string("\\fB\\-") + e.letter + "\\fR" + (e.value.empty() ? "" : " \\fI" + e.value + "\\fR") + ", ";
    heading += "\\fB" + escaped(e.name);
    if (e.value.empty())
        heading += "\\fR";
    else if (e.separator == '=')
        heading += "=\\fR\\fI" + e.value + "\\fR";
    else
        heading += "\\fR \\fI" + e.value + "\\fR";
    std::string man = e.man;
    if (!man.empty() && man.back() != '\n')
        man += '\n';
    return ".TP\n" + heading + "\n" + sentence(e) + man;
}

// How read_command_line() (cli/options.hpp) reads a table's options,
// said before their entries.
constexpr std::string_view table_rules = R"(Options are read as GNU tools read them: a long option may be shortened
to any beginning that names it alone, its value given after
.B =
or as the next argument; short options may be given together, the last
of them holding its value or taking the next argument
.RB ( \-zT " DIR" );
.B \-\-
ends the options.
A number or a size out of the range an option takes is refused, and the
message names the range.
)";

// The entries of a program's table, --help and --version last.
std::vector<Entry> of_table(const wordfreq::Program& p)
{
    std::vector<Entry> entries;
    for (const Option* o : wordfreq::all_options(p))
        entries.push_back({o->letter, std::string(o->name), std::string(o->value), '=', std::string(o->help), std::string(o->man)});
    return entries;
}

// The options that a --help text lists: a line of up to six spaces, then
// "-L, " perhaps, a long name, perhaps a value in capitals after "=" or
// a space, two spaces and the help; the lines under it indented further
// are the rest of its help.  --help is listed where the text does not.
std::vector<Entry> of_help(std::istream& text)
{
    std::vector<Entry> entries;
    bool in_option = false;
    for (std::string line; std::getline(text, line);) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || indent == 0) {
            in_option = false;
            continue;
        }
        if (indent <= 6 && line.compare(indent, 1, "-") == 0) {
            Entry e;
            std::size_t at = indent;
            if (line.compare(at, 2, "--") != 0) {
                e.letter = line[at + 1];
                at += 4;  // "-z, "
            }
            const std::size_t gap = line.find("  ", at);
            const std::string names = line.substr(at, gap - at);
            const std::size_t split = names.find_first_of("= ");
            e.name = names.substr(0, split);
            if (split != std::string::npos) {
                e.separator = names[split];
                e.value = names.substr(split + 1);
            }
            e.help = line.substr(line.find_first_not_of(' ', gap));
            entries.push_back(e);
            in_option = true;
        } else if (in_option) {
            entries.back().help += "\n" + line.substr(indent);
        }
    }
    bool helped = false;
    for (const Entry& e : entries)
        helped = helped || e.name == "--help";
    if (!helped)
        entries.push_back({0, "--help", "", '=', std::string(wordfreq::help_option.help), ""});
    return entries;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    std::vector<Entry> entries;
    std::string_view rules;
    if (args.size() == 2 && args[1] == wordfreq::parallel_command.name) {
        entries = of_table(wordfreq::parallel_command);
        rules = table_rules;
    } else if (args.size() == 2 && args[1] == wordfreq::merge_command.name) {
        entries = of_table(wordfreq::merge_command);
        rules = table_rules;
    } else if (args.size() == 3 && args[1] == "--help-of") {
        std::ifstream help{std::string(args[2])};
        if (!help) {
            std::cerr << "man-options: " << args[2] << ": cannot be read\n";
            return 1;
        }
        entries = of_help(help);
    } else {
        std::cerr << "usage: man-options PAGE PROGRAM | man-options PAGE --help-of HELP\n";
        return 1;
    }
    std::ifstream page{std::string(args[0])};
    if (!page) {
        std::cerr << "man-options: " << args[0] << ": cannot be read\n";
        return 1;
    }
    bool placed = false;
    std::string out;
    for (std::string line; std::getline(page, line);) {
        if (line != marker) {
            out += line + "\n";
            continue;
        }
        out += rules;
        for (const Entry& e : entries)
            out += entry(e);
        placed = true;
    }
    if (!placed) {
        std::cerr << "man-options: " << args[0] << ": no line " << marker << "\n";
        return 1;
    }
    std::cout << out;
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "man-options: write error\n";
        return 1;
    }
    return 0;
}
