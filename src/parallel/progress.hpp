// --progress: a line on standard error, redrawn four times a second while
// the files are counted, by a thread of its own: the bytes read of the
// files, out of their total where it is known (every file a regular one),
// the rate, and the time left; cleared once the count is done.  The bytes
// of a compressed file are its compressed ones, as are its size's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/failure.hpp"

namespace wordfreq {

class Progress {
public:
    // Starts the thread that tells how the count of the files names goes.
    Progress(std::string_view program, const std::vector<std::string_view>& names) :
        program_(program), names_(names), thread_([this] { run(); })
    {
    }

    ~Progress() { stop(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Ends the thread, which clears its line.
    void stop()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopped_ = true;
        }
        woken_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<std::uint64_t> bytes_read{0};

private:
    using Clock = std::chrono::steady_clock;

    // The files' total size, or 0 if one of them is no regular file (or
    // none can be told before the thread is stopped).
    std::uint64_t total()
    {
        std::uint64_t sum = 0;
        for (const std::string_view name : names_) {
            struct stat st { };
            const int got = name == "-" ? fstat(STDIN_FILENO, &st) : stat(std::string(name).c_str(), &st);
            if (got < 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
                return 0;
            sum += static_cast<std::uint64_t>(st.st_size);
            if (stopping())
                return 0;
        }
        return sum;
    }

    bool stopping()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return stopped_;
    }

    void run()
    {
        const Clock::time_point start = Clock::now();
        const std::uint64_t all = total();
        std::unique_lock<std::mutex> hold(lock_);
        while (!woken_.wait_for(hold, std::chrono::milliseconds(250), [this] { return stopped_; }))
            show(bytes_read.load(std::memory_order_relaxed), all, std::chrono::duration<double>(Clock::now() - start).count());
        const std::string_view clear[] = {"\r\033[K"};
        tell(clear);
    }

    // Draws the line anew: "PROGRAM: 512.0 MB of 1.1 GB (45%), 830 MB/s,
    // 1 s left", or without the total, where it is not known.
    void show(std::uint64_t done, std::uint64_t all, double seconds) const
    {
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        int n = std::snprintf(
            line, sizeof line, "\r%.*s: %.1f MB", static_cast<int>(program_.size()), program_.data(), static_cast<double>(done) / 1e6);
        if (all != 0 && done <= all)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " of %.1f MB (%.0f%%)", static_cast<double>(all) / 1e6,
                100.0 * static_cast<double>(done) / static_cast<double>(all));
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f MB/s", rate / 1e6);
        if (all != 0 && done <= all && rate > 0)
            n += std::snprintf(
                line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f s left", static_cast<double>(all - done) / rate);
        const std::string_view parts[] = {std::string_view(line, static_cast<std::size_t>(n)), "\033[K"};
        tell(parts);
    }

    std::string_view program_;
    const std::vector<std::string_view>& names_;
    std::mutex lock_;
    std::condition_variable woken_;
    bool stopped_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace wordfreq
