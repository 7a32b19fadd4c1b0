// The words that --exclude drops from the report: a set of words, read
// from files of stop words, each line a word, and looked up by every
// thread at once.  The words hash under SipHash with a key of the run's,
// so that no list of stop words, nor any text, can be made to collide.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/siphash.hpp"
#include "core/transform.hpp"
#include "core/word.hpp"
#include "sys/io.hpp"

namespace wordfreq {

class Word_set {
public:
    explicit Word_set(const siphash::Key& key) : words_(0, Hash{key}) { }

    void add(std::string_view word)
    {
        if (!holds(word))
            words_.emplace(word);
    }
    bool holds(std::string_view word) const { return words_.find(word) != words_.end(); }
    std::size_t size() const { return words_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        siphash::Key key;
        std::size_t operator()(std::string_view word) const { return siphash::hash<1, 3>(key, word.data(), word.size()); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> words_;
};

// Adds to set the words of the files names ("-": standard input), each
// read whole: the file is cut at white space, as a text is counted, so
// that a line holds a word, an empty line none and a line of two words
// two, and each word is made into the words that t makes of it, as the
// counted words are.
inline void read_words(const std::vector<std::string_view>& names, Word_transform& t, Word_set& set)
{
    const std::function<void(std::string_view)> add = [&set](std::string_view word) { set.add(word); };
    for (const std::string_view name : names) {
        const std::string text = read_whole(name);
        const char* const end = text.data() + text.size();
        for (const char* p = text.data(); p != end;) {
            if (is_separator(*p)) {
                ++p;
                continue;
            }
            const char* const last = word_end(p, end);
            t.apply({p, static_cast<std::size_t>(last - p)}, add);
            p = last;
        }
    }
}

}  // namespace wordfreq
