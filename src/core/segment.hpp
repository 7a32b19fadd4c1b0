// The words of a token as Unicode's default word boundaries cut it (UAX
// #29), as ICU's word break iterator of the root locale finds them: by
// its rules, and by its dictionaries for the scripts written without
// spaces between words (Chinese, Japanese, Thai, Lao, Khmer, Burmese).
// Of the segments it finds, the words are those ICU calls word-like (its
// rule status: a letter, a number, kana or an ideograph); punctuation,
// symbols, emoji and spaces are not words.  So `don't`, `3.14` and `e.g`
// are words, `—`, `...` and `“` are not.
//
// Bytes outside UTF-8 end a word and belong to none: the token is cut at
// each byte that begins no well-formed sequence, and each well-formed run
// between them is segmented alone.  ICU would read such a byte as U+FFFD,
// which it makes a word of with one character alone of all there are
// after it, U+16FE4 KHITAN SMALL SCRIPT FILLER, a combining mark that it
// counts as an ideograph: cut here, no word ever holds a byte outside
// UTF-8, and the filler after one is a word alone.
//
// Since UAX #29 always breaks at white space, the words of each token
// segmented alone are those of the whole text, but for a combining mark
// or a format character just after white space (rule WB4): in the text
// it is part of the white space's segment, here it begins the token, a
// segment of its own.  Neither segment is a word, but for U+16FE4 again:
// in the text the word is the white space and the filler, here the
// filler alone.
//
// A token is segmented once however often it was read; an ICU break
// iterator serves one thread, so each thread has a Segmenter of its own.
// Built without ICU (WORDFREQ_HAVE_ICU unset), a Segmenter cannot be
// made: check_segmenting() refuses --words before anything is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#if WORDFREQ_HAVE_ICU
#include <unicode/ubrk.h>
#include <unicode/utypes.h>
#endif

#include "sys/failure.hpp"
#include "sys/utf8.hpp"

namespace wordfreq {

// Whether this build can cut words, which needs ICU.
#if WORDFREQ_HAVE_ICU
inline constexpr bool have_segmenting = true;
#else
inline constexpr bool have_segmenting = false;
#endif

// Fails the run if this build cannot cut words.
inline void check_segmenting()
{
    if (!have_segmenting)
        throw Failure{"--words", 0, "not in this build: it needs ICU, which was missing when it was built (Debian: libicu-dev)"};
}

// Whether every byte of run is an ASCII letter or digit, of which UAX #29
// joins any run into one word (rules WB5, WB8, WB9, WB10): the common
// token, whose word is itself, found without ICU.
inline bool ascii_alphanumeric(std::string_view run)
{
    for (const char c : run) {
        const auto b = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>((b | 0x20) - 'a') >= 26 && static_cast<unsigned char>(b - '0') >= 10)
            return false;
    }
    return true;
}

class Segmenter {
public:
    // Segments a well-formed run of more than window bytes (4 at least) a
    // window at a time (see cut); the tests make it small.
    static constexpr std::size_t default_window = std::size_t{1} << 20;

    explicit Segmenter(std::size_t window = default_window) : window_(std::max<std::size_t>(window, 4))
    {
        check_segmenting();
#if WORDFREQ_HAVE_ICU
        UErrorCode status = U_ZERO_ERROR;
        iterator_ = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
        check(status);
#endif
    }

    ~Segmenter()
    {
#if WORDFREQ_HAVE_ICU
        ubrk_close(iterator_);
#endif
    }

    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    // Calls word(std::string_view) for each word of token, in order, each a
    // view into token.
    template <typename Word>
    void words(std::string_view token, Word&& word)
    {
        segments(token, [&word](std::string_view segment, bool word_like) {
            if (word_like)
                word(segment);
        });
    }

    // Calls each(std::string_view segment, bool word_like) for every
    // segment of token, in order, each byte outside UTF-8 a segment of its
    // own that is no word.  With fast false, even an ASCII run of letters
    // and digits is cut by ICU (for the tests, which check that the short
    // way gives ICU's answer).
    template <typename Each>
    void segments(std::string_view token, Each&& each, bool fast = true)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(token.data());
        const std::size_t n = token.size();
        std::size_t run = 0;  // where the well-formed run now read began
        for (std::size_t i = 0; i != n;) {
            if (p[i] < 0x80) {
                ++i;
            } else if (const Decoded d = decode_utf8(p + i, n - i); d.length != 0) {
                i += d.length;
            } else {
                run_segments(token.substr(run, i - run), each, fast);
                each(token.substr(i, 1), false);
                run = ++i;
            }
        }
        run_segments(token.substr(run), each, fast);
    }

