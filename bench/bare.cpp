// The least any word counter must do: read standard input with read(2)
// and count its words, a word being a run of bytes other than the six
// separators, found with a 256-entry byte table.  No tally, no report:
// it prints the number of words only.
#include <unistd.h>

#include <array>
#include <cstdio>

int main()
{
    std::array<bool, 256> separator{};
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        separator[c] = true;
    static char buf[256 * 1024];
    unsigned long long words = 0;
    bool in_word = false;
    for (ssize_t n; (n = read(0, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            std::perror("bare: read error");
            return 1;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const bool word_byte = !separator[static_cast<unsigned char>(buf[i])];
            words += word_byte && !in_word;
            in_word = word_byte;
        }
    }
    std::printf("%llu\n", words);
    return 0;
}
