// The one kind of failure that ends a run, and the one way a program tells
// it: "PROGRAM: WHAT: REASON" on standard error, in one write that
// allocates nothing, and exit status 1.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

namespace wordfreq {

// A failure that ends the run: what failed (a file's name, or what the
// program was doing), and why: the errno of a system call, or a message
// of the program's own, such as what is wrong with a report line, whose
// number in the file what is then given too.
struct Failure {
    std::string_view what;
    int error = 0;                  // the errno, where message is null
    const char* message = nullptr;  // why, in the program's words
    std::uint64_t line = 0;         // the line of the file what, if not 0
};

// Writes the parts one after another to standard error, in one call.  It
// allocates nothing, so it works when memory has run out; where standard
// error is closed nothing can be told, and the exit status alone says it.
template <std::size_t n>
void tell(const std::string_view (&parts)[n])
{
    iovec iov[n];
    for (std::size_t i = 0; i != n; ++i)
        iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    if (writev(STDERR_FILENO, iov, static_cast<int>(n)) < 0)
        return;  // nowhere left to report it
}

// Writes "program: what", then ": reason" if there is one, and a line feed
// to standard error.
inline void complain(std::string_view program, std::string_view what, std::string_view reason)
{
    const std::string_view parts[] = {program, ": ", what, reason.empty() ? "" : ": ", reason, "\n"};
    tell(parts);
}

// Writes "program: what: reason", or "program: file:line: reason", for f.
inline void complain(std::string_view program, const Failure& f)
{
    char digits[24];
    const std::string_view line(
        digits, f.line == 0 ? 0 : static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, f.line).ptr - digits));
    const std::string_view reason = f.message != nullptr ? f.message : std::strerror(f.error);
    const std::string_view parts[] = {program, ": ", f.what, line.empty() ? "" : ":", line, ": ", reason, "\n"};
    tell(parts);
}

// Runs body, a program's work, which returns the exit status, and tells
// what ends it early: a failure, a thread that cannot be started, memory
// running out, each with exit status 1.
template <typename Body>
int run_program(std::string_view program, Body body)
{
    try {
        return body();
    } catch (const Failure& f) {
        complain(program, f);
    } catch (const std::system_error& e) {
        complain(program, "cannot start a thread", std::strerror(e.code().value()));
    } catch (const std::bad_alloc&) {
        complain(program, "out of memory", {});
    }
    return 1;
}

}  // namespace wordfreq
