// Tasks run on several threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace wordfreq {

// Runs task(0) to task(tasks - 1) on up to threads threads, the calling
// one among them, each thread taking the next task not yet taken.  The
// first exception of any task is thrown once all threads are done; after
// it no task is begun.  A thread that cannot be started is such an
// exception too.
template <typename Task>
void in_parallel(std::size_t threads, std::size_t tasks, Task task)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_lock;
    const auto keep_first = [&] {
        const std::lock_guard<std::mutex> hold(first_lock);
        if (!failed.exchange(true))
            first = std::current_exception();
    };
    const auto work = [&] {
        try {
            // Each pass takes the next task not yet taken.
            while (!failed) {
                const std::size_t i = next++;
                if (i >= tasks)
                    break;
                task(i);
            }
        } catch (...) {
            keep_first();
        }
    };
    std::vector<std::thread> started;
    try {
        started.reserve(threads);
        for (std::size_t t = 1; t < std::min(threads, tasks); ++t)
            started.emplace_back(work);
    } catch (...) {
        keep_first();
    }
    work();
    for (std::thread& t : started)
        t.join();
    if (first)
        std::rethrow_exception(first);
}

}  // namespace wordfreq
