// The one kind of failure that ends a run, and the one way a program tells
// it: "PROGRAM: WHAT: REASON" on standard error, in one write that
// allocates nothing, and exit status 1; and how a message shows a name.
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

#include "sys/utf8.hpp"

namespace wordfreq {

// Copies text into out, which has room for room bytes (more than 16),
// cut if it does not fit: at its end, or with middle, in its middle,
// the cut shown by "...".  A cut falls between characters, never inside
// a UTF-8 sequence, so that a text of well-formed UTF-8 stays so.
// Returns the bytes written.
inline std::size_t keep_text(char* out, std::string_view text, std::size_t room, bool middle)
{
    static constexpr std::string_view cut = "...";
    if (text.size() <= room) {
        if (!text.empty())  // an empty view's data may be null, which memcpy may not take
            std::memcpy(out, text.data(), text.size());
        return text.size();
    }
    const std::size_t kept = room - cut.size();
    std::size_t head = middle ? kept / 2 : kept;  // the bytes kept of its start
    std::size_t tail = kept - head;               // and of its end
    for (int i = 0; i != 3 && head != 0 && continues_utf8(text[head]); ++i)
        --head;
    for (int i = 0; i != 3 && tail != 0 && continues_utf8(text[text.size() - tail]); ++i)
        --tail;
    std::memcpy(out, text.data(), head);
    std::memcpy(out + head, cut.data(), cut.size());
    std::memcpy(out + head + cut.size(), text.data() + text.size() - tail, tail);
    return head + cut.size() + tail;
}

// The length of the character at the start of the n bytes at p, n from
// 1, if a message shows it as it is: a printable ASCII character, or the
// well-formed UTF-8 sequence of any character but a control of C1 (U+0080
// to U+009F, which some terminals obey as they obey ESC); 0 if not.
inline std::size_t shown_length(const unsigned char* p, std::size_t n)
{
    if (p[0] < 0x80)
        return p[0] >= 0x20 && p[0] != 0x7f ? 1 : 0;
    const Decoded d = decode_utf8(p, n);
    return d.code >= 0x80 && d.code <= 0x9f ? 0 : d.length;
}

// The most bytes that quote() writes for a text of n bytes.
constexpr std::size_t quoted_size(std::size_t n) { return 5 * n + 2; }

// Writes text to out as a message shows it, and returns the bytes
// written: as it is, where a message shows each of its characters as it
// is (shown_length()); else quoted as GNU's tools quote such a name, for a
// shell (bash, ksh, zsh) to read back: the shown characters in single
// quotes, a quote as \', and each other byte in $'...' as \t, \n or its
// octal value (ESC as \033), one after another, as 'a'$'\n''b' for "a",
// a line feed and "b".  A name that holds a line feed, then, cannot pass
// for a second message, nor one that holds ESC move the terminal's
// cursor, and bytes that are not UTF-8 do not make a message that is
// not.
inline std::size_t quote(char* out, std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    bool plain = true;
    for (std::size_t j = 0; j != n && plain;) {
        const std::size_t k = shown_length(p + j, n - j);
        plain = k != 0;
        j += k;
    }
    if (plain) {
        if (n != 0)
            std::memcpy(out, text.data(), n);
        return n;
    }
    std::size_t at = 0;
    enum class Within { none, quotes, escapes } within = Within::none;
    const auto put = [&](char c) { out[at++] = c; };
    const auto enter = [&](Within w) {
        if (within == w)
            return;
        if (within != Within::none)
            put('\'');
        if (w == Within::escapes)
            put('$');
        if (w != Within::none)
            put('\'');
        within = w;
    };
    static constexpr char named[] = "abtnvfr";  // the escapes of bytes 7 to 13
    for (std::size_t j = 0; j != n;) {
        if (p[j] == '\'') {
            enter(Within::none);
            put('\\');
            put('\'');
            ++j;
        } else if (const std::size_t k = shown_length(p + j, n - j); k != 0) {
            enter(Within::quotes);
            std::memcpy(out + at, p + j, k);
            at += k;
            j += k;
        } else {
            enter(Within::escapes);
            put('\\');
            if (p[j] >= 7 && p[j] <= 13) {
                put(named[p[j] - 7]);
            } else {
                put(static_cast<char>('0' + (p[j] >> 6)));
                put(static_cast<char>('0' + (p[j] >> 3 & 7)));
                put(static_cast<char>('0' + (p[j] & 7)));
            }
            ++j;
        }
    }
    enter(Within::none);
    return at;
}

// A failure that ends the run: what failed (a file's name, or what the
// program was doing), and why: the errno of a system call, or a message
// of the program's own, such as what is wrong with a report line, whose
// number in the file what is then given too.
//
// It holds its own copy of both texts, in a buffer of its own, so that a
// throw site never has to prove that the text it names outlives the
// unwinding (the names of a spill's files, say, die with the spill), and
// it allocates nothing, so that it can be made when memory has run out.
// A text too long for the buffer is cut (keep_text()): a message keeps
// its start; what keeps its start and its end, where a path's file name
// is.
class Failure {
public:
    // The room for both texts: a path of PATH_MAX bytes is cut, some 2 KiB
    // is plenty for what a person reads, and a failure thrown by each of
    // many threads at once, once malloc has failed, must still fit the
    // few tens of KiB that the C++ runtime keeps for exceptions then.
    static constexpr std::size_t capacity = 2048;
    static constexpr std::size_t message_capacity = 512;

