// The options that bound the memory of a count and say where its partial
// counts go past the bound, shared by wordfreq-parallel and wordfreq-merge:
// --memory and -T, --temporary-directory, read into plain values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "cli/options.hpp"
#include "sys/memory.hpp"
#include "sys/temp.hpp"

namespace wordfreq {

// The largest budget one may ask for: 2^60 bytes, past any machine's.
inline constexpr std::size_t max_memory = std::size_t{1} << 60;

// What the budget options ask, once settled.
struct Budget_options {
    std::size_t memory = 0;     // the budget; 0: half of usable_memory()
    std::string_view temp_dir;  // empty: default_temp_dir()
};

inline constexpr Option memory_option{"--memory", 0, "SIZE",
    "keep the counts within about SIZE bytes (K, M, G),\nspilling partial counts to temporary files past\nit (default: half the memory "
    "this "
    "process may use)",
    R"(The report is byte for byte the same whether the counts spill or not.
The memory this process may use is the least of the machine's memory,
the memory limit of its cgroup or of a group above it
(\fBmemory.max\fR in version 2, \fBmemory.limit_in_bytes\fR in version 1)
and what its \fBRLIMIT_AS\fR leaves.
Beyond
.IR SIZE ,
a run takes the program's code and a little for each thread and each
temporary file.)"};
inline constexpr Option temp_dir_option{"--temporary-directory", 'T', "DIR", "put temporary files in DIR (default: $TMPDIR,\nor /tmp)", R"(A
.I DIR
that cannot be written, or that fills, ends the run with the reason
(see
.BR FILES ).)"};

inline bool is_budget_option(const Option& o) { return o.name == memory_option.name || o.name == temp_dir_option.name; }

// Takes the budget option o of program p, with its value, into b; false
// if the value will not do, once refused.
inline bool take_budget_option(const Program& p, const Option& o, std::string_view value, Budget_options& b)
{
    if (o.name == memory_option.name && (b.memory = size_of(value, max_memory)) == 0) {
        refuse(p, out_of_range("invalid memory size", max_memory, true), value);
        return false;
    }
    if (o.name == temp_dir_option.name && (b.temp_dir = value).empty()) {
        refuse(p, "invalid temporary directory", value);
        return false;
    }
    return true;
}

// The least budget that the default gives, where the memory this process
// may use is very short: a run within it spills at once, and one without
// the memory for that much runs out.
inline constexpr std::size_t least_default_memory = std::size_t{1} << 20;

// The defaults of what was not asked: half the memory this process may
// use (the records of the report may take as much again as the counts),
// past reserve bytes of address space that the run is yet to take beside
// its memory (its threads' stacks), and $TMPDIR or /tmp.
inline void settle(Budget_options& b, std::size_t reserve = 0)
{
    if (b.memory == 0)
        b.memory = std::max(usable_memory(reserve) / 2, least_default_memory);
    if (b.temp_dir.empty())
        b.temp_dir = default_temp_dir();
}

}  // namespace wordfreq
