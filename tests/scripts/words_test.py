"""The segmenter of --words (src/core/segment.hpp) against a reference
that cuts the whole text (words_reference.py, through Python's binding
of ICU): the counts of the words that segment_words gives, each distinct
token cut alone, must be the reference's, on real text (this project's
README, HACKING.md and man pages, and the segmenter's own tests, which
hold Japanese, Chinese and Thai) and on generated text of many scripts,
punctuation, emoji, combining marks after white space, bytes outside
UTF-8 and all six white-space bytes.

    usage: words_test.py SEGMENT_WORDS SOURCE_DIR

Skipped (77) without Python's binding of ICU (Debian: python3-icu).
"""

import os
import random
import subprocess
import sys
from collections import Counter

try:
    import words_reference
except ImportError as e:
    print(f"skipped: {e} (Debian: python3-icu)")
    sys.exit(77)

# Pieces of text to draw from: words and what is no word, in the scripts
# that white space cuts and in those that dictionaries cut.
PIECES = [
    "the", "LORD,", "(and", "him:", "don't", "don\u2019t", "3.14", "1,000.5", "e.g.", "U.S.A.", "a:b", "__", "_", "a_b", "x_1",
    "\u201cquoted\u201d", "\u2014", "...", "#tag", "@user", "na\u00efve", "nai\u0308ve", "Stra\u00dfe", "\u0441\u043b\u043e\u0432\u043e,",
    "\u05e9\u05dc\u05d5\u05dd", "\ud55c\uad6d\uc5b4\ub97c", "\U0001d400\U0001d401", "\U0001f600", "\U0001f44d\U0001f3fd",
    "\U0001f1eb\U0001f1f7", "x\u200d\U0001f600", "\u00a0", "\u3000", "\u2028", "\u200b",
    "吾輩は猫である。", "名前はまだ無い。", "今日は天気がいいです", "日本語の文章を単語に分けます。", "コンピューターを使う",
    "我们今天去北京。", "我喜欢吃苹果，", "中华人民共和国", "ภาษาไทยง่ายนิดเดียว", "ผมชอบกินข้าว", "ສະບາຍດີ", "ខ្ញុំស្រលាញ់អ្នក",
    "မင်္ဂလာပါ", "\U0002000b",
    # Marks and format characters, which after white space WB4 joins to it.
    "\u0301", "\u0308a", "\u00ad", "\u200d", "\u2060x", "\ufe0f", "\u3099", "\u0e31\u0e01", "\U000e0001",
]
ILL_FORMED = [b"\x80", b"\xc0\xaf", b"\xc1\xa1", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\xc3", b"\xe6\x97", b"\xf0\x9f\x98"]
SEPARATORS = [b" ", b"\t", b"\n", b"\v", b"\f", b"\r", b"  ", b"\r\n"]


def generated(seed, pieces=4000):
    rng = random.Random(seed)
    out = []
    for _ in range(pieces):
        piece = rng.choice(PIECES).encode("utf-8")
        if rng.random() < 0.05:
            bad = rng.choice(ILL_FORMED)
            at = rng.randrange(len(piece) + 1)
            piece = piece[:at] + bad + piece[at:]
        out.append(piece)
        out.append(rng.choice(SEPARATORS) if rng.random() < 0.7 else b"")
    return b"".join(out)


def segmented(program, data):
    run = subprocess.run([program], input=data, capture_output=True, check=False)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"segment_words failed ({run.returncode}): {run.stderr.decode(errors='replace')}")
    counts = Counter()
    for line in run.stdout.split(b"\n")[:-1]:
        word, count = line.rsplit(b"\t", 1)
        counts[word] = int(count)
    return counts


def compare(name, program, data):
    got, expected = segmented(program, data), words_reference.words(data)
    if got == expected:
        print(f"{name}: {len(expected)} words, {sum(expected.values())} in all, as the reference")
        return True
    print(f"FAIL {name}: {len(got)} words where the reference has {len(expected)}")
    for word in sorted(set(got) | set(expected))[:20]:
        if got[word] != expected[word]:
            print(f"  {word!r}: {got[word]}, the reference {expected[word]}")
    return False


def main():
    program, source = sys.argv[1], sys.argv[2]
    files = ["README.md", "HACKING.md", "tests/units/segment_test.cpp"]
    files += sorted(os.path.join("man", f) for f in os.listdir(os.path.join(source, "man")))
    ok = True
    for name in files:
        with open(os.path.join(source, name), "rb") as f:
            ok = compare(name, program, f.read()) and ok
    seed = int(os.environ.get("WORDFREQ_TEST_SEED", random.randrange(1 << 32)))
    ok = compare(f"generated text, seed {seed} (WORDFREQ_TEST_SEED)", program, generated(seed)) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
