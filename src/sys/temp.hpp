// A run's temporary files: a folder of its own in the temporary
// directory, made when the first file is asked for, and removed with its
// files however the run ends: when the Temp_folder is destroyed (the run
// done, or ended by a failure), or on any signal whose default action
// ends the process, whose handler removes them and then ends the process
// by the signal, as it would have ended without one (the same status, the
// same core dump).  A signal ignored when the run began stays ignored.
// SIGKILL cannot be caught: it leaves the folder behind.
//
// The handler may only make async-signal-safe calls, so the folder's path
// is kept in a fixed buffer and its files are numbered 0, 1, 2 ...: it
// rebuilds their names with no allocation.  One folder at a time.
//
// A program may have a signal told instead (tell_on_signal): the files
// are removed, the message written, and the run ends with status 1.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

namespace temp_detail {

// The folder's path, and the number of files named in it so far; the
// path is set before any file is made.  made: the folder exists; making:
// it is being made; dying: a signal is ending the run, and no thread may
// make the folder or a file any more.
inline char folder[4096];
inline std::atomic<std::size_t> files{0};
inline std::atomic<bool> made{false}, making{false}, dying{false};

// The path of file n of the folder, written into out, which has room.
inline void file_path(char* out, std::size_t n)
{
    std::size_t at = std::strlen(folder);
    std::memcpy(out, folder, at);
    out[at++] = '/';
    char digits[24];
    std::size_t k = 0;
    do
        digits[k++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (k != 0)
        out[at++] = digits[--k];
    out[at] = '\0';
}

// Removes the files and the folder; safe in a signal handler.  Another
// thread may name a file as it goes (and, seeing dying, remove it itself):
// it tries again until the folder is gone.
inline void remove_all()
{
    if (!made.exchange(false))
        return;
    char path[sizeof folder + 32];
    for (int tries = 0; tries != 1000; ++tries) {
        const std::size_t n = files;
        for (std::size_t i = 0; i != n; ++i) {
            file_path(path, i);
            (void)unlink(path);
        }
        if (rmdir(folder) == 0 || errno != ENOTEMPTY)
            return;
        sched_yield();
    }
}

// A thread that finds the run ending waits for the signal's end of it.
[[noreturn]] inline void wait_for_the_end()
{
    for (;;)
        pause();
}

// Whether the default action of sig ends the process: all but those that
// stop it, continue it or are ignored, and SIGKILL and SIGSTOP, which no
// handler can catch.
inline bool ends_the_process(int sig)
{
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

// The signals are numbered from 1 to below this, the real-time ones
// included.
constexpr int signal_count = NSIG;

// By signal: the function that tells why the run ends, for a signal that
// ends it with a message and status 1 rather than by itself.
inline void (*told[signal_count])() = {};

// Set by the first signal that ends the run: any other waits for its end.
inline std::atomic_flag ending;  // clear, as C++20 makes it

// On a signal: no folder or file is made from now on, one being made is
// waited for, all are removed, and the signal ends the process as it
// would have without this handler, or is told, with status 1.
inline void on_signal(int sig)
{
    if (ending.test_and_set())
        wait_for_the_end();
    dying = true;
    while (making)
        sched_yield();
    remove_all();
    if (sig > 0 && sig < signal_count && told[sig] != nullptr) {
        told[sig]();
        _exit(1);
    }
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns, the signal then unblocked
}

// The signals that the handler catches, all blocked while it runs, so that
// one of them cannot interrupt it on its own thread.
inline sigset_t caught;

// Has on_signal handle sig from now on.
inline void catch_signal(int sig)
{
    struct sigaction action { };
    action.sa_handler = on_signal;
    action.sa_mask = caught;
    if (sigaction(sig, &action, nullptr) < 0)
        throw Failure{"sigaction", errno};
}

// Has on_signal handle every signal that would end the run, but those
// ignored when it began (under nohup, or in the background of a script):
// they stay ignored.  Once: later calls do nothing.
inline void catch_ending_signals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int sigs[signal_count];
        int n = 0;
        for (int sig = 1; sig != signal_count; ++sig) {
            struct sigaction old { };
            if (!ends_the_process(sig) || sigaction(sig, nullptr, &old) < 0)
                continue;  // EINVAL: a signal that the C library keeps for itself
            if (old.sa_handler != SIG_IGN || told[sig] != nullptr)
                sigs[n++] = sig;
        }
        for (int i = 0; i != n; ++i)
            sigaddset(&caught, sigs[i]);
        for (int i = 0; i != n; ++i)
            catch_signal(sigs[i]);
    });
}

