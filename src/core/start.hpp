// The start of the programs that count words into a report of their
// options, wordfreq-parallel and wordfreq-merge, written once: the
// standard descriptors held, the command line read, and what the report's
// words are made by, with the stop words, made before any input is read.
#pragma once

#include <cerrno>
#include <string_view>

#include "core/exclude.hpp"
#include "core/hash.hpp"
#include "core/transform.hpp"
#include "core/words.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

// Runs program (run_program()): its standard descriptors held first
// (hold_standard_descriptors()), then its command line read by
// parse(argc, argv), whose result holds in done the exit status of a run
// that the options settled (--help, an option refused) and in report the
// report's options (cli/report_options.hpp); then the run's hash key
// drawn, and the transform of the report's words made under it, the stop
// words read: nothing is read if they cannot be.  body(run, key,
// transform) is the rest of the run, and returns its exit status.
// Nothing is made before run_program: memory may run out at the first
// allocation, which is then told as any other.
template <typename Parse, typename Body>
int run_report_program(std::string_view program, int argc, char** argv, Parse parse, Body body)
{
    return run_program(program, [&] {
        if (hold_standard_descriptors() < 0)
            throw Failure{"/dev/null", errno};
        const auto run = parse(argc, argv);
        if (run.done >= 0)
            return run.done;
        const Hash_key key = draw_key();
        Word_set excluded(key.sip);
        const Transform transform = report_transform(run.report.words, run.report.fold, run.report.exclude, excluded);
        return body(run, key, transform);
    });
}

}  // namespace wordfreq
