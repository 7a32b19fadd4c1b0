// Black-box tests: run the built wordfreq with given standard input and
// check the bytes on standard output, standard error and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "reference.h"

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

using namespace std::string_literals;

namespace {

constexpr bool sanitized = WORDFREQ_SANITIZED;

// How standard input and standard output are set up for the child.
enum class In { pipe, file, closed, directory, nonblocking_pipe };
enum class Out { pipe, file, closed, dev_full, nonblocking_pipe };

struct Child {
    std::string input;         // fed on standard input
    std::uint64_t repeat = 1;  // times input is fed (pipe only)
    std::size_t piece = 0;     // if set, input trickles in pieces this size
    In in = In::pipe;
    Out out = Out::pipe;
    std::optional<rlim_t> address_space;  // RLIMIT_AS
    std::optional<rlim_t> file_size;      // RLIMIT_FSIZE
    bool ignore_sigpipe = false;
    bool ignore_sigxfsz = false;
    std::size_t leave_after = 0;  // the reader closes stdout after this many bytes
    std::vector<std::string> args;
    std::vector<std::string> env;
};

struct Result {
    std::string out;  // standard output (the file's content for Out::file)
    std::string err;
    int status = -1;  // the exit status, or -1 if ended by a signal
    int signal = 0;
};

std::string temp_path(const char* tag)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/wordfreq-test-" + tag + "-" + std::to_string(getpid());
}

std::string slurp(const std::string& path)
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

void spit(const std::string& path, const std::string& data)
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

// Runs wordfreq as described by r and collects what it does.
Result run(const Child& r)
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
    const char* binary = std::getenv("WORDFREQ_TEST_BINARY");
    argv_s.emplace_back(binary != nullptr ? binary : WORDFREQ_BINARY);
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
        dup2(err_pipe[1], 2);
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
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // Feed standard input and drain standard output and error together.
    Result res;
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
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
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        res.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.signal = WTERMSIG(status);
    if (r.out == Out::file)
        res.out = slurp(out_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    return res;
}

Result run(const std::string& input)
{
    Child r;
    r.input = input;
    return run(r);
}

// Where two reports first differ: their sizes and the first line that is
// not the same, quoted; "" when they are equal.  A line diff of two large
// reports would take memory that grows with the square of their lines.
std::string first_difference(const std::string& got, const std::string& want)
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

void expect_report(const Result& res, const std::string& report)
{
    EXPECT_EQ(first_difference(res.out, report), "");
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
}

// ------------------------------------------------------------ the report

struct Case {
    const char* name;
    std::string input;
    std::string report;
};

