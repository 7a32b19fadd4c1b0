// The black-box harness: runs a built program with given arguments,
// environment, standard input and limits, and collects the bytes on its
// standard output and standard error and how it ended.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__  // defined by the headers above
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

constexpr bool sanitized = WORDFREQ_SANITIZED;

// How standard input and standard output are set up for the child.
enum class In { pipe, file, closed, directory, nonblocking_pipe };
enum class Out { pipe, file, closed, dev_full, nonblocking_pipe };

struct Child {
    std::string binary;        // the program to run; wordfreq if empty
    std::string input;         // fed on standard input
    std::uint64_t repeat = 1;  // times input is fed (pipe only)
    std::size_t piece = 0;     // if set, input trickles in pieces this size
    In in = In::pipe;
    Out out = Out::pipe;
    bool err_closed = false;              // standard error closed: nowhere to tell a failure
    std::optional<rlim_t> address_space;  // RLIMIT_AS
    std::optional<rlim_t> file_size;      // RLIMIT_FSIZE
    std::optional<rlim_t> open_files;     // RLIMIT_NOFILE's soft limit, the hard one kept
    bool ignore_sigpipe = false;
    bool ignore_sigxfsz = false;
    std::size_t leave_after = 0;  // the reader closes stdout after this many bytes
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string dir;          // the folder it runs in, if not this one
    unsigned hang_after = 0;  // if set, SIGALRM after so many seconds ends a run that hangs
};

struct Result {
    std::string out;  // standard output (the file's content for Out::file)
    std::string err;
    int status = -1;  // the exit status, or -1 if ended by a signal
    int signal = 0;
    int in_pipe_size = 0;  // the input pipe's size once the child is done (pipe only)
    long peak_kb = 0;      // the child's largest resident set, in KiB
};

#ifdef WORDFREQ_MERGE_BINARY
// The wordfreq-merge to test: WORDFREQ_TEST_MERGE_BINARY names another
// build, as WORDFREQ_TEST_BINARY does for wordfreq.
inline std::string merge_binary()
{
    const char* other = std::getenv("WORDFREQ_TEST_MERGE_BINARY");
    return other != nullptr ? other : WORDFREQ_MERGE_BINARY;
}
#endif

#ifdef WORDFREQ_PARALLEL_BINARY
// The wordfreq-parallel to test: WORDFREQ_TEST_PARALLEL_BINARY names
// another build.
inline std::string parallel_binary()
{
    const char* other = std::getenv("WORDFREQ_TEST_PARALLEL_BINARY");
    return other != nullptr ? other : WORDFREQ_PARALLEL_BINARY;
}
#endif

#ifdef WORDFREQ_PARALLEL_SMALL_BLOCKS_BINARY
// wordfreq-parallel as the tests build it (tests/CMakeLists.txt), taking
// ranges and blocks as small as one byte, where the program takes no
// less than 256K: for the tests that cut short inputs into ranges and
// blocks of a few bytes.  WORDFREQ_TEST_PARALLEL_SMALL_BLOCKS_BINARY
// names another build.
inline std::string small_blocks_binary()
{
    const char* other = std::getenv("WORDFREQ_TEST_PARALLEL_SMALL_BLOCKS_BINARY");
    return other != nullptr ? other : WORDFREQ_PARALLEL_SMALL_BLOCKS_BINARY;
}
#endif

inline std::string temp_path(const char* tag)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/wordfreq-test-" + tag + "-" + std::to_string(getpid());
}

inline std::string slurp(const std::string& path)
{
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0)
        close(fd);
    return s;
}

