// The names of the files to count: those of the command line, those of a
// list of names each ended by a NUL byte (--files0-from, as du and wc take
// it), and the regular files under directories (-r), all held here for
// the whole run; and for those a walk found, what it found there, which
// the count opens them as or fails (open_found()).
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

// The file that a walk found at a name: its device and inode, as lstat(2)
// told them in its directory.  A name that no walk found has none.
struct File_id {
    dev_t dev = 0;
    ino_t ino = 0;  // never 0 for a file found
    bool found() const { return ino != 0; }
};

// What a failure says of a name whose file is not the one that the walk
// found there: a tree that others may write to changed under the run (a
// file or a directory replaced by a symbolic link, a FIFO or another
// file), and what the name now leads to is not counted.
constexpr std::string_view replaced_message = "replaced since -r found it";

// Opens the directory or regular file name, found by a walk as id, to be
// read, as open_descriptor() does: never through a symbolic link in its
// last part, never waiting (as a FIFO put in its place would, for a
// writer), and only if it is the file found, st then telling it; else the
// run fails, naming it.  A symbolic link before its last part (a
// directory above it replaced by one) is followed, to a file that is
// then not the one found.
inline int open_found(std::string_view name, const File_id& id, bool directory, struct stat& st)
{
    const int fd = open_descriptor(std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))  // a symbolic link now, or a file where a directory was
        throw Failure{name, 0, replaced_message};
    if (fd < 0)
        throw Failure{name, errno};
    const auto fail = [&](int error, std::string_view message) {
        close(fd);
        return Failure{name, error, message};
    };
    if (fstat(fd, &st) < 0)
        throw fail(errno, "");
    if (st.st_dev != id.dev || st.st_ino != id.ino || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        throw fail(0, replaced_message);
    if (!directory && fcntl(fd, F_SETFL, 0) < 0)  // O_NONBLOCK cleared, for the reads
        throw fail(errno, "");
    return fd;
}

class Names {
public:
    // The names, in the order found.  Each lies in this object, or in the
    // command line.
    const std::vector<std::string_view>& list() const { return list_; }

    // By the index of its name, the file that a walk found there: none for
    // a name of the command line or of a list.
    const std::vector<File_id>& found() const { return found_; }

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
        if (recursive && name != "-" && stat(std::string(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walk(name);
        } else {
            list_.push_back(name);
            found_.emplace_back();
        }
    }

    // Takes the regular files under the directory top, and under its
    // directories, never following a symbolic link, in the order that a
    // depth-first walk meets them, each with the file found there.  Each
    // directory is read whole and closed before the walk goes down into its
    // directories, and the walk's place in each is kept on the heap: one
    // directory is open at a time, and neither the limit of open files nor
    // the stack's size bounds the depth of a tree.  Each directory below
    // top is opened as the one that its directory's entry was found to be
    // (open_found()), so that the walk never leaves the tree, whatever is
    // renamed in it as it goes.
    //
    // Each name is a path from top, which the count opens: a directory or
    // file whose path passes PATH_MAX (4096 bytes) cannot be opened by it,
    // and its name and "File name too long" end the run.  Opened from its
    // directory's descriptor instead, a tree would have no bound of depth,
    // but either every file would be opened as it is found, or each
    // directory kept open until its files are counted, or a file deep down
    // opened by each directory of its path in turn; paths cost one open a
    // name, and their bound keeps a name's memory and its open's work
    // within PATH_MAX.
    void walk(std::string_view top)
    {
        struct Level {
            std::vector<Entry> entries;  // the directory's, in the order read
            std::size_t next = 0;
        };
        std::vector<Level> levels;
        levels.push_back({read_directory(top, nullptr)});
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                levels.pop_back();
                continue;
            }
            const Entry e = level.entries[level.next++];
            if (e.directory) {
                levels.push_back({read_directory(e.path, &e.id)});  // level is void from here
            } else {
                list_.push_back(e.path);
                found_.push_back(e.id);
            }
        }
    }

    // A regular file or directory of a walk: its path, held in owned_, and
    // the file found there.
    struct Entry {
        std::string_view path;
        File_id id;
        bool directory;
    };

    // The regular files and directories in the directory dir: the walk's
    // top one, as named, or one below it, which must be the directory
    // found as id.
    std::vector<Entry> read_directory(std::string_view dir, const File_id* id)
    {
        struct stat top { };
        const int fd = id != nullptr ? open_found(dir, *id, true, top) : open_descriptor(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY);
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
                entries.push_back({owned_.emplace_back(prefix + e->d_name), {st.st_dev, st.st_ino}, S_ISDIR(st.st_mode)});
        }
    }

    std::vector<std::string_view> list_;
    std::vector<File_id> found_;     // by the index of its name
    std::deque<std::string> owned_;  // a deque's elements never move
};

}  // namespace wordfreq