TEST(Report, Table)
{
    const Case cases[] = {
        {"empty input", "", ""},
        {"separators only", " \t\n\v\f\r\r\n  ", ""},
        {"one word", "a", "a\t1\n"},
        {"ranked by count", "b a b\n", "b\t2\na\t1\n"},
        {"mixed separator runs", "a  \tb\r\n\f\va", "a\t2\nb\t1\n"},
        {"CRLF lines", "one\r\none\r\n", "one\t2\n"},
        {"last word without line feed", "a b", "a\t1\nb\t1\n"},
        {"NUL is a word byte", "a\0b ab \0 "s, "\0\t1\na\0b\t1\nab\t1\n"s},
        {"high bytes never split", "x\xA0y z\xC2\xA0z \xFF", "x\xA0y\t1\nz\xC2\xA0z\t1\n\xFF\t1\n"},
        {"other control bytes are word bytes",
            "\x1b"
            "a a \x7f \x01",
            "\x01\t1\n\x1b"
            "a\t1\na\t1\n\x7f\t1\n"},
        {"case matters", "the The Zebra apple", "The\t1\nZebra\t1\napple\t1\nthe\t1\n"},
        {"punctuation belongs to the word", "end end. end, don't - end", "end\t2\n-\t1\ndon't\t1\nend,\t1\nend.\t1\n"},
        {"digits compare as bytes", "9 10 007 7", "007\t1\n10\t1\n7\t1\n9\t1\n"},
        {"prefixes first", "abc ab a a\0 "s, "a\t1\na\0\t1\nab\t1\nabc\t1\n"s},
        {"high bytes after ASCII", "\xE9t\xE9 zebra", "zebra\t1\n\xE9t\xE9\t1\n"},
        {"ties in byte order", "x y y z", "y\t2\nx\t1\nz\t1\n"},
        {"count 10 before 9", "a a a a a a a a a b b b b b b b b b b", "b\t10\na\t9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(run(c.input), c.report);
    }
}

// Equal counts stay in byte order however many distinct words there are.
TEST(Report, TiesInByteOrderAtAnySize)
{
    for (const int distinct : {16, 17, 1000, 100000}) {
        SCOPED_TRACE(distinct);
        std::vector<std::string> words;
        for (int i = 0; i < distinct; ++i)
            words.push_back("w" + std::to_string(i * 7919 % distinct));
        std::string input, report = "common\t2\n";
        for (const auto& w : words)
            input += w + " ";
        input += "common common";
        std::sort(words.begin(), words.end());
        for (const auto& w : words)
            report += w + "\t1\n";
        expect_report(run(input), report);
    }
}

// Lengths on either side of the places where the table changes how it
// keeps a word (8 bytes in one load, 12 inside an entry, 64 KiB in a
// chunk of its own, 256 KiB in one read) and others.  Each word comes
// twice, beside two near misses: the same bytes but the last, and the
// same bytes but the first.
TEST(Report, WordLengths)
{
    const std::size_t lengths[] = {
        2, 7, 8, 9, 11, 12, 13, 16, 17, 63, 64, 65, 128, 129, 1000, 4095, 4096, 4097, 65535, 65536, 65537, 100000, 262143, 262144, 262145};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string w;
        for (std::size_t i = 0; i != length; ++i)
            w += static_cast<char>('a' + i % 26);
        std::string last = w, first = w;
        last.back() = '!';
        first.front() = '!';
        expect_report(run(w + "\n" + last + " " + first + "\t" + w), w + "\t2\n" + first + "\t1\n" + last + "\t1\n");
    }
}

// Every byte value beside word bytes, alone, and between two of them: only
// the six separators split a word.
TEST(Report, EveryByteValue)
{
    std::string input;
    for (int b = 0; b != 256; ++b) {
        const char c = static_cast<char>(b);
        input += "x"s + c + "y " + c + " x" + c + " " + c + "y\n";
    }
    expect_report(run(input), reference(input));
}

// Many distinct words, short and long: enough long ones to fill several of
// the table's storage chunks, and enough of each kind that some pairs of
// them share the 31 bits of hash that a slot keeps, so that only comparing
// their bytes tells them apart.
TEST(Report, ManyDistinctWords)
{
    std::string input;
    std::mt19937_64 gen(7);
    for (int i = 0; i != 400000; ++i) {
        const std::string n = std::to_string(gen());
        const std::string short_word = n.substr(0, 12), long_word = "long-" + n + n.substr(0, i % 20);
        input += short_word + " " + long_word + (i % 3 == 0 ? " " + short_word + " " + long_word + "\n" : "\n");
    }
    expect_report(run(input), reference(input));
}

TEST(Report, HundredMegabyteWord)
{
    Child r;
    r.input = std::string(100'000'000, '\xAB');  // NOLINT(bugprone-string-constructor): a 100 MB word on purpose
    r.input[50'000'000] = '\0';
    const std::string expected = r.input + "\t1\n";
    r.input = "\n" + r.input;
    expect_report(run(r), expected);
}

TEST(Report, Counts)
{
    for (const int count : {9, 10, 1000, 1000000}) {
        SCOPED_TRACE(count);
        std::string input;
        for (int i = 0; i < count; ++i)
            input += "w\n";
        expect_report(run(input + "z"), "w\t" + std::to_string(count) + "\nz\t1\n");
    }
}

