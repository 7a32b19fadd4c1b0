// What a signal that ends the run does with its temporary folders
// (sys/temp.hpp): their files removed, the renames under way undone, and
// the process ended by the signal as it would have ended without a
// handler (the same status, the same core dump).
//
// The handler may only make async-signal-safe calls, so each folder's
// path is kept in a fixed buffer and its files are numbered 0, 1, 2 ...,
// and the names renamed to are a fixed prefix and a number: it rebuilds
// every name with no allocation.  A run has up to two folders at once.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

namespace temp_detail {

// The longest path of a folder, or prefix of the names renamed to.
constexpr std::size_t path_room = 4096;

// A folder: its path, and the number of files named in it so far; the
// path is set before any file is made.  taken: a Temp_folder holds it;
// made: it exists; gone_below: the files numbered below it are gone
// already (renamed out of it); kept_from: the files numbered from it on
// are kept, and the folder with them, when the rest are removed (the
// files that renames replaced and that could not be put back: see
// undo_renames()).
struct Folder {
    char path[path_room];
    std::atomic<std::size_t> files{0};
    std::atomic<bool> taken{false}, made{false};
    std::atomic<std::size_t> gone_below{0}, kept_from{SIZE_MAX};
};

// The folders a run may have at once: wordfreq-merge's spill's, and its
// split's, made beside the partitions' names.
inline Folder folders[2];

// making: a folder is being made, or a file renamed into place, with the
// signals held on that thread; dying: a signal is ending the run, and no
// thread may make a folder or a file, or rename one, any more.
inline std::atomic<bool> making{false}, dying{false};

// Writes n in decimal at out, and a NUL after it; returns the digits'
// end.
inline char* put_number(char* out, std::size_t n)
{
    char digits[24];
    std::size_t k = 0;
    do
        digits[k++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (k != 0)
        *out++ = digits[--k];
    *out = '\0';
    return out;
}

// The path of file n of folder f, written into out, which has room.
inline void file_path(const Folder& f, char* out, std::size_t n)
{
    const std::size_t at = std::strlen(f.path);
    std::memcpy(out, f.path, at);
    out[at] = '/';
    put_number(out + at + 1, n);
}

// Removes the files of f and f itself, but those it keeps; safe in a
// signal handler.  Another thread may name a file as it goes (and,
// seeing dying, remove it itself): it tries again until the folder is
// gone.
inline void remove_all(Folder& f)
{
    if (!f.made.exchange(false))
        return;
    char path[path_room + 32];
    for (int tries = 0; tries != 1000; ++tries) {
        const std::size_t n = std::min(f.files.load(), f.kept_from.load());
        for (std::size_t i = f.gone_below; i < n; ++i) {
            file_path(f, path, i);
            (void)unlink(path);
        }
        if (f.kept_from != SIZE_MAX)
            return;  // with what it keeps
        if (rmdir(f.path) == 0 || errno != ENOTEMPTY)
            return;
        sched_yield();
    }
}

// The renames under way (Temp_folder::install): file p of folder, for p
// below n, to the name prefix then p, each replacing the file of that
// name, which is first kept as file n + p of the folder (a hard link to
// it, or, where none can be made, the file itself moved there).  at: the
// name being replaced, those before it done; made: by name, the inode of
// its new file.  program: the name a failure to put them back is told
// under.
struct Renames {
    std::atomic<Folder*> folder{nullptr};  // while they are under way
    char prefix[path_room];
    std::size_t n = 0;
    std::atomic<std::size_t> at{0};
    const ino_t* made = nullptr;
    std::string_view program;
};
inline Renames renames;

// The name prefix then p, written into out, which has room.
inline void renamed_path(char* out, std::size_t p)
{
    const std::size_t at = std::strlen(renames.prefix);
    std::memcpy(out, renames.prefix, at);
    put_number(out + at, p);
}

// Undoes the renames under way, from the name being replaced back to the
// first: a file kept is renamed back to its name (over the new file, or,
// where it is still a link to the file there, to no effect), and a name
// that held no file, where the new file now lies (that very file, by its
// inode), is removed; no other file is touched.  What it does is told by
// the files alone, so it may follow itself, or a signal cut it short.
// A kept file that cannot be put back stays, with the folder, which is
// then kept, and told.  Safe in a signal handler.
inline void undo_renames()
{
    Folder* const f = renames.folder.exchange(nullptr);
    if (f == nullptr)
        return;
    char name[path_room + 32], kept[path_room + 32], made[path_room + 32];
    bool all = true;
    for (std::size_t p = std::min(renames.at.load(), renames.n - 1) + 1; p-- != 0;) {
        renamed_path(name, p);
        file_path(*f, kept, renames.n + p);
        file_path(*f, made, p);
        struct stat st { };
        if (lstat(kept, &st) == 0) {
            if (rename(kept, name) < 0)
                all = false;
        } else if (lstat(made, &st) < 0 && errno == ENOENT && lstat(name, &st) == 0 && st.st_ino == renames.made[p]) {
            (void)unlink(name);
        }
    }
    if (!all) {
        f->kept_from = renames.n;
        char n[24];
        const std::string_view parts[] = {renames.program, ": ", f->path,
            ": the files that the partitions replaced could not all be put back: each is kept here, the one that ", renames.prefix,
            "<k> held as file ", std::string_view(n, static_cast<std::size_t>(put_number(n, renames.n) - n)), "+<k>\n"};
        tell(parts);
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
    undo_renames();
    for (Folder& f : folders)
        remove_all(f);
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

// Marks what this thread does while it lives as what a signal's handler
// must not find half done, with the signals held on it: a handler on
// another thread waits for its end.  Where the run is already ending, the
// thread waits for that end instead.
class Busy {
public:
    Busy()
    {
        making = true;
        if (dying) {  // the handler, which may have seen making, waits for none
            making = false;
            wait_for_the_end();
        }
    }
    ~Busy() { making = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    Signals_held held_;  // made first, released last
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

}  // namespace wordfreq
