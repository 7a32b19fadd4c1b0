// Report lines written to a file of the run's own (a temporary file of
// partial counts), in large blocks, in wordfreq's line format, so that
// add_report() and merge_ranked() read them back as any report.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "report/writer.hpp"
#include "sys/failure.hpp"

namespace wordfreq {

class Report_file : public Line_writer {
public:
    // Lines to fd, which finish() closes; a failure to write them names
    // what.
    Report_file(int fd, std::string_view what) : Line_writer(fd, what) { }

    // Writes what is buffered and closes the file, which the Report_file
    // was given to own; returns the bytes written.
    std::uint64_t finish()
    {
        flush();
        if (close(fd()) < 0)
            throw Failure{what(), errno};
        return position();
    }
};

}  // namespace wordfreq