// A count past 2^31 is counted and printed exactly.
TEST(Report, CountBeyond32Bits)
{
    if (sanitized)
        GTEST_SKIP() << "4 GB of input is too slow under the sanitizers";
    Child r;
    for (int i = 0; i < (1 << 19); ++i)
        r.input += "x ";
    r.repeat = 4097;  // 4097 * 2^19 = 2^31 + 2^19 words
    expect_report(run(r), "x\t2148007936\n");
}

// ---------------------------------------------------------------- reading

// Words that straddle the boundary of a read, at offsets around it.  From
// a regular file each read(2) fills the whole buffer.
TEST(Reading, WordsAcrossReadBoundaries)
{
    for (const std::size_t boundary : {std::size_t{65536}, std::size_t{262144}}) {
        for (std::size_t at = boundary - 20; at <= boundary + 20; ++at) {
            SCOPED_TRACE(at);
            std::string input(at - 3, ' ');
            input += "abcdef ghijkl abcdef";  // the first word straddles near at
            Child r;
            r.in = In::file;
            r.input = input + " " + std::string(boundary, 'z') + " z" + " ghijkl";
            expect_report(run(r), "abcdef\t2\nghijkl\t2\nz\t1\n" + std::string(boundary, 'z') + "\t1\n");
        }
    }
}

// A last read shorter than the one before leaves that read's bytes in the
// buffer past its end; they must count for nothing.  From a regular file
// the first read takes 256 KiB and the second the 60 bytes left, whose
// last word ends the input without a separator, next to old bytes that
// look like words.
TEST(Reading, OldBytesPastAShortRead)
{
    constexpr std::size_t first_read = 262144;
    std::string input;
    while (input.size() < first_read)
        input += "w ";
    input.replace(60, 4, " q r");
    input += std::string(57, 'x') + " ab";
    Child r;
    r.in = In::file;
    r.input = input;
    expect_report(run(r), reference(input));
}

TEST(Reading, TrickledThroughAPipe)
{
    Child r;
    r.input = "alpha beta\ngamma\talpha  beta alpha\r\n";
    r.piece = 3;
    expect_report(run(r), "alpha\t3\nbeta\t2\ngamma\t1\n");
}

TEST(Reading, NonBlockingInputIsWaitedFor)
{
    Child r;
    r.in = In::nonblocking_pipe;
    r.input = "later later words";
    r.piece = 5;
    expect_report(run(r), "later\t2\nwords\t1\n");
}

TEST(Reading, ArgumentsAndEnvironmentIgnored)
{
    const std::string input = "b \xC3\xA9 a\xA0"
                              "a B b\n";
    const Result plain = run(input);
    expect_report(plain,
        "b\t2\nB\t1\na\xA0"
        "a\t1\n\xC3\xA9\t1\n");
    Child r;
    r.input = input;
    r.args = {"--help", "-n", "/etc/passwd"};
    r.env = {"LC_ALL=en_US.UTF-8", "LANG=de_DE.UTF-8", "LC_CTYPE=C.UTF-8", "POSIXLY_CORRECT=1"};
    expect_report(run(r), plain.out);
}

// A non-blocking output pipe of one page, read as it fills: most writes
// of the long report lines come up short or find the pipe full, and each
// must go on from where the last one stopped.
TEST(Writing, ShortWritesToANonBlockingPipe)
{
    std::string input;
    for (int i = 0; i != 600; ++i) {
        const std::size_t length = static_cast<std::size_t>(i * 7919 % 12000 + 1);
        for (std::size_t k = 0; k != length; ++k)  // no byte repeats the one before it
            input += static_cast<char>('a' + (i + k) % 26);
        input += i % 5 == 0 ? "\n" : " ";
    }
    Child r;
    r.input = input;
    r.out = Out::nonblocking_pipe;
    expect_report(run(r), reference(input));
}

// ---------------------------------------------------------- hostile input

// The inverse of an odd number modulo 2^64, by Newton's iteration.
std::uint64_t inverse(std::uint64_t odd)
{
    std::uint64_t x = odd;  // right in the low 3 bits; each step doubles that
    for (int i = 0; i != 5; ++i)
        x *= 2 - odd * x;
    return x;
}

