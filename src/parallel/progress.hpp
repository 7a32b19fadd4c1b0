// --progress: a line on standard error, redrawn four times a second while
// the files are counted, by a thread of its own: the bytes read of the
// files, out of their total where it is known (every file a regular one),
// the words counted, at least how many of them are distinct, the rate,
// and the time left to count; drawn once more when the count is done.
// Then, in its place, each phase of what follows (the sums, the ranking,
// the end of a count that spilled, the report written), with its steps
// done where it has steps; and the line cleared at the end, or before the
// report is written where standard output is a terminal.  The bytes of a
// compressed file are its compressed ones, as are its size's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sys/failure.hpp"

namespace wordfreq {

// What the count has come to: the words counted, and a number that its
// distinct words are at least (only the sum of the threads' tables at
// the end tells how many they are).
struct Progress_figures {
    std::uint64_t words = 0;
    std::uint64_t distinct = 0;
};

class Progress {
public:
    // Starts the thread that tells how the count of the files names goes,
    // its figures from figures().
    Progress(std::string_view program, const std::vector<std::string_view>& names, std::function<Progress_figures()> figures) :
        program_(program), names_(names), figures_(std::move(figures)), thread_([this] { run(); })
    {
    }

    ~Progress() { stop(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Ends the thread, which draws its line once more and clears it.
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

    // Tells from now on, in place of the count's line (drawn once more
    // as the first phase begins, the count being done), the phase that
    // the run is in: "PROGRAM: WHAT", or with steps "PROGRAM: WHAT K of
    // STEPS", K the steps done (see step()).  Returns once the line is
    // drawn, so that each phase is told, however soon it ends.
    void phase(std::string_view what, std::size_t steps = 0)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (stopped_)
            return;
        what_ = what;
        steps_ = steps;
        steps_done_.store(0, std::memory_order_relaxed);
        ++phases_;
        woken_.notify_all();
        drawn_.wait(hold, [this] { return drawn_phases_ == phases_; });
    }

    // One more step of the phase done, on any thread.
    void step() { steps_done_.fetch_add(1, std::memory_order_relaxed); }

    // The phase that writes the report: told as the others where standard
    // output is not a terminal; where it is, the line is cleared now, as
    // the report's lines would cross it.
    void writing(std::string_view what, std::size_t steps = 0)
    {
        if (isatty(STDOUT_FILENO) != 0)
            stop();
        else
            phase(what, steps);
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
        const auto draw_count
            = [&] { show(bytes_read.load(std::memory_order_relaxed), all, std::chrono::duration<double>(Clock::now() - start).count()); };
        const auto draw = [&] { drawn_phases_ == 0 ? draw_count() : show_phase(); };
        for (;;) {
            const bool woken
                = woken_.wait_for(hold, std::chrono::milliseconds(250), [this] { return stopped_ || drawn_phases_ != phases_; });
            if (drawn_phases_ != phases_) {
                if (drawn_phases_ == 0)
                    draw_count();  // the count's last line
                drawn_phases_ = phases_;
                show_phase();
                drawn_.notify_all();
                continue;
            }
            draw();
            if (woken)
                break;
        }
        const std::string_view clear[] = {"\r\033[K"};
        tell(clear);
    }

    // A number of words as it is up to 999999, else in millions or
    // thousands of millions: "4000", "12.3 M", "1.5 G".
    static std::string amount(std::uint64_t n)
    {
        char text[32];
        if (n < 1000000)
            std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
        else
            std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(n) / (n < 1000000000 ? 1e6 : 1e9), n < 1000000000 ? "M" : "G");
        return text;
    }

    // Draws the line anew: "PROGRAM: 512.0 MB of 1100.0 MB (45%), 12.3 M
    // words, at least 1.2 M distinct, 830 MB/s, 1 s left", or without the
    // total, where it is not known.  The distinct words never go down: the
    // count held at least as many as it showed before.
    void show(std::uint64_t done, std::uint64_t all, double seconds)
    {
        const Progress_figures now = figures_();
        distinct_ = std::max(distinct_, now.distinct);
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        char line[160];
        int n = std::snprintf(
            line, sizeof line, "\r%.*s: %.1f MB", static_cast<int>(program_.size()), program_.data(), static_cast<double>(done) / 1e6);
        if (all != 0 && done <= all)
            n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " of %.1f MB (%.0f%%)", static_cast<double>(all) / 1e6,
                100.0 * static_cast<double>(done) / static_cast<double>(all));
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %s words, at least %s distinct, %.0f MB/s",
            amount(now.words).c_str(), amount(distinct_).c_str(), rate / 1e6);
        if (all != 0 && done < all && rate > 0)  // rounded up: bytes are left
            n += std::snprintf(
                line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f s left", std::ceil(static_cast<double>(all - done) / rate));
        const std::string_view parts[] = {std::string_view(line, static_cast<std::size_t>(n)), "\033[K"};
        tell(parts);
    }

    // Draws the phase's line: "PROGRAM: summing the spilled counts: part
    // 12 of 512".
    void show_phase()
    {
        char steps[64] = "";
        if (steps_ != 0)
            std::snprintf(steps, sizeof steps, " %zu of %zu", std::min(steps_done_.load(std::memory_order_relaxed), steps_), steps_);
        const std::string_view parts[] = {"\r", program_, ": ", what_, steps, "\033[K"};
        tell(parts);
    }

    std::string_view program_;
    const std::vector<std::string_view>& names_;
    std::function<Progress_figures()> figures_;
    std::uint64_t distinct_ = 0;  // the most shown
    std::mutex lock_;
    std::condition_variable woken_, drawn_;
    bool stopped_ = false;
    std::size_t phases_ = 0, drawn_phases_ = 0;  // begun by phase(), and drawn
    std::string_view what_;                      // the phase's, as phase() was told
    std::size_t steps_ = 0;
    std::atomic<std::size_t> steps_done_{0};
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace wordfreq
