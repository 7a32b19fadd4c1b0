"""wordfreq-parallel --words and wordfreq-merge --words against the
reference that cuts whole texts through Python's binding of ICU
(words_reference.py): this project's README, HACKING.md, man pages and
the segmenter's tests (Japanese, Chinese, Thai), and generated text of
many scripts, bytes outside UTF-8 and all six white-space bytes
(words_test.py's), each a file of its own, whose end ends a word.  The
report of --words must be the reference's words, ranked, at several
thread counts; with -z (the files compressed by gzip, zstd, xz and
bzip2, where the build reads them), --files0-from and -r; spilled under
a tiny --memory, which a -T that does not exist proves; and cut by --top
and --min-count or written as csv, as head and awk cut the whole report.
wordfreq-merge --words on the files' reports, summed, gives the same
report, in memory and spilled; and --words --fold gives the words of
--words folded by wordfreq-merge --fold.

    usage: words_report_test.py WORDFREQ WORDFREQ-PARALLEL WORDFREQ-MERGE SOURCE_DIR

Skipped (77) without Python's binding of ICU (Debian: python3-icu).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
from collections import Counter

try:
    import words_reference
except ImportError as e:
    print(f"skipped: {e} (Debian: python3-icu)")
    sys.exit(77)
import words_test


def ranked(counts):
    """The report of counts: most frequent first, ties in byte order."""
    return b"".join(w + b"\t" + str(n).encode() + b"\n" for w, n in sorted(counts.items(), key=lambda x: (-x[1], x[0])))


def csv(report):
    """The report as --format=csv writes it: a word quoted where it holds
    a comma (1,000 is a word) or a quote."""
    out = [b"word,count\r\n"]
    for line in report.split(b"\n")[:-1]:
        word, count = line.rsplit(b"\t", 1)
        if b"," in word or b'"' in word:
            word = b'"' + word.replace(b'"', b'""') + b'"'
        out.append(word + b"," + count + b"\r\n")
    return b"".join(out)


def run(args, data=b""):
    r = subprocess.run(args, input=data, capture_output=True, check=False)
    return r.returncode, r.stdout, r.stderr


class Check:
    def __init__(self):
        self.failed = 0

    def same(self, what, args, want, data=b""):
        status, out, err = run(args, data)
        if status == 0 and not err and out == want:
            return
        self.failed += 1
        print(f"FAIL {what}: status {status}, {err.decode(errors='replace').strip()!r}")
        got, expected = out.split(b"\n"), want.split(b"\n")
        for i, (g, e) in enumerate(zip(got, expected)):
            if g != e:
                print(f"  line {i + 1}: {g!r}, the reference {e!r}")
                break
        else:
            print(f"  {len(got) - 1} lines, the reference {len(expected) - 1}")

    def fails(self, what, args, message):
        status, out, err = run(args)
        if status != 1 or out or err.decode(errors="replace") != message:
            self.failed += 1
            print(f"FAIL {what}: status {status}, {err!r}, where {message!r} was due")


def main():
    wordfreq, parallel, merge, source = sys.argv[1:5]
    names = ["README.md", "HACKING.md", "tests/units/segment_test.cpp"]
    names += sorted(os.path.join("man", f) for f in os.listdir(os.path.join(source, "man")))
    seed = int(os.environ.get("WORDFREQ_TEST_SEED", random.randrange(1 << 32)))
    print(f"generated text of seed {seed} (WORDFREQ_TEST_SEED)")
    texts = [open(os.path.join(source, n), "rb").read() for n in names] + [words_test.generated(seed, 20000)]
    counts = Counter()
    for text in texts:
        counts.update(words_reference.words(text))
    want = ranked(counts)
    print(f"{len(texts)} files, {len(counts)} words, {sum(counts.values())} in all")
    check = Check()
    work = tempfile.mkdtemp()
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "deeper"))
        files = []
        for i, text in enumerate(texts):
            files.append(os.path.join(tree, "deeper" if i % 2 else "", f"text{i}"))
            with open(files[-1], "wb") as f:
                f.write(text)
        for jobs in ("1", "2", "4", "16"):
            check.same(f"-j {jobs}", [parallel, "--words", "-j", jobs, *files], want)
        check.same("-r", [parallel, "--words", "-r", tree], want)
        check.same("--files0-from", [parallel, "--words", "--files0-from=-"], want, b"".join(f.encode() + b"\0" for f in files))
        # Compressed: a file in each format whose tool is here and that
        # this build reads (input_test tests the refusal of the others).
        compressed = list(files)
        for i, (tool, suffix) in enumerate([("gzip", ".gz"), ("zstd", ".zst"), ("xz", ".xz"), ("bzip2", ".bz2")]):
            if not shutil.which(tool):
                continue
            path = files[i] + suffix
            with open(files[i], "rb") as f, open(path, "wb") as out:
                subprocess.run([tool, "-c"], stdin=f, stdout=out, check=True)
            if run([parallel, "-z", path])[0] == 0:
                compressed[i] = path
        check.same("-z", [parallel, "--words", "-z", "-j", "4", *compressed], want)
        # Spilled: the -T that does not exist fails the run once it spills.
        for way in (["-j", "1", "--memory=64K"], ["-j", "4", "--memory=1M"]):
            check.same(" ".join(way), [parallel, "--words", *way, *files], want)
            check.fails(" ".join(way) + " -T missing", [parallel, "--words", *way, "-T", os.path.join(work, "missing"), *files],
                        f"wordfreq-parallel: {os.path.join(work, 'missing')}: No such file or directory\n")
        lines = want.split(b"\n")[:-1]
        for options, cut in ((["--top=100"], lines[:100]), (["--min-count=3"], [l for l in lines if int(l.rsplit(b"\t", 1)[1]) >= 3]),
                             (["--min-count=2", "--top=50"], [l for l in lines if int(l.rsplit(b"\t", 1)[1]) >= 2][:50])):
            cut_report = b"".join(l + b"\n" for l in cut)
            check.same(" ".join(options), [parallel, "--words", *options, *files], cut_report)
            check.same(" ".join(options) + " --memory=64K", [parallel, "--words", "-j", "2", "--memory=64K", *options, *files], cut_report)
            check.same("wordfreq-merge " + " ".join(options), [merge, "--words", *options], cut_report,
                       run([parallel, *files])[1])
        check.same("--format=csv", [parallel, "--words", "--format=csv", *files], csv(want))
        # wordfreq-merge --words on reports: each file's, summed.
        reports = []
        for f in files:
            with open(f, "rb") as text, open(f + ".tsv", "wb") as out:
                subprocess.run([wordfreq], stdin=text, stdout=out, check=True)
            reports.append(f + ".tsv")
        check.same("wordfreq-merge", [merge, "--words", *reports], want)
        check.same("wordfreq-merge --memory=16K", [merge, "--words", "--memory=16K", *reports], want)
        check.fails("wordfreq-merge --memory=16K -T missing", [merge, "--words", "--memory=16K", "-T", os.path.join(work, "missing"), *reports],
                    f"wordfreq-merge: {os.path.join(work, 'missing')}: No such file or directory\n")
        # With --fold, the words folded once cut.
        if run([parallel, "--fold", "/dev/null"])[0] == 0:
            folded = run([merge, "--fold"], want)[1]
            check.same("--words --fold", [parallel, "--words", "--fold", "-j", "4", *files], folded)
            check.same("wordfreq-merge --words --fold --memory=16K", [merge, "--words", "--fold", "--memory=16K", *reports], folded)
    finally:
        shutil.rmtree(work)
    sys.exit(1 if check.failed else 0)


if __name__ == "__main__":
    main()