bool has_separator(std::uint64_t bytes)
{
    for (int i = 0; i != 8; ++i) {
        const auto c = static_cast<unsigned char>(bytes >> (8 * i));
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return true;
    }
    return false;
}

std::string little_endian_bytes(std::uint64_t v)
{
    std::string s;
    for (int i = 0; i != 8; ++i)
        s += static_cast<char>(v >> (8 * i));
    return s;
}

// Words that collide in hash functions with fixed constants, such as
// wordfreq once had: 8-byte words whose hashes share their top 33 bits
// under (head * C1) ^ (tail * C2), and 16-byte words with one and the same
// 64-bit hash under a multiply-xorshift chain.  Against those functions
// each new word probed past all the earlier ones.
std::vector<std::string> words_crafted_against_fixed_hashes(int n)
{
    constexpr std::uint64_t c1 = 0x9e3779b97f4a7c15, c2 = 0xbf58476d1ce4e5b9, c3 = 0x94d049bb133111eb;
    const auto mix = [](std::uint64_t h) {
        h *= c3;
        return h ^ (h >> 29);
    };
    const auto unmix = [](std::uint64_t h) { return (h ^ (h >> 29) ^ (h >> 58)) * inverse(c3); };
    std::vector<std::string> words;
    const std::uint64_t tail = (std::uint64_t{8} << 32) * c2, top = 0x5555555555555555 & ~((std::uint64_t{1} << 31) - 1);
    for (std::uint64_t low = 0; static_cast<int>(words.size()) < n; ++low) {
        const std::uint64_t head = ((top | low) ^ tail) * inverse(c1);
        if (!has_separator(head))
            words.push_back(little_endian_bytes(head));
    }
    const std::uint64_t start = 0x9e3779b97f4a7c15 ^ 16, target = unmix(0x0123456789abcdef);
    for (std::uint64_t first = 0x4141414141414141; static_cast<int>(words.size()) < 2 * n; ++first) {
        const std::uint64_t second = mix(start ^ first) ^ target;
        if (!has_separator(first) && !has_separator(second))
            words.push_back(little_endian_bytes(first) + little_endian_bytes(second));
    }
    return words;
}

TEST(Hostile, WordsCraftedToCollideAreCountedExactly)
{
    const std::vector<std::string> words = words_crafted_against_fixed_hashes(20000);
    std::string input;
    for (std::size_t i = 0; i != words.size(); ++i)
        input += words[i] + (i % 3 == 0 ? " " + words[i] + "\n" : "\n");
    expect_report(run(input), reference(input));
}

// ------------------------------------------------------------------ memory

// Memory follows the distinct words, not the input: a word of 4 MB read
// 50 times, each time followed by a new word of 100 KB, all through a
// pipe, so that every word is carried across reads.  That is 205 MB of
// input and 9 MB of distinct words; a buffer left behind by each long word
// would take 200 MB.
TEST(Memory, CarriedWordsPinNoBuffers)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    const std::string big(4'000'000, 'B');  // NOLINT(bugprone-string-constructor): a 4 MB word on purpose
    std::vector<std::string> distinct;
    std::string input;
    for (int i = 0; i != 50; ++i) {
        distinct.push_back(std::string(100'000, 'd') + std::to_string(i));
        input += big + "\n" + distinct.back() + "\n";
    }
    std::sort(distinct.begin(), distinct.end());
    std::string report = big + "\t50\n";
    for (const std::string& w : distinct)
        report += w + "\t1\n";
    Child r;
    r.input = input;
    r.address_space = 100 << 20;
    expect_report(run(r), report);
}

// ---------------------------------------------------------------- failures

// Standard input or output that cannot be used: the message, the status,
// and no report.  An empty report needs no output at all, so it succeeds.
TEST(Failures, UnusableDescriptors)
{
    struct Descriptors {
        const char* name;
        In in;
        Out out;
        std::string input, err;
        int status;
    };
    const Descriptors cases[] = {
        {"input closed", In::closed, Out::pipe, "", "wordfreq: read error: Bad file descriptor\n", 1},
        {"input is a directory", In::directory, Out::pipe, "", "wordfreq: read error: Is a directory\n", 1},
        {"output full", In::pipe, Out::dev_full, "a b c", "wordfreq: write error: No space left on device\n", 1},
        {"output closed", In::pipe, Out::closed, "a b c", "wordfreq: write error: Bad file descriptor\n", 1},
        {"empty report, output closed", In::pipe, Out::closed, " \n ", "", 0},
    };
    for (const Descriptors& c : cases) {
        SCOPED_TRACE(c.name);
        Child r;
        r.in = c.in;
        r.out = c.out;
        r.input = c.input;
        const Result res = run(r);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.status, c.status);
    }
}

