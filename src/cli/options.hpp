// The command line of the C++ programs, from one table of options per
// program: the options parsed as GNU's getopt_long takes them (a long
// option may be shortened, a value follows "=" or comes as the next
// argument; short options may be bundled, "-rz", and the last of a bundle
// may hold its value or take the next argument: "-zj4", "-zj 4"; "--"
// ends the options), and the usage line and --help made from the same
// table.  Also the grammar of sizes and numbers that every program and
// script takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// One option of a program: its long name, its letter if it has a short
// form, the name of its value if it takes one, its help, wrapped in lines
// for the help's column, and what its man page says past the help.  The
// man page's entry is made of both (man/options.cpp), so that an option
// is written here alone.
struct Option {
    std::string_view name;   // "--jobs"
    char letter = 0;         // 'j', for "-j N" and "-jN"; 0 for none
    std::string_view value;  // "N"; empty for an option that takes none
    std::string_view help;   // one line or more, joined by line feeds
    std::string_view man{};  // roff, after the help's sentence; may be empty
};

// What every program takes besides its own options.
inline constexpr Option help_option{"--help", 0, "", "display this help and exit"};
inline constexpr Option version_option{"--version", 0, "", "output version information and exit"};

// A program's command line: its name, its operands, what its help says
// before the options and after them, and its own options.
struct Program {
    std::string_view name;      // "wordfreq-parallel"
    std::string_view operands;  // "[FILE]..."
    std::string_view about;     // the help before the options, ending in an empty line
    std::string_view notes;     // after them: empty, or an empty line and more
    std::span<const Option> options;
};

// The usage line: "Usage: NAME [OPTION]... OPERANDS".
inline std::string usage(const Program& p) { return "Usage: " + std::string(p.name) + " [OPTION]... " + std::string(p.operands) + "\n"; }

// The options of p, then --help and --version.
inline std::vector<const Option*> all_options(const Program& p)
{
    std::vector<const Option*> all;
    for (const Option& o : p.options)
        all.push_back(&o);
    all.push_back(&help_option);
    all.push_back(&version_option);
    return all;
}

// The help: the usage line, what the program does, a line or more for
// each option (its names, then its help, in a column after the longest
// names, its other lines under the first), and the notes.
inline std::string help(const Program& p)
{
    const std::vector<const Option*> all = all_options(p);
    const auto label = [](const Option& o) { return std::string(o.name) + (o.value.empty() ? "" : "=" + std::string(o.value)); };
    std::size_t width = 0;
    for (const Option* o : all)
        width = std::max(width, label(*o).size() + 2);
    std::string text = usage(p) + std::string(p.about);
    for (const Option* o : all) {
        std::string names = o->letter != 0 ? std::string("  -") + o->letter + ", " : std::string(6, ' ');
        names += label(*o);
        std::string_view lines = o->help;
        for (bool first = true; first || !lines.empty(); first = false) {
            const std::size_t end = std::min(lines.find('\n'), lines.size());
            text += first ? names + std::string(width + 6 - names.size(), ' ') : std::string(width + 6, ' ');
            text.append(lines.substr(0, end)).push_back('\n');
            lines.remove_prefix(std::min(end + 1, lines.size()));
        }
    }
    return text + std::string(p.notes);
}

// Tells on standard error that arg is wrong (what is wrong with it), then
// the usage line and where to find help.  The usage line is made first:
// memory that runs out then is told alone.
inline void refuse(const Program& p, std::string_view what, std::string_view arg)
{
    const std::string line = usage(p);
    complain(p.name, what, arg);
    const std::string_view lines[] = {line, "Try '", p.name, " --help' for more information.\n"};
    tell(lines);
}

// A command line read: its operands.  When --help or --version, or an
// option that is wrong, settles the run, done is its exit status (0 or 1),
// its text already written.
struct Command_line {
    std::vector<std::string_view> operands;
    int done = -1;
};

// Whether arg is the long option name, or a shortening of it.
inline bool names(std::string_view arg, std::string_view name) { return arg.size() > 2 && name.starts_with(arg); }

// What long_option() finds for a shortening of two or more options.
inline constexpr Option ambiguous{"", 0, "", ""};

// The option of p, --help and --version included, that the long option
// arg names by its name up to a "=", whole or shortened ("--jo=3"),
// whether or not it takes a value (read_command_line() refuses a value
// given to one that takes none).  The option named whole wins over those
// it shortens; a shortening of two or more is ambiguous; nullptr if arg
// names none.
inline const Option* long_option(const Program& p, std::string_view arg)
{
    const std::string_view name = arg.substr(0, arg.find('='));
    const std::vector<const Option*> all = all_options(p);
    for (const Option* o : all)
        if (name == o->name)
            return o;
    const Option* found = nullptr;
    for (const Option* o : all)
        if (names(name, o->name))
            found = found == nullptr ? o : &ambiguous;
    return found;
}

