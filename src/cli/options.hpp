// The command line conventions of wordfreq-merge and wordfreq-parallel:
// long options that may be shortened, as GNU tools allow, and the message
// for an option that is not known.
#pragma once

#include <string_view>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// Whether arg is option or a shortening of it.
inline bool names(std::string_view arg, std::string_view option) { return arg.size() > 2 && option.starts_with(arg); }

// Tells on standard error that arg is wrong (what is wrong with it), then
// the usage line and where to find help.
inline void refuse(std::string_view program, std::string_view usage, std::string_view what, std::string_view arg)
{
    complain(program, what, arg);
    const std::string_view lines[] = {usage, "Try '", program, " --help' for more information.\n"};
    tell(lines);
}

}  // namespace wordfreq