// Output that fails part-way leaves an exact prefix of the report.
TEST(Failures, OutputFailsPartWay)
{
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += "word" + std::to_string(i) + " ";
    const std::string full = reference(input);
    for (const rlim_t limit : {rlim_t{1}, rlim_t{4096}, rlim_t{100000}}) {
        SCOPED_TRACE(limit);
        Child r;
        r.input = input;
        r.out = Out::file;
        r.file_size = limit;
        r.ignore_sigxfsz = true;
        const Result res = run(r);
        EXPECT_EQ(res.out, full.substr(0, limit));
        EXPECT_EQ(res.err, "wordfreq: write error: File too large\n");
        EXPECT_EQ(res.status, 1);
    }
}

TEST(Failures, ReaderLeaves)
{
    std::string input;
    for (int i = 0; i < 200000; ++i)
        input += std::to_string(i) + "\n";
    Child r;
    r.input = input;
    r.leave_after = 1;
    const Result quiet = run(r);
    EXPECT_EQ(quiet.signal, SIGPIPE);
    EXPECT_EQ(quiet.err, "");

    r.ignore_sigpipe = true;
    const Result loud = run(r);
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, "wordfreq: write error: Broken pipe\n");
}

TEST(Failures, OutOfMemory)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    std::string distinct;  // many distinct words: memory runs out while counting
    for (int i = 0; i < 3000000; ++i)
        distinct += std::to_string(i) + " ";
    const std::string one_word(300'000'000, 'x');  // NOLINT(bugprone-string-constructor): runs out while reading a word
    for (const std::string* input : {&std::as_const(distinct), &one_word}) {
        Child r;
        r.input = *input;
        r.address_space = 64 << 20;
        const Result res = run(r);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "wordfreq: out of memory\n");
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.signal, 0);
    }
}

// ------------------------------------------------------------ differential

// Random byte soups with NUL and high bytes, checked against the plain
// reference counter.  Each round draws how often a separator comes, from
// every other byte to one in thousands, so that short words and long ones
// both occur.  The seed is Google Test's: --gtest_random_seed=N repeats a
// run, and a failure names its seed.
TEST(Differential, RandomInputs)
{
    const int seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 gen(static_cast<unsigned>(seed));
    const std::string separators = " \t\n\v\f\r", letters = "\0\xFF\x80\xA0\xC2\x01\x7F\x08\x0E\x1F!aAbB.,'-9"s;
    for (int round = 0; round < 2000; ++round) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 10 == 0 ? 20000 : 300)(gen);
        const double density = std::pow(10.0, std::uniform_real_distribution<double>(-3.5, -0.3)(gen));
        const std::size_t alphabet = std::uniform_int_distribution<std::size_t>(1, letters.size())(gen);
        std::bernoulli_distribution separator(density);
        std::string input;
        for (std::size_t i = 0; i < length; ++i)
            input += separator(gen) ? separators[gen() % separators.size()] : letters[gen() % alphabet];
        const Result res = run(input);
        ASSERT_EQ(first_difference(res.out, reference(input)), "") << "--gtest_random_seed=" << seed << ", round " << round;
        ASSERT_EQ(res.status, 0) << "--gtest_random_seed=" << seed << ", round " << round;
    }
}

