"""The reports of --format=csv and of the default tsv, loaded by Python's
csv module, pandas and the sqlite3 shell as the README loads them, must
give back every word's bytes and count, in the report's order: words
holding quotes and commas, NUL, every byte from 0x80 to 0xFF, and words
that loaders take for something else (NA, nan, null, numbers, #).  CR
and LF never lie in a word: the count splits at them.  The loaders that
end a word at a NUL byte (sqlite3's .import, pandas' C engine), as the
README says, are held to the words without NUL.

    usage: csv_test.py WORDFREQ-PARALLEL WORDFREQ-MERGE

Skipped (77) where pandas or sqlite3 is missing (Debian: python3-pandas,
sqlite3).
"""

import csv
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

try:
    import pandas
except ImportError:
    pandas = None

WORDS = [b'"', b'""', b'a"b', b'"quoted"', b'x,y', b',', b'","', b"\0", b"a\0b", b"NA", b"nan", b"null", b"NULL", b"N/A", b"NaN",
         b"None", b"#", b"#x", b"1e5", b"007", b"-1", b"0x10", b"=1+1", b"'", b"a;b", b"\\", b"\\N"]
WORDS += [bytes([b]) for b in range(0x80, 0x100)] + [b"x" + bytes([b]) + b'"' for b in range(0x80, 0x100)]


def text(words):
    """Each word as many times as its place in the list, some at once,
    with CR between words too."""
    parts = []
    for i, w in enumerate(words):
        parts += [w] * (1 + i % 7)
    return b"\r\n".join(parts) + b"\r" + b"cr\rlf\n"


def as_bytes(word):
    return word.encode("utf-8", errors="surrogateescape")


def from_csv_module(path, tsv, _directory=None):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as report:
        if tsv:
            rows = list(csv.reader(report, delimiter="\t", quoting=csv.QUOTE_NONE))
        else:
            rows = list(csv.reader(report))
            assert rows[0] == ["word", "count"], rows[0]
            rows = rows[1:]
    return [(as_bytes(w), int(n)) for w, n in rows]


def from_pandas(path, tsv, engine):
    na = dict(keep_default_na=False, na_filter=False, dtype={"word": str, "count": "int64"}, encoding_errors="surrogateescape")
    if tsv:
        frame = pandas.read_csv(path, sep="\t", header=None, names=["word", "count"], quoting=csv.QUOTE_NONE, engine=engine, **na)
    else:
        frame = pandas.read_csv(path, engine=engine, **na)
    assert str(frame["count"].dtype) == "int64"
    return [(as_bytes(w), int(n)) for w, n in zip(frame["word"], frame["count"])]


def from_sqlite3(path, tsv, directory):
    db = os.path.join(directory, "report.db")
    if os.path.exists(db):
        os.unlink(db)
    load = (".mode ascii\n.separator \"\\t\" \"\\n\"\n.import " + path + " report\n") if tsv else (".import --csv --skip 1 " + path + " report\n")
    subprocess.run(["sqlite3", db], input=("CREATE TABLE report(word TEXT, count INTEGER);\n" + load).encode(), check=True, capture_output=True)
    connection = sqlite3.connect(db)
    connection.text_factory = bytes
    rows = connection.execute("SELECT word, count, typeof(count) FROM report ORDER BY rowid").fetchall()
    connection.close()
    assert all(kind == b"integer" for _, _, kind in rows), "a count not stored as an integer"
    return [(w, n) for w, n, _ in rows]


def main():
    parallel, merge = sys.argv[1:3]
    if pandas is None or shutil.which("sqlite3") is None:
        print("skipped: pandas or sqlite3 is missing (Debian: python3-pandas, sqlite3)")
        return 77
    failures = 0
    # The loaders, and whether they keep a NUL byte in a word: those that
    # do not are given the words without NUL.
    loaders = {
        "csv module": (from_csv_module, True),
        "pandas, python engine": (lambda path, tsv, _: from_pandas(path, tsv, "python"), True),
        "pandas, c engine": (lambda path, tsv, _: from_pandas(path, tsv, "c"), False),
        "sqlite3 .import": (from_sqlite3, False),
    }
    with tempfile.TemporaryDirectory() as directory:
        for with_nul in (True, False):
            words = [w for w in WORDS if with_nul or b"\0" not in w]
            source = os.path.join(directory, "text")
            with open(source, "wb") as f:
                f.write(text(words))
            plain = subprocess.run([parallel, source], capture_output=True, check=True).stdout
            expected = [(line.rpartition(b"\t")[0], int(line.rpartition(b"\t")[2])) for line in plain.splitlines()]
            assert (b"cr", 1) in expected and (b"lf", 1) in expected and len(expected) == len(words) + 2
            for fmt in ("csv", "tsv"):
                tsv = fmt == "tsv"
                path = os.path.join(directory, "report." + fmt)
                for name, args, stdin in ((f"wordfreq-parallel --format={fmt}", [parallel, "-j", "3", f"--format={fmt}", source], None),
                                          (f"wordfreq-merge --format={fmt}", [merge, f"--format={fmt}"], plain)):
                    with open(path, "wb") as out:
                        subprocess.run(args, input=stdin, stdout=out, check=True)
                    for loader, (load, takes_nul) in loaders.items():
                        if with_nul and not takes_nul:
                            continue
                        got = load(path, tsv, directory)
                        if got != expected:
                            failures += 1
                            first = next((i for i, (g, w) in enumerate(zip(got, expected)) if g != w), min(len(got), len(expected)))
                            print(f"{name}, loaded by {loader}: row {first + 1} differs: got {got[first:first + 1]}, "
                                  f"expected {expected[first:first + 1]} ({len(got)} rows, expected {len(expected)})")
    if failures == 0:
        print(f"{len(WORDS) + 2} words in csv and tsv, from wordfreq-parallel and wordfreq-merge, loaded exactly by the csv module, pandas and sqlite3")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
