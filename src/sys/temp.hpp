// A run's temporary files: a folder of their own, made when the first
// file is asked for, and removed with its files however the run ends:
// when the Temp_folder is destroyed (the run done, or ended by a
// failure), or on any signal whose default action ends the process,
// whose handler removes them and then ends the process by the signal, as
// it would have ended without one (the same status, the same core dump).
// A signal ignored when the run began stays ignored.  SIGKILL cannot be
// caught: it leaves the folder behind.
//
// A folder's files may also be renamed into place, to names of the
// user's, all or nothing (Temp_folder::install): the files those names
// held are kept in the folder as each is replaced, and a failure or a
// signal puts them back before the folder is removed.
//
// The folders and the signal handler that removes them, however the run
// ends: sys/temp_signals.hpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sys/failure.hpp"
#include "sys/io.hpp"
#include "sys/temp_signals.hpp"

namespace wordfreq {

// The temporary folder of a run, to be made in dir.
class Temp_folder {
public:
    // dir: the directory asked for, named in messages.
    explicit Temp_folder(std::string_view dir) : dir_(dir), folder_(take()) { }
    Temp_folder(const Temp_folder&) = delete;
    Temp_folder& operator=(const Temp_folder&) = delete;
    ~Temp_folder()
    {
        temp_detail::remove_all(folder_);
        folder_.gone_below = 0;
        folder_.kept_from = SIZE_MAX;
        folder_.taken = false;
    }

    std::string_view dir() const { return dir_; }

    // A new file of the folder, open for reading and writing, and its
    // number, by which path() names it; of mode 0600 whatever the umask,
    // or of the mode that the umask leaves of mode (a file to be renamed
    // out of the folder, as any output is made).
    // A failure names the directory.
    int create(std::size_t& number, mode_t mode = 0)
    {
        {
            const std::lock_guard<std::mutex> hold(making_);
            if (!folder_.made)
                make();
        }
        number = folder_.files++;
        char path[temp_detail::path_room + 32];
        temp_detail::file_path(folder_, path, number);
        const int fd = open_descriptor(path, O_RDWR | O_CREAT | O_EXCL, mode == 0 ? 0600 : mode);
        if (temp_detail::dying) {  // the handler may have missed it
            (void)unlink(path);
            temp_detail::wait_for_the_end();
        }
        if (fd < 0)
            throw open_failure(dir_, errno);
        // 0600 exactly: open(2) takes the umask off it (0277 left 0400).
        if (mode == 0 && fchmod(fd, 0600) < 0) {
            const int error = errno;
            close(fd);
            throw Failure{dir_, error};
        }
        return fd;
    }

    // File number's path.
    std::string path(std::size_t number) const
    {
        char path[temp_detail::path_room + 32];
        temp_detail::file_path(folder_, path, number);
        return path;
    }

    // File number, opened again to be read.
    int open(std::size_t number) const
    {
        const int fd = open_descriptor(path(number).c_str(), O_RDONLY);
        if (fd < 0)
            throw open_failure(dir_, errno);
        return fd;
    }

    // Removes file number, once read: its space is given back early.
    void remove(std::size_t number) const
    {
        char path[temp_detail::path_room + 32];
        temp_detail::file_path(folder_, path, number);
        if (unlink(path) < 0 && errno != ENOENT)
            throw Failure{dir_, errno};
    }