// --------------------------------------------------------- injected faults

// Input that reaches every allocation point: short words and long ones,
// more distinct words than one block of entries holds, and a word of
// 300 KB that runs across reads.
std::string fault_input()
{
    std::string input;
    for (int i = 0; i < 5000; ++i)
        input.append("w").append(std::to_string(i)).append(i % 7 == 0 ? "\n" : " ");  // (GCC 12 warns falsely on "w" + string)
    for (int i = 0; i < 100; ++i)
        input += "a-word-longer-than-an-entry-" + std::to_string(i % 40) + " ";
    return input + std::string(300000, 'L') + "\nend";
}

// A run of wordfreq with the fault shim preloaded.
Result run_with_fault(const std::string& input, const std::string& fault, const std::string& counts = "")
{
    Child r;
    r.input = input;
    r.in = In::file;  // reads of a regular file come out the same every run
    r.env = {"LD_PRELOAD=" WORDFREQ_FAULTS, "WORDFREQ_FAULT=" + fault};
    if (!counts.empty())
        r.env.push_back("WORDFREQ_FAULT_COUNTS=" + counts);
    return run(r);
}

struct Calls {
    unsigned long reads = 0, writes = 0, allocations = 0;
};

Calls count_calls(const std::string& input)
{
    const std::string path = temp_path("counts");
    expect_report(run_with_fault(input, "none", path), reference(input));
    Calls c;
    std::istringstream(slurp(path)) >> c.reads >> c.writes >> c.allocations;
    unlink(path.c_str());
    return c;
}

// Each read and write fails in turn with each error, at the first, a
// middle and the last call.  A real error stops the run with a message
// and no report, or an exact prefix of it; EINTR and EAGAIN are retried.
TEST(Faults, ReadsAndWrites)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const std::string input = fault_input(), full = reference(input);
    const Calls calls = count_calls(input);
    ASSERT_GE(calls.reads, 3u);
    ASSERT_GT(calls.writes, 5000u);
    for (const std::string call : {"read", "write"}) {
        const unsigned long total = call == "read" ? calls.reads : calls.writes;
        for (const unsigned long nth : {1ul, (total + 1) / 2, total}) {
            std::size_t prefix = 0;  // the lines written before the failing write
            for (unsigned long line = 1; call == "write" && line < nth; ++line)
                prefix = full.find('\n', prefix) + 1;
            for (const int error : {EIO, ENOSPC, EBADF, EPIPE, EFBIG}) {
                SCOPED_TRACE(call + ":" + std::to_string(nth) + ":" + std::strerror(error));
                const Result res = run_with_fault(input, call + ":" + std::to_string(nth) + ":" + std::to_string(error));
                EXPECT_EQ(res.out, full.substr(0, prefix));
                EXPECT_EQ(res.err, "wordfreq: " + call + " error: " + std::strerror(error) + "\n");
                EXPECT_EQ(res.status, 1);
            }
            for (const int error : {EINTR, EAGAIN}) {
                SCOPED_TRACE(call + ":" + std::to_string(nth) + ":" + std::strerror(error));
                expect_report(run_with_fault(input, call + ":" + std::to_string(nth) + ":" + std::to_string(error)), full);
            }
        }
    }
}

// Each allocation fails in turn, until a run completes: every one of them
// ends in the message, exit status 1 and no report at all.
TEST(Faults, EveryAllocation)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers' runtime must come before any preloaded library";
    const std::string input = fault_input();
    const Calls calls = count_calls(input);
    ASSERT_GT(calls.allocations, 10u);
    for (unsigned long nth = 1; nth <= calls.allocations; ++nth) {
        SCOPED_TRACE(nth);
        const Result res = run_with_fault(input, "new:" + std::to_string(nth));
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "wordfreq: out of memory\n");
        EXPECT_EQ(res.status, 1);
    }
    expect_report(run_with_fault(input, "new:" + std::to_string(calls.allocations + 1)), reference(input));
}

}  // namespace
