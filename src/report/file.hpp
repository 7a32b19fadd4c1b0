// Report lines written to a file of the run's own (a temporary file of
// partial counts), in large blocks, in wordfreq's line format, so that
// add_report() and merge_ranked() read them back as any report.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "report/writer.hpp"
#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

class Report_file {
public:
    // Lines to fd, which finish() closes; a failure to write them names
    // what.
    Report_file(int fd, std::string_view what) : fd_(fd), what_(what) { }

    // Where the next line goes in the file.
    std::uint64_t position() const { return flushed_ + used_; }

    void write(std::string_view word, std::int64_t count)
    {
        if (word.size() + line_tail > buf_.size() - used_)
            flush();
        if (word.size() + line_tail > buf_.size()) {  // a line longer than the buffer goes out at once
            put(word.data(), word.size());
            char tail[line_tail];
            put(tail, format_tail(tail, count));
            return;
        }
        std::memcpy(buf_.data() + used_, word.data(), word.size());
        used_ += word.size();
        used_ += format_tail(buf_.data() + used_, count);
    }

    // Writes what is buffered and closes the file, which the Report_file
    // was given to own; returns the bytes written.
    std::uint64_t finish()
    {
        flush();
        if (close(fd_) < 0)
            throw Failure{what_, errno};
        return flushed_;
    }

private:
    void flush()
    {
        put(buf_.data(), used_);
        used_ = 0;
    }

    void put(const char* data, std::size_t size)
    {
        wordfreq::write_all(data, size, fd_, what_);
        flushed_ += size;
    }

    int fd_;
    std::string_view what_;
    std::vector<char> buf_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t used_ = 0;
    std::uint64_t flushed_ = 0;  // the bytes written to the file
};

}  // namespace wordfreq