// Blocks the signals that on_signal handles, on this thread, while it
// lives: what is made under it is made whole or not at all before the
// handler runs here.
class Signals_held {
public:
    Signals_held() { pthread_sigmask(SIG_BLOCK, &caught, &old_); }
    ~Signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    Signals_held(const Signals_held&) = delete;
    Signals_held& operator=(const Signals_held&) = delete;

private:
    sigset_t old_{};
};

}  // namespace temp_detail

// Ends the run on sig, from now on, with what tell() writes (which must be
// async-signal-safe: complain() is) and exit status 1, once the temporary
// files are removed; whether sig was ignored or not.  Several threads may
// meet it at once: the first tells, the others wait for the end.
inline void tell_on_signal(int sig, void (*tell)())
{
    temp_detail::told[sig] = tell;
    sigaddset(&temp_detail::caught, sig);
    temp_detail::catch_signal(sig);
}

// The temporary folder of a run, to be made in dir.
class Temp_folder {
public:
    // dir: the directory asked for, named in messages.
    explicit Temp_folder(std::string_view dir) : dir_(dir) { }
    Temp_folder(const Temp_folder&) = delete;
    Temp_folder& operator=(const Temp_folder&) = delete;
    ~Temp_folder() { temp_detail::remove_all(); }

    std::string_view dir() const { return dir_; }

    // A new file of the folder, open for reading and writing, and its
    // number, by which path() names it.  A failure names the directory.
    int create(std::size_t& number)
    {
        {
            const std::lock_guard<std::mutex> hold(making_);
            if (!temp_detail::made)
                make();
        }
        number = temp_detail::files++;
        char path[sizeof temp_detail::folder + 32];
        temp_detail::file_path(path, number);
        const int fd = open_descriptor(path, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (temp_detail::dying) {  // the handler may have missed it
            (void)unlink(path);
            temp_detail::wait_for_the_end();
        }
        if (fd < 0)
            throw Failure{dir_, errno};
        return fd;
    }

    // File number's path.
    std::string path(std::size_t number) const
    {
        char path[sizeof temp_detail::folder + 32];
        temp_detail::file_path(path, number);
        return path;
    }

    // File number, opened again to be read.
    int open(std::size_t number) const
    {
        const int fd = open_descriptor(path(number).c_str(), O_RDONLY);
        if (fd < 0)
            throw Failure{dir_, errno};
        return fd;
    }

    // Removes file number, once read: its space is given back early.
    void remove(std::size_t number) const
    {
        char path[sizeof temp_detail::folder + 32];
        temp_detail::file_path(path, number);
        if (unlink(path) < 0 && errno != ENOENT)
            throw Failure{dir_, errno};
    }

private:
    // Makes the folder, and catches the signals that would end the run
    // with it left behind.
    void make()
    {
        const std::string pattern = std::string(dir_) + "/wordfreq.XXXXXX";
        if (pattern.size() >= sizeof temp_detail::folder)
            throw Failure{dir_, ENAMETOOLONG};
        temp_detail::catch_ending_signals();
        // A signal here waits for the folder to be made, or not: the
        // handler, on another thread, would wait for making forever.
        const temp_detail::Signals_held held;
        temp_detail::making = true;
        if (temp_detail::dying) {  // the handler, which may have seen making, waits for none
            temp_detail::making = false;
            temp_detail::wait_for_the_end();
        }
        std::memcpy(temp_detail::folder, pattern.c_str(), pattern.size() + 1);
        const bool ok = mkdtemp(temp_detail::folder) != nullptr;
        const int error = errno;
        temp_detail::files = 0;
        temp_detail::made = ok;
        temp_detail::making = false;
        if (!ok)
            throw Failure{dir_, error};
    }

    std::string_view dir_;
    std::mutex making_;
};

// The directory for temporary files when none is asked for: $TMPDIR if
// set and not empty, else /tmp.
inline std::string_view default_temp_dir()
{
    const char* const dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace wordfreq