    Failure() = default;

    // what failed; why: error, an errno, where message is empty; the line
    // of the file what, if not 0.
    Failure(std::string_view what, int error, std::string_view message = {}, std::uint64_t line = 0) noexcept : error_(error), line_(line)
    {
        message_size_ = keep_text(text_, message, message_capacity, false);
        what_size_ = keep_text(text_ + message_size_, what, capacity - message_size_, true);
    }

    std::string_view what() const { return {text_ + message_size_, what_size_}; }
    int error() const { return error_; }
    // Why, in the program's words; empty where error() says why.
    std::string_view message() const { return {text_, message_size_}; }
    std::uint64_t line() const { return line_; }

private:
    char text_[capacity]{};  // the message, then what
    std::size_t message_size_ = 0, what_size_ = 0;
    int error_ = 0;
    std::uint64_t line_ = 0;
};

// A text as a message shows it: cut to a Failure's room for a name (in
// its middle, with middle; else at its end), and quoted where it holds
// what a message does not show as it is (quote()).  It allocates nothing.
class Shown {
public:
    Shown(std::string_view text, bool middle) noexcept
    {
        char kept[Failure::capacity];
        const std::size_t size = keep_text(kept, text, sizeof kept, middle);
        size_ = quote(text_, {kept, size});
    }
    std::string_view view() const { return {text_, size_}; }

private:
    char text_[quoted_size(Failure::capacity)];
    std::size_t size_;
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
// to standard error, what and reason as a message shows them (Shown):
// either may be a name, or a value of the command line.
inline void complain(std::string_view program, std::string_view what, std::string_view reason)
{
    const Shown shown_what(what, true), shown_reason(reason, false);
    const std::string_view parts[] = {program, ": ", shown_what.view(), reason.empty() ? "" : ": ", shown_reason.view(), "\n"};
    tell(parts);
}

// Writes "program: what: reason", or "program: file:line: reason", for f.
inline void complain(std::string_view program, const Failure& f)
{
    char digits[24];
    const std::string_view line(
        digits, f.line() == 0 ? 0 : static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, f.line()).ptr - digits));
    const Shown what(f.what(), true), reason(!f.message().empty() ? f.message() : std::string_view(std::strerror(f.error())), false);
    const std::string_view parts[] = {program, ": ", what.view(), line.empty() ? "" : ":", line, ": ", reason.view(), "\n"};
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
