"""--fold against a reference made here from Unicode's CaseFolding.txt:
every code point that the file folds (statuses C and S), each on its
own, beside the one it folds to and inside a word of other letters, and
bytes in no well-formed UTF-8 sequence, which must be kept as they are.
The counts of the words that fold alike must be summed and ranked as any
report's, by wordfreq-parallel at several thread counts and by
wordfreq-merge.

    usage: fold_test.py CASEFOLDING.TXT WORDFREQ-PARALLEL WORDFREQ-MERGE

Skipped (77) where CaseFolding.txt is missing (Debian: unicode-data).
"""

import os
import subprocess
import sys
from collections import Counter


def foldings(path):
    """{code point: the code point it folds to}, from the lines of status
    C and S, and the code points that only the lines of status F and T
    fold (full folding, ß to ss, and Turkish dotted I), which simple
    folding leaves as they are."""
    simple, other = {}, set()
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = [f.strip() for f in line.split("#")[0].split(";")]
            if len(fields) >= 3 and fields[1] in ("C", "S"):
                simple[int(fields[0], 16)] = int(fields[2], 16)
            elif len(fields) >= 3 and fields[1] in ("F", "T"):
                other.add(int(fields[0], 16))
    return simple, other - simple.keys()


def fold(word, folding):
    """word, bytes, folded: each well-formed UTF-8 sequence by the table,
    every other byte kept (Python's decoder takes the same sequences as
    well-formed, and surrogateescape keeps each other byte)."""
    text = word.decode("utf-8", errors="surrogateescape")
    return "".join(chr(folding.get(ord(c), ord(c))) for c in text).encode("utf-8", errors="surrogateescape")


def report(counts):
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    return b"".join(w + b"\t" + str(n).encode() + b"\n" for w, n in ranked)


# Bytes in no well-formed sequence, alone and beside letters: a lone
# continuation byte, overlong forms, a surrogate, past U+10FFFF, bytes
# that never begin one, sequences cut short by the word's end or by a
# letter, and a sequence that starts right after a cut one.
ILL_FORMED = [
    b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\x81", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xfe", b"\xff", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98",
    b"\xc3A", b"\xe2\x82A", b"A\xffB\x80\xc3\x89", b"\xe2\xc3\x89", b"\xf0\x9f\xc3\x89", b"\xc3\xc3\x89", b"\xce\xa3\xff\xce\xa3",
]


def main():
    data, parallel, merge = sys.argv[1:4]
    if not os.path.exists(data):
        print(f"skipped: {data} is missing (Debian: unicode-data)")
        return 77
    folding, unfolded = foldings(data)
    assert len(folding) > 1000 and 0xDF in unfolded and 0x130 in unfolded, "CaseFolding.txt is not as expected"
    words = []
    for source, target in folding.items():
        s, t = chr(source).encode(), chr(target).encode()
        words += [s, t, b"x" + s + b"Y" + s, b"X" + t + b"y" + t]
    words += [chr(c).encode() for c in sorted(unfolded)]
    # No normalisation: E and a combining acute accent is not É.
    words += ["E\u0301".encode(), "e\u0301".encode(), "\u00c9".encode()]
    words += ILL_FORMED * 2
    text = b"\n".join(words) + b"\n"
    expected = report(Counter(fold(w, folding) for w in words))

    failures = 0

    def check(name, args, stdin):
        nonlocal failures
        got = subprocess.run(args, input=stdin, capture_output=True, check=False)
        if got.returncode != 0 or got.stderr or got.stdout != expected:
            failures += 1
            print(f"{name}: status {got.returncode}, stderr {got.stderr!r}")
            want, have = expected.splitlines(), got.stdout.splitlines()
            for i, (w, h) in enumerate(zip(want, have)):
                if w != h:
                    print(f"  line {i + 1}: expected {w!r}, got {h!r}")
                    break
            else:
                print(f"  expected {len(want)} lines, got {len(have)}")

    for jobs in ("1", "4", "16"):
        check(f"wordfreq-parallel -j {jobs} --fold", [parallel, "--fold", "-j", jobs, "--block-size=1K"], text)
    plain = subprocess.run([parallel], input=text, capture_output=True, check=True).stdout
    check("wordfreq-merge --fold", [merge, "--fold"], plain)
    if failures == 0:
        print(f"--fold: {len(folding)} foldings, {len(unfolded)} code points left alone and {len(ILL_FORMED)} ill-formed words, as the reference folds them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