private:
    template <typename Each>
    void run_segments(std::string_view run, Each& each, bool fast)
    {
        if (run.empty())
            return;
        if (fast && ascii_alphanumeric(run)) {
            each(run, true);
            return;
        }
        cut(run);
        for (const Segment& s : segments_)
            each(run.substr(s.begin, s.size), s.word_like);
    }

    struct Segment {
        std::size_t begin;
        std::size_t size;
        bool word_like;
    };

#if WORDFREQ_HAVE_ICU
    static void check(UErrorCode status)
    {
        if (status == U_MEMORY_ALLOCATION_ERROR)
            throw std::bad_alloc();
        if (U_FAILURE(status))
            throw Failure{"ICU's word break iterator", 0, u_errorName(status)};
    }

    // Sets segments_ to the segments of run, well-formed UTF-8.  A run of
    // more than a window is cut a window at a time: the segments that end
    // at least a sixteenth of a window before its end are kept, and the
    // next window begins where the last of them ends, so that the memory
    // ICU takes (its dictionaries' search takes some bytes for each of
    // the text's) and ICU's 32-bit offsets are bounded by the window,
    // whatever the token's length.  That is ICU's answer for the whole
    // run unless a word, a run of combining marks or a run of text that
    // its dictionaries cut spans that sixteenth at a window's cut.
    void cut(std::string_view run)
    {
        segments_.clear();
        const auto* p = reinterpret_cast<const unsigned char*>(run.data());
        std::size_t at = 0;
        while (run.size() - at > window_) {
            std::size_t size = window_;
            while ((p[at + size] & 0xc0) == 0x80)  // back to a code point's start
                --size;
            const std::size_t first = segments_.size();
            cut_piece(run.substr(at, size), at);
            // The last segment that ends early enough, or the first one if
            // none does.
            std::size_t keep = first + 1;
            for (std::size_t i = first; i != segments_.size(); ++i)
                if (segments_[i].begin + segments_[i].size - at <= size - size / 16)
                    keep = i + 1;
            at = segments_[keep - 1].begin + segments_[keep - 1].size;
            segments_.resize(keep);
        }
        cut_piece(run.substr(at), at);
    }

    // Appends the segments of piece, well-formed UTF-8 of at most a
    // window, which begins offset bytes into the run.  ICU is given the
    // piece in UTF-16, converted here: that takes 0.83 to 0.85 of the
    // time that ICU's own reading of UTF-8 (utext_openUTF8) takes on the
    // man pages in Japanese and Chinese, and the same on the Bible's
    // tokens (bench/segment).
    void cut_piece(std::string_view piece, std::size_t offset)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        utf16_.clear();
        for (std::size_t i = 0; i != piece.size();) {
            const Decoded d = decode_utf8(p + i, piece.size() - i);
            if (d.code < 0x10000) {
                utf16_.push_back(static_cast<UChar>(d.code));
            } else {
                utf16_.push_back(static_cast<UChar>(0xd7c0 + (d.code >> 10)));
                utf16_.push_back(static_cast<UChar>(0xdc00 | (d.code & 0x3ff)));
            }
            i += d.length;
        }
        UErrorCode status = U_ZERO_ERROR;
        ubrk_setText(iterator_, utf16_.data(), static_cast<int32_t>(utf16_.size()), &status);
        check(status);
        // The breaks, in UTF-16 units, back to bytes: a sequence of four
        // bytes is two units, any other one.
        std::size_t byte = 0, begin = 0;
        int32_t unit = 0;
        ubrk_first(iterator_);
        for (int32_t end = ubrk_next(iterator_); end != UBRK_DONE; end = ubrk_next(iterator_)) {
            while (unit < end) {
                const unsigned char b = p[byte];
                const std::size_t length = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
                byte += length;
                unit += length == 4 ? 2 : 1;
            }
            const int32_t rule = ubrk_getRuleStatus(iterator_);
            segments_.push_back({offset + begin, byte - begin, rule >= UBRK_WORD_NUMBER && rule < UBRK_WORD_IDEO_LIMIT});
            begin = byte;
        }
    }

    UBreakIterator* iterator_ = nullptr;
    std::vector<UChar> utf16_;
#else
    void cut(std::string_view) { }
#endif

    std::size_t window_;
    std::vector<Segment> segments_;
};

}  // namespace wordfreq