inline void spit(const std::string& path, const std::string& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

// The names in a folder, in the order readdir(3) gives them.
inline std::vector<std::string> entries_of(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A folder for the duration of one test, and removed with what it holds.
struct Temp_dir {
    std::string path;
    Temp_dir() : path(temp_path("dir") + "-XXXXXX") { EXPECT_NE(mkdtemp(path.data()), nullptr); }
    ~Temp_dir() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
    Temp_dir(const Temp_dir&) = delete;
    Temp_dir& operator=(const Temp_dir&) = delete;
};

// Runs wordfreq as described by r and collects what it does.
inline Result run(const Child& r)
{
    const std::string in_path = temp_path("in"), out_path = temp_path("out");
    if (r.in == In::file)
        spit(in_path, r.input);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    if (r.in == In::pipe || r.in == In::nonblocking_pipe) {
        EXPECT_EQ(pipe(in_pipe), 0);
    }
    if (r.out == Out::pipe || r.out == Out::nonblocking_pipe) {
        EXPECT_EQ(pipe(out_pipe), 0);
    }
    if (r.out == Out::nonblocking_pipe) {  // a small pipe that fills at once: writes come up short
        fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
        fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
    }
    EXPECT_EQ(pipe(err_pipe), 0);
    if (r.in == In::nonblocking_pipe)
        fcntl(in_pipe[0], F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);  // the child may leave before taking all its input

    // WORDFREQ_TEST_WRAPPER runs wordfreq under another program, such as
    // "valgrind -q --error-exitcode=99 --leak-check=full".
    std::vector<std::string> argv_s;
    if (const char* wrapper = std::getenv("WORDFREQ_TEST_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;)
            argv_s.push_back(w);
    }
    // WORDFREQ_TEST_BINARY tests another build of wordfreq, such as one
    // cross-compiled for a big-endian machine and run under an emulator.
    const char* other = std::getenv("WORDFREQ_TEST_BINARY");
    argv_s.emplace_back(!r.binary.empty() ? r.binary : other != nullptr ? other : WORDFREQ_BINARY);
    argv_s.insert(argv_s.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = r.env;
    for (char** e = environ; *e != nullptr; ++e)
        for (const char* keep : {"ASAN_", "UBSAN_", "PATH=", "QEMU_"})
            if (std::strncmp(*e, keep, std::strlen(keep)) == 0)
                env_s.emplace_back(*e);
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

#ifdef __GLIBC__
    // The child's peak resident set counts the pages it shares with this
    // process until it runs the program: the memory that earlier tests'
    // outputs took and freed, which glibc keeps for reuse, goes back first.
    malloc_trim(0);
#endif
    const pid_t pid = fork();
    if (pid == 0) {
        switch (r.in) {
        case In::pipe:
        case In::nonblocking_pipe:
            dup2(in_pipe[0], 0);
            break;
        case In::file:
            dup2(open(in_path.c_str(), O_RDONLY), 0);
            break;
        case In::closed:
            close(0);
            break;
        case In::directory:
            dup2(open("/", O_RDONLY | O_DIRECTORY), 0);
            break;
        }
        switch (r.out) {
        case Out::pipe:
        case Out::nonblocking_pipe:
            dup2(out_pipe[1], 1);
            break;
        case Out::file:
            dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            break;
        case Out::closed:
            close(1);
            break;
        case Out::dev_full:
            dup2(open("/dev/full", O_WRONLY), 1);
            break;
        }
        if (r.err_closed)
            close(2);
        else
            dup2(err_pipe[1], 2);
        if (!r.dir.empty() && chdir(r.dir.c_str()) != 0)
            _exit(126);
        for (int fd = 3; fd < 256; ++fd)
            close(fd);
        signal(SIGPIPE, r.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        signal(SIGXFSZ, r.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        if (r.address_space) {
            const rlimit l{*r.address_space, *r.address_space};
            setrlimit(RLIMIT_AS, &l);
        }
        if (r.file_size) {
            const rlimit l{*r.file_size, *r.file_size};
            setrlimit(RLIMIT_FSIZE, &l);
        }
        if (r.hang_after != 0)
            alarm(r.hang_after);
        if (r.open_files) {
            rlimit l{};
            getrlimit(RLIMIT_NOFILE, &l);
            l.rlim_cur = *r.open_files;
            setrlimit(RLIMIT_NOFILE, &l);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // Feed standard input and drain standard output and error together.
    Result res;
    int in_probe = -1;  // a read end kept to ask the pipe's size afterwards
    if (in_pipe[0] >= 0) {
        in_probe = dup(in_pipe[0]);
        close(in_pipe[0]);
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        if (r.repeat > 1 || r.input.size() > 65536)
            fcntl(in_pipe[1], F_SETPIPE_SZ, 1 << 20);  // fewer rounds for large inputs; may be refused
    }
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    close(err_pipe[1]);
    if (r.in == In::nonblocking_pipe)  // let the child find its input empty first
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int in_fd = in_pipe[1];
    std::uint64_t round = 0;
    std::size_t at = 0;
    if (in_fd >= 0 && (r.input.empty() || r.repeat == 0)) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    char buf[65536];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        if (in_fd >= 0 && out_fd < 0 && err_fd < 0) {  // the child is gone: in_probe would keep writes from failing
            close(in_fd);
            in_fd = -1;
            continue;
        }
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            const std::size_t want = r.piece != 0 ? std::min(r.piece, r.input.size() - at) : r.input.size() - at;
            const ssize_t n = write(in_fd, r.input.data() + at, want);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                if (at == r.input.size()) {
                    at = 0;
                    ++round;
                }
                if (r.piece != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if ((n < 0 && errno != EAGAIN) || round == r.repeat) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int k : {1, 2}) {
            if (fds[k].revents == 0)
                continue;
            int& fd = k == 1 ? out_fd : err_fd;
            std::string& into = k == 1 ? res.out : res.err;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                into.append(buf, static_cast<std::size_t>(n));
            if (n <= 0 || (k == 1 && r.leave_after != 0 && into.size() >= r.leave_after)) {
                close(fd);
                fd = -1;
            }
        }
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    res.peak_kb = usage.ru_maxrss;
    if (WIFEXITED(status))
        res.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.signal = WTERMSIG(status);
    if (in_probe >= 0) {
        res.in_pipe_size = fcntl(in_probe, F_GETPIPE_SZ);
        close(in_probe);
    }
    if (r.out == Out::file)
        res.out = slurp(out_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    return res;
}

// Whether an unprivileged process may set a pipe to 1 MiB here, the size
// that wordfreq and wordfreq-merge ask for their input.
inline bool wide_pipes_allowed() { return std::stoi(slurp("/proc/sys/fs/pipe-max-size")) >= 1 << 20; }

inline Result run(const std::string& input)
{
    Child r;
    r.input = input;
    return run(r);
}

// Where two reports first differ: their sizes and the first line that is
// not the same, quoted; "" when they are equal.  A line diff of two large
// reports would take memory that grows with the square of their lines.
inline std::string first_difference(const std::string& got, const std::string& want)
{
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end())
        return "";
    const std::size_t at = static_cast<std::size_t>(g - got.begin());
    const std::size_t line_start = got.rfind('\n', at == 0 ? std::string::npos : at - 1);
    const std::size_t from = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
    const auto line_of = [from](const std::string& s) {
        const std::string line = s.substr(from, std::min<std::size_t>(s.find('\n', from) - from, 200));
        std::ostringstream quoted;
        for (const char c : line) {
            if (c >= 0x20 && c < 0x7f && c != '\\')
                quoted << c;
            else
                quoted << "\\x"
                       << "0123456789abcdef"[(c >> 4) & 0xf] << "0123456789abcdef"[c & 0xf];
        }
        return quoted.str();
    };
    const std::size_t line = static_cast<std::size_t>(std::count(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(from), '\n')) + 1;
    std::ostringstream out;
    out << "got " << got.size() << " bytes, expected " << want.size() << "; they differ from byte " << at << ", in line " << line
        << ":\n  got:      \"" << (from < got.size() ? line_of(got) : "<end>") << "\""
        << "\n  expected: \"" << (from < want.size() ? line_of(want) : "<end>") << "\"";
    return out.str();
}

inline void expect_report(const Result& res, const std::string& report)
{
    EXPECT_EQ(first_difference(res.out, report), "");
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
}

#ifdef WORDFREQ_FAULTS
// Runs binary with args under the fault shim, each allocation of the run
// failed in turn (WORDFREQ_FAULT=new:N), from the first until a run makes
// them all: every one must end in "PROGRAM: out of memory", exit status 1
// and nothing on standard output, and the run that fails none in status.
inline void expect_out_of_memory_in_turn(
    const std::string& binary, const std::string& program, const std::vector<std::string>& args, int status)
{
    const std::string counts = temp_path("counts");
    Child r;
    r.binary = binary;
    r.args = args;
    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT=none", "WORDFREQ_FAULT_COUNTS=" + counts};
    ASSERT_EQ(run(r).status, status);
    unsigned long reads = 0, writes = 0, allocations = 0;
    std::istringstream(slurp(counts)) >> reads >> writes >> allocations;
    unlink(counts.c_str());
    ASSERT_GT(allocations, 0u);
    for (unsigned long nth = 1; nth <= allocations + 1; ++nth) {
        SCOPED_TRACE("new:" + std::to_string(nth));
        r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT=new:" + std::to_string(nth)};
        const Result res = run(r);
        if (nth > allocations) {
            EXPECT_EQ(res.status, status) << res.err;
            continue;
        }
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, program + ": out of memory\n");
        EXPECT_EQ(res.status, 1);
        if (res.status != 1)
            break;
    }
}
#endif

}  // namespace harness
