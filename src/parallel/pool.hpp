// Tasks run on several threads at once, by threads started once for the
// whole run: starting and ending threads for each phase took more time
// than the phases of a small input.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wordfreq {

// A pool of threads, the calling one among them: run() hands each of
// them the next task not yet taken, until none is left.
class Pool {
public:
    // Starts threads - 1 threads to work beside the caller.  A thread
    // that cannot be started is thrown, once those started are stopped.
    explicit Pool(std::size_t threads)
    {
        try {
            started_.reserve(threads);
            for (std::size_t t = 1; t < threads; ++t)
                started_.emplace_back([this] { serve(); });
        } catch (...) {
            stop();
            throw;
        }
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { stop(); }

    std::size_t threads() const { return started_.size() + 1; }

    // Runs task(0) to task(tasks - 1), each on whichever thread takes it
    // first.  The first exception of any task is thrown once all threads
    // are done with them; after it no task is begun.
    void run(std::size_t tasks, const std::function<void(std::size_t)>& task)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            task_ = &task;
            tasks_ = tasks;
            next_ = 0;
            failed_ = false;
            first_ = nullptr;
            busy_ = started_.size();
            ++round_;
        }
        wake_.notify_all();
        work();
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [this] { return busy_ == 0; });
        task_ = nullptr;
        if (first_)
            std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    // A started thread's life: a round of work each time run() begins one.
    void serve()
    {
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || round_ != seen; });
                if (stopping_)
                    return;
                seen = round_;
            }
            work();
            const std::lock_guard<std::mutex> hold(lock_);
            if (--busy_ == 0)
                done_.notify_one();
        }
    }

    // Takes tasks until none is left or one has failed.
    void work()
    {
        try {
            while (!failed_) {
                const std::size_t i = next_++;
                if (i >= tasks_)
                    break;
                (*task_)(i);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!failed_.exchange(true))
                first_ = std::current_exception();
        }
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : started_)
            t.join();
        started_.clear();
    }

    std::vector<std::thread> started_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t tasks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr first_;
    std::size_t busy_ = 0;   // started threads still in this round
    std::size_t round_ = 0;  // run()s begun
    bool stopping_ = false;
};

}  // namespace wordfreq
