// What the counted words become in the report, as the report options ask:
// each cut into the words a reader sees (--words, core/segment.hpp), each
// word folded (--fold, core/fold.hpp), and the stop words of --exclude
// dropped (core/exclude.hpp), in that order.  All three are one transform
// of the counted words (core/transform.hpp), made on their sums: each
// distinct word is cut, folded and looked up once, however often it was
// read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exclude.hpp"
#include "core/fold.hpp"
#include "core/segment.hpp"
#include "core/transform.hpp"
#include "core/word.hpp"

namespace wordfreq {

// What the report's words are made by.
struct Word_options {
    bool words = false;                  // --words
    bool fold = false;                   // --fold
    const Word_set* excluded = nullptr;  // --exclude's words, if any
};

class Report_words final : public Word_transform {
public:
    // A Segmenter of its own under words, which a build without ICU
    // refuses (check_segmenting()).
    explicit Report_words(const Word_options& o) : options_(o)
    {
        if (o.words)
            segmenter_.emplace();
    }

    void apply(std::string_view word, const std::function<void(std::string_view)>& out) override
    {
        if (segmenter_)
            segmenter_->words(word, [&](std::string_view w) { give(w, out); });
        else
            give(word, out);
    }

private:
    // Gives out word, folded under fold, unless it is excluded; in a
    // buffer of its own, which slack bytes follow, as out asks.
    void give(std::string_view word, const std::function<void(std::string_view)>& out)
    {
        if (options_.fold) {
            fold_word(word, made_);
        } else {
            made_.assign(word);
            made_.append(slack, '\0');
        }
        const std::string_view made(made_.data(), made_.size() - slack);
        if (options_.excluded == nullptr || !options_.excluded->holds(made))
            out(made);
    }

    Word_options options_;
    std::optional<Segmenter> segmenter_;
    std::string made_;
};

// The transform of the counted words that the options ask for, one a
// thread, or none if the report's words are those counted: with the
// words of the files exclude read first into excluded, made as the
// counted words are (see read_words()).  The checks of what this build
// can do are made first: nothing is read if --words or --fold cannot be
// made.
inline Transform report_transform(bool words, bool fold, const std::vector<std::string_view>& exclude, Word_set& excluded)
{
    if (words)
        check_segmenting();
    if (fold)
        check_folding();
    Word_options options{words, fold, nullptr};
    if (!exclude.empty()) {
        Report_words made(options);
        read_words(exclude, made, excluded);
        options.excluded = &excluded;
    }
    if (!words && !fold && exclude.empty())
        return {};
    return [options] { return std::make_unique<Report_words>(options); };
}

}  // namespace wordfreq
