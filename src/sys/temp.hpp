// A run's temporary files: a folder of its own in the temporary
// directory, made when the first file is asked for, and removed with its
// files however the run ends: when the Temp_folder is destroyed (the run
// done, or ended by a failure), or on SIGINT, SIGTERM, SIGHUP or SIGPIPE,
// whose handler removes them and then ends the process by the signal, as
// it would have ended without one.
//
// The handler may only make async-signal-safe calls, so the folder's path
// is kept in a fixed buffer and its files are numbered 0, 1, 2 ...: it
// rebuilds their names with no allocation.  One folder at a time.
#pragma once

#include <fcntl.h>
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

// On a signal: no folder or file is made from now on, one being made is
// waited for, all are removed, and the signal ends the process as it
// would have without this handler.
inline void on_signal(int sig)
{
    dying = true;
    while (making)
        sched_yield();
    remove_all();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace temp_detail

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
        struct sigaction action { };
        action.sa_handler = temp_detail::on_signal;
        sigemptyset(&action.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            struct sigaction old { };
            if (sigaction(sig, nullptr, &old) < 0)
                throw Failure{"sigaction", errno};
            // A signal ignored when the run began stays ignored.
            if (old.sa_handler != SIG_IGN && sigaction(sig, &action, nullptr) < 0)
                throw Failure{"sigaction", errno};
        }
        temp_detail::making = true;
        if (temp_detail::dying)
            temp_detail::wait_for_the_end();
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
