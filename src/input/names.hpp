// The names of the files to count: those of the command line, those of a
// list of names each ended by a NUL byte (--files0-from, as du and wc take
// it), and the regular files under directories (-r), all held here for
// the whole run.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sys/failure.hpp"
#include "sys/io.hpp"

namespace wordfreq {

class Names {
public:
    // The names, in the order found.  Each lies in this object, or in the
    // command line.
    const std::vector<std::string_view>& list() const { return list_; }

    // Takes each name of the command line, or of the list in the file
    // from if there is one ("-": standard input), walking each directory
    // with recursive.
    void gather(const std::vector<std::string_view>& operands, std::string_view from, bool recursive)
    {
        if (from.empty()) {
            for (const std::string_view name : operands)
                take(name, recursive);
            return;
        }
        const std::string& text = owned_.emplace_back(read_whole(from));
        std::uint64_t line = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\0', at), text.size());
            const std::string_view name(text.data() + at, end - at);
            ++line;
            if (name.empty())
                throw Failure{from, 0, "invalid zero-length file name", line};
            if (from == "-" && name == "-")
                throw Failure{from, 0, "when reading file names from standard input, no file name of '-' allowed", line};
            take(name, recursive);
            at = end + 1;
        }
    }

private:
    // Takes name, or with recursive, if it names a directory (a symbolic
    // link to one included), the regular files under it.
    void take(std::string_view name, bool recursive)
    {
        struct stat st { };
        if (recursive && name != "-" && stat(std::string(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(name);
        else
            list_.push_back(name);
    }

    // Takes the regular files under the directory top, and under its
    // directories, never following a symbolic link, in the order that a
    // depth-first walk meets them.  Each directory is read whole and closed
    // before the walk goes down into its directories, and the walk's place
    // in each is kept on the heap: one directory is open at a time, and
    // neither the limit of open files nor the stack's size bounds the depth
    // of a tree.  A directory whose path passes PATH_MAX cannot be opened
    // by it: its name and "File name too long" end the run.
    void walk(std::string_view top)
    {
        struct Level {
            std::vector<Entry> entries;  // the directory's, in the order read
            std::size_t next = 0;
        };
        std::vector<Level> levels;
        levels.push_back({read_directory(top, false)});
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                levels.pop_back();
                continue;
            }
            const Entry e = level.entries[level.next++];
            if (e.directory)
                levels.push_back({read_directory(e.path, true)});  // level is void from here
            else
                list_.push_back(e.path);
        }
    }

    // A regular file or directory of a walk: its path, held in owned_.
    struct Entry {
        std::string_view path;
        bool directory;
    };

    // The regular files and directories in the directory dir (below the
    // walk's top one, with below: it must be a directory, not a link).
    std::vector<Entry> read_directory(std::string_view dir, bool below)
    {
        const int fd = open_descriptor(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | (below ? O_NOFOLLOW : 0));
        if (fd < 0)
            throw Failure{dir, errno};
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            const int error = errno;
            close(fd);
            throw Failure{dir, error};
        }
        const struct Close {
            DIR* d;
            ~Close() { closedir(d); }
        } close_it{d};
        const std::string prefix = std::string(dir) + (dir.ends_with('/') ? "" : "/");
        std::vector<Entry> entries;
        for (;;) {
            errno = 0;
            const dirent* e = readdir(d);
            if (e == nullptr && errno != 0)
                throw Failure{dir, errno};
            if (e == nullptr)
                return entries;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // lstat(2)'s type, where some file systems give none in d_type.
            struct stat st { };
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
                throw Failure{prefix + e->d_name, errno};
            if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
                entries.push_back({owned_.emplace_back(prefix + e->d_name), S_ISDIR(st.st_mode)});
        }
    }

    std::vector<std::string_view> list_;
    std::deque<std::string> owned_;  // a deque's elements never move
};

}  // namespace wordfreq