// The option of p whose letter is letter; nullptr if none.
inline const Option* short_option(const Program& p, char letter)
{
    for (const Option& o : p.options)
        if (o.letter != 0 && o.letter == letter)
            return &o;
    return nullptr;
}

// Reads the command line of p, whose version is version, and hands each
// option given to take(option, value) as it comes, which says whether the
// value will do (having refused it if not: the run then ends there).
template <typename Take>
Command_line read_command_line(const Program& p, std::string_view version, int argc, char** argv, Take take)
{
    Command_line c;
    const auto settle = [&c](int status) {
        c.done = status;
        return c;
    };
    // The value of an option that takes one and holds none: the next
    // argument; false, once refused, if there is none.
    int i = 1;
    const auto next_value = [&](std::string_view arg, std::string_view& value) {
        if (i + 1 == argc) {
            refuse(p, "option requires an argument", arg);
            return false;
        }
        value = argv[++i];
        return true;
    };
    bool options = true;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options || arg == "-" || !arg.starts_with("-")) {
            c.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg[1] != '-') {  // letters, each an option, the last of them perhaps holding its value
            for (std::size_t k = 1; k != arg.size(); ++k) {
                const std::string letter{'-', arg[k]};
                const Option* o = short_option(p, arg[k]);
                if (o == nullptr) {
                    refuse(p, "invalid option", letter);
                    return settle(1);
                }
                std::string_view value;
                const bool last = !o->value.empty();  // the rest of the bundle is its value
                if (last && (value = arg.substr(k + 1)).empty() && !next_value(letter, value))
                    return settle(1);
                if (!take(*o, value))
                    return settle(1);
                if (last)
                    break;
            }
            continue;
        }
        const Option* named = long_option(p, arg);
        if (named == &ambiguous) {
            refuse(p, "ambiguous option", arg);
            return settle(1);
        }
        if (named == nullptr) {
            refuse(p, "unrecognized option", arg);
            return settle(1);
        }
        const std::size_t eq = arg.find('=');
        if (named->value.empty() && eq != std::string_view::npos) {
            refuse(p, "option doesn't allow an argument", named->name);
            return settle(1);
        }
        if (named == &help_option) {
            write_text(help(p));
            return settle(0);
        }
        if (named == &version_option) {
            const std::string text = std::string(p.name) + " (wordfreq) " + std::string(version) + "\nLicense MIT.\n";
            write_text(text);
            return settle(0);
        }
        std::string_view value;  // "--jobs=N" or "--jobs N"
        if (!named->value.empty() && eq != std::string_view::npos)
            value = arg.substr(eq + 1);
        else if (!named->value.empty() && !next_value(arg, value))
            return settle(1);
        if (!take(*named, value))
            return settle(1);
    }
    return c;
}

// A size in bytes: digits, leading zeros allowed, then K, M or G (either
// case) for 1024 bytes to the first, second or third power; from 1 up to
// most, which may be the largest std::size_t, 2^64-1.  0 if text is no
// such size.  The scripts take sizes by the same grammar, which the table
// of tests/support/sizes.tsv holds them all to.
inline std::size_t size_of(std::string_view text, std::size_t most)
{
    std::size_t scale = 1;
    if (!text.empty()) {
        const std::size_t at = std::string_view("KMGkmg").find(text.back());
        if (at != std::string_view::npos) {
            scale = std::size_t{1} << (10 * (at % 3 + 1));
            text.remove_suffix(1);
        }
    }
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    std::size_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        if (__builtin_mul_overflow(n, std::size_t{10}, &n) || __builtin_add_overflow(n, static_cast<std::size_t>(c - '0'), &n))
            return 0;
    }
    return n > most / scale ? 0 : n * scale;
}

// A number: digits, from 1 up to most; 0 if text is no such number.
inline std::size_t number_of(std::string_view text, std::size_t most)
{
    return !text.empty() && (text.back() < '0' || text.back() > '9') ? 0 : size_of(text, most);
}

// What a refusal of a number or a size says: what is wrong, and the
// range that would do ("invalid number of lines (from 1 to ...)"), with
// the largest in units of the suffix when it is a whole number of them.
inline std::string out_of_range(std::string_view what, std::size_t most, bool size)
{
    std::string largest = std::to_string(most);
    for (int power = 3; size && power != 0; --power) {
        const std::size_t scale = std::size_t{1} << (10 * power);
        if (most % scale == 0) {
            largest = std::to_string(most / scale) + "KMG"[power - 1];
            break;
        }
    }
    return std::string(what) + " (from 1 to " + largest + ")";
}

}  // namespace wordfreq
