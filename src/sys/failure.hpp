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
//
// It holds its own copy of both texts, in a buffer of its own, so that a
// throw site never has to prove that the text it names outlives the
// unwinding (the names of a spill's files, say, die with the spill), and
// it allocates nothing, so that it can be made when memory has run out.
// A text too long for the buffer is cut, and the cut shown by "...": a
// message keeps its start; what keeps its start and its end, where a
// path's file name is.
class Failure {
public:
    // The room for both texts: a path of PATH_MAX bytes is cut, some 2 KiB
    // is plenty for what a person reads, and a failure thrown by each of
    // many threads at once, once malloc has failed, must still fit the
    // few tens of KiB that the C++ runtime keeps for exceptions then.
    static constexpr std::size_t capacity = 2048;
    static constexpr std::size_t message_capacity = 512;
    static constexpr std::string_view cut = "...";

    Failure() = default;

    // what failed; why: error, an errno, where message is empty; the line
    // of the file what, if not 0.
    Failure(std::string_view what, int error, std::string_view message = {}, std::uint64_t line = 0) noexcept : error_(error), line_(line)
    {
        message_size_ = keep(text_, message, message_capacity, false);
        what_size_ = keep(text_ + message_size_, what, capacity - message_size_, true);
    }

    std::string_view what() const { return {text_ + message_size_, what_size_}; }
    int error() const { return error_; }
    // Why, in the program's words; empty where error() says why.
    std::string_view message() const { return {text_, message_size_}; }
    std::uint64_t line() const { return line_; }

private:
    // Copies text into out, which has room for room bytes, cut if it
    // does not fit: at its end, or with middle, in its middle.  Returns
    // the bytes written.
    static std::size_t keep(char* out, std::string_view text, std::size_t room, bool middle)
    {
        if (text.size() <= room) {
            if (!text.empty())  // an empty view's data may be null, which memcpy may not take
                std::memcpy(out, text.data(), text.size());
            return text.size();
        }
        const std::size_t kept = room - cut.size();
        const std::size_t head = middle ? kept / 2 : kept;
        std::memcpy(out, text.data(), head);
        std::memcpy(out + head, cut.data(), cut.size());
        std::memcpy(out + head + cut.size(), text.data() + text.size() - (kept - head), kept - head);
        return room;
    }

    char text_[capacity]{};  // the message, then what
    std::size_t message_size_ = 0, what_size_ = 0;
    int error_ = 0;
    std::uint64_t line_ = 0;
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
        digits, f.line() == 0 ? 0 : static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, f.line()).ptr - digits));
    const std::string_view reason = !f.message().empty() ? f.message() : std::string_view(std::strerror(f.error()));
    const std::string_view parts[] = {program, ": ", f.what(), line.empty() ? "" : ":", line, ": ", reason, "\n"};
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