    // Renames files 0 to n - 1 of the folder, made in this file system, to
    // prefix0 to prefix(n-1), each replacing the file of that name (a
    // symbolic link too, not what it points to), all or nothing: the file
    // a name held is kept in the folder as it is replaced, and a rename
    // that fails, or a signal that ends the run, puts every one back and
    // removes the new ones from the names that held none, before the
    // folder is removed (see temp_detail::undo_renames()).  A failure
    // names the name and tells why; program is the name that a file
    // that cannot be put back is told under.
    void install(std::string_view program, std::string_view prefix, std::size_t n)
    {
        using namespace temp_detail;
        if (n == 0)
            return;
        if (prefix.size() >= sizeof renames.prefix)
            throw Failure{prefix, ENAMETOOLONG};
        std::vector<ino_t> made(n);
        std::memcpy(renames.prefix, prefix.data(), prefix.size());
        renames.prefix[prefix.size()] = '\0';
        renames.n = n;
        renames.made = made.data();
        renames.program = program;
        renames.at = 0;
        if (folder_.files < 2 * n)
            folder_.files = 2 * n;  // the numbers of the kept files, which the folder's removal takes with it
        renames.folder = &folder_;  // from here on, a signal undoes them
        // A few hundred at a time with the signals held: a signal waits
        // for a few milliseconds at most, and the holding costs little.
        constexpr std::size_t held = 256;
        for (std::size_t p = 0; p != n;) {
            int error = 0;
            {
                const Busy busy;
                for (const std::size_t end = std::min(n, p + held); p != end && error == 0; ++p) {
                    renames.at = p;
                    error = replace(p, made[p]);
                }
                if (error != 0)
                    undo_renames();
            }
            if (error != 0)
                throw Failure{std::string(prefix) + std::to_string(p - 1), error};
        }
        const Busy busy;
        renames.folder = nullptr;  // done: the files kept go with the folder,
        folder_.gone_below = n;    // and the new ones are gone from it
    }

private:
    // Makes the folder, and catches the signals that would end the run
    // with it left behind.
    void make()
    {
        const std::string pattern = std::string(dir_) + "/wordfreq.XXXXXX";
        if (pattern.size() >= sizeof folder_.path)
            throw Failure{dir_, ENAMETOOLONG};
        temp_detail::catch_ending_signals();
        // A signal here waits for the folder to be made, or not: the
        // handler, on another thread, would wait for making forever.
        const temp_detail::Busy busy;
        std::memcpy(folder_.path, pattern.c_str(), pattern.size() + 1);
        const bool ok = mkdtemp(folder_.path) != nullptr;
        const int error = errno;
        folder_.files = 0;
        folder_.made = ok;
        if (!ok)
            throw Failure{dir_, error};
        // 0700 exactly, as the files are 0600: mkdtemp(3) takes the umask
        // off it, and under 0277 its owner could not make files in it.
        if (chmod(folder_.path, 0700) < 0)
            throw Failure{dir_, errno};
    }

    // Renames file p of the folder to its name, the file there kept first
    // as file n + p; made: the new file's inode.  0, or why it failed.
    int replace(std::size_t p, ino_t& made) const
    {
        using namespace temp_detail;
        char name[path_room + 32], file[path_room + 32], kept[path_room + 32];
        renamed_path(name, p);
        file_path(folder_, file, p);
        file_path(folder_, kept, renames.n + p);
        struct stat st { };
        // A file that cannot be linked to (another user's, under the
        // kernel's protected_hardlinks; on a file system without links) is
        // moved aside instead; a folder is neither.  Where the name holds
        // none, the new file's inode is what the undoing knows it by.
        if (link(name, kept) < 0) {
            bool held = errno != ENOENT;
            if (held && lstat(name, &st) == 0 && S_ISDIR(st.st_mode))
                return EISDIR;
            if (held && rename(name, kept) < 0) {
                if (errno != ENOENT)
                    return errno;
                held = false;  // gone meanwhile
            }
            if (!held) {
                if (lstat(file, &st) < 0)
                    return errno;
                made = st.st_ino;
            }
        }
        return rename(file, name) < 0 ? errno : 0;
    }

    // A folder that no other Temp_folder holds.
    static temp_detail::Folder& take()
    {
        for (temp_detail::Folder& f : temp_detail::folders)
            if (!f.taken.exchange(true))
                return f;
        throw Failure{"temporary folders", 0, "more at once than a run makes"};
    }

    std::string_view dir_;
    temp_detail::Folder& folder_;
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
