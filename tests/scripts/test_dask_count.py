"""Tests of contrib/dask-count: its range rule, without Dask; its report,
through a local cluster of 3 workers, byte for byte against wordfreq and
wordfreq-merge, of files, globs and streams (named pipes, files of /proc);
and its failures, a lost worker among them.

  /usr/bin/python3 tests/test_dask_count.py WORDFREQ WORDFREQ_MERGE WORDFREQ_PARALLEL DASK_COUNT

runs them with pytest, or exits 77 (skipped) when Dask, fsspec or pytest
is missing (Debian: python3-dask python3-distributed python3-fsspec
python3-pytest).  Everything they write, pytest's folders and every
temporary file of the programs they run (TMPDIR), is in one folder,
removed at the end.
"""

import collections
from urllib.parse import quote, unquote
import importlib.machinery
import importlib.util
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

if __name__ == "__main__":  # before pytest is imported: it may be missing too
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
        import fsspec  # noqa: F401
        import pytest
    except ImportError as e:
        print(f"skipped: {e.name} is missing (Debian: python3-dask python3-distributed python3-fsspec python3-pytest)")
        sys.exit(77)

import pytest

WORDFREQ = os.environ.get("WORDFREQ", "wordfreq")
WORDFREQ_MERGE = os.environ.get("WORDFREQ_MERGE", "wordfreq-merge")
WORDFREQ_PARALLEL = os.environ.get("WORDFREQ_PARALLEL", "wordfreq-parallel")
DASK_COUNT = os.environ.get("DASK_COUNT", os.path.join(os.path.dirname(__file__), "..", "..", "contrib", "dask-count"))


def load_dask_count():
    sys.dont_write_bytecode = True  # no __pycache__ beside the script
    loader = importlib.machinery.SourceFileLoader("dask_count", DASK_COUNT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("dask_count", loader))
    loader.exec_module(module)
    return module


dask_count_module = load_dask_count()
import wordfreq_dask  # noqa: E402  (beside the script, which put it on the path)


def test_sizes_as_the_table_says():
    """--block-size takes sizes as every program does: the shared table's
    texts mean their bytes, or are no size; a size of 0 is refused too."""
    table = pathlib.Path(__file__).parent.parent / "support" / "sizes.tsv"
    rows = [line.split("\t") for line in table.read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
    assert len(rows) > 20
    for text, bytes_ in rows:
        expected = None if bytes_ == "-" else int(bytes_)
        assert dask_count_module.size_in_bytes(text) == expected, text
        if expected:
            assert dask_count_module.size_with_suffix(text) == expected
        else:
            with pytest.raises(ValueError):
                dask_count_module.size_with_suffix(text)


def wordfreq(data):
    return subprocess.run([WORDFREQ], input=data, capture_output=True, check=True).stdout


def report_of_files(paths):
    """The report of the files, each file's end ending a word: their
    reports summed by wordfreq-merge."""
    contents = []
    for path in paths:
        with open(path, "rb") as f:
            contents.append(f.read())
    return report_of_contents(contents)


def report_of_contents(contents):
    """The report of inputs, each one's end ending a word."""
    reports = b"".join(wordfreq(data) for data in contents)
    return subprocess.run([WORDFREQ_MERGE], input=reports, capture_output=True, check=True).stdout


# The range rule: each range's words are the words whose first byte lies
# in it, so that the ranges' words, in order, are the file's words, and
# their counts are wordfreq's, however the file is cut.
RANGE_INPUTS = {
    "empty": b"",
    "separators only": b" \t\n\v\f\r \r\n",
    "one word": b"word",
    "CR-only line ends": b"one two\rthree\r\rfour five\r" * 20,
    "ends inside a word": b"a bb ccc dddd\neeeee ffffff ggggggg",
    "random bytes": bytes(range(256)) + random.Random(19).randbytes(3000) + bytes(range(256)),
}


@pytest.mark.parametrize("name", RANGE_INPUTS)
def test_range_rule(name):
    data = RANGE_INPUTS[name]
    counts = collections.Counter(data.split())
    report = b"".join(w + b"\t" + str(n).encode() + b"\n" for w, n in sorted(counts.items(), key=lambda c: (-c[1], c[0])))
    assert wordfreq(data) == report  # bytes.split() cuts at wordfreq's separators
    starts = [(m.start(), m.group()) for m in re.finditer(rb"[^ \t\n\v\f\r]+", data)]
    read_at = lambda at, n: data[at : at + n]
    for block in sorted({*range(1, 13), *(len(data) + d for d in (-2, -1, 0, 1, 2) if len(data) + d > 0)}):
        words = []
        for start, stop in wordfreq_dask.ranges(len(data), block):
            begin, end = wordfreq_dask.owned_range(read_at, len(data), start, stop)
            assert data[begin:end].split() == [w for at, w in starts if start <= at < stop], f"block size {block}, range {start}-{stop}"
            words += data[begin:end].split()
        assert words == data.split(), f"block size {block}"


# Through a local cluster of 3 workers, started once for the module.
@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    import logging

    from distributed import LocalCluster

    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL, local_directory=tmp_path_factory.mktemp("workers"))
    yield cluster.scheduler_address
    cluster.close()


def dask_count(args, scheduler=None, timeout=120, **env):
    argv = ["/usr/bin/python3", DASK_COUNT, *(["--scheduler", scheduler] if scheduler else []), *args]
    environment = {**os.environ, **PROGRAMS, **env}
    return subprocess.run(argv, capture_output=True, env=environment, timeout=timeout)


PROGRAMS = {"WORDFREQ_MERGE": WORDFREQ_MERGE, "WORDFREQ_PARALLEL": WORDFREQ_PARALLEL}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Files of hostile words: NUL, high bytes, CR-only line ends, a word
    of 3 MB, files whose words would join if concatenated, an empty one."""
    d = tmp_path_factory.mktemp("corpus")
    rng = random.Random(7)
    files = {
        "text": b"".join(b"a\0b caf\xc3\xa9 \xff%d x\r\nThe the\tend. \x80\x01 w%d\v\f" % (i % 97, rng.randrange(3000)) for i in range(20000)),
        "cr": b"one two\rthree\r" * 5000,
        "empty": b"",
        "part1": b"joined wor",
        "part2": b"d here",
        "long": b"short " + b"L" * 3_000_000 + b" short\n" + b"L" * 3_000_000,
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d


@pytest.mark.parametrize("partitions", ["1", "3"])
def test_report_is_exact(scheduler, corpus, partitions):
    paths = [str(corpus / n) for n in ("text", "cr", "empty", "part1", "part2", "long")]
    done = dask_count(["--block-size", "64K", "--partitions", partitions, *paths], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files(paths)


def test_urls_and_globs(scheduler, corpus):
    done = dask_count([f"file://{corpus}/text", f"{corpus}/part*", f"file://{corpus}/c?"], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text", corpus / "part1", corpus / "part2", corpus / "cr"])


# Names that hold glob characters: a name that exists is taken as it
# stands; one that does not is a glob.
GLOB_CASES = {
    "names that exist, beside the files their globs match; a glob": ("beside", ["data[1].txt", "a*", "dat?[1].txt"], ["data[1].txt", "a*", "data1.txt"]),
    "a name that exists alone: a path, a file:// URL, after --": ("alone", ["data[1].txt", "file://data[1].txt", "--", "data[1].txt"], ["data[1].txt"] * 3),
    "a glob that matches nothing": ("alone", ["data[2].txt"], "data[2].txt: No such file or directory"),
    "a [ never closed matches nothing": ("alone", ["data[1.txt"], "data[1.txt: No such file or directory"),
}


@pytest.mark.parametrize("case", GLOB_CASES)
def test_names_with_glob_characters(scheduler, tmp_path, case):
    where, args, expected = GLOB_CASES[case]
    files = {"data[1].txt": b"literal name\n", "data1.txt": b"globbed one\n", "a*": b"star\n", "ab": b"globbed ab\n"}
    for name, data in files.items():
        if where == "beside" or name == "data[1].txt":
            (tmp_path / name).write_bytes(data)

    def in_tmp_path(arg):
        if arg == "--":
            return arg
        if arg.startswith("file://"):
            return f"file://{tmp_path}/{arg[len('file://'):]}"
        return f"{tmp_path}/{arg}"

    done = dask_count([in_tmp_path(a) for a in args], scheduler)
    if isinstance(expected, str):
        expect_failure(done, f"dask-count: {tmp_path}/{expected}")
    else:
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout == report_of_files([tmp_path / name for name in expected])


class Pipes:
    """Named pipes in a directory, each written by a thread once it is
    opened: its contents in pieces of random sizes, or, for None, words
    until the reader stops reading."""

    def __init__(self, directory, contents):
        self.paths = [str(directory / f"pipe{i}") for i in range(len(contents))]
        self.threads = []
        for path, data in zip(self.paths, contents):
            os.mkfifo(path)
            self.threads.append(threading.Thread(target=self.write, args=(path, data), daemon=True))
            self.threads[-1].start()

    @staticmethod
    def write(path, data):
        rng = random.Random(path)
        try:
            with open(path, "wb", buffering=0) as pipe:
                if data is None:
                    while True:
                        pipe.write(b"endless words\n" * 4096)
                at = 0
                while at < len(data):
                    n = rng.randrange(1, 100_000)
                    pipe.write(data[at : at + n])
                    at += n
        except BrokenPipeError:
            pass  # the reader is gone

    def close(self):
        for path, thread in zip(self.paths, self.threads):
            if thread.is_alive():  # a writer whose pipe was never opened: open it, and let it go
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            thread.join(timeout=10)
            assert not thread.is_alive()


@pytest.fixture
def process_with_environment():
    """A process whose /proc environ file, of size 0, holds 600 KB of
    words and a word of 120 KB."""
    rng = random.Random(11)
    environment = {f"WORDS{i}": " ".join(f"w{rng.randrange(5000)}" for _ in range(18000)) for i in range(6)}
    environment["LONG"] = "L" * 120_000
    process = subprocess.Popen(["sleep", "300"], env=environment)
    yield process.pid
    process.kill()
    process.wait()


# Each stream in 64K blocks, or more: a word longer than a block, words
# cut by the block size, CR-only line ends, a stream that ends inside a
# word, before a file that begins with one.
STREAM = (
    b"".join(b"a\0b caf\xc3\xa9 \xff%d x\r\nThe the\tend. \x80\x01 w%d\v\f" % (i % 97, i % 3001) for i in range(6000))
    + b"L" * 300_000
    + b" " + b"one two\rthree\r" * 5000
    + b"joined wor"
)
# The inputs of a run: the contents of its pipes, and its names: a pipe's
# index, a file of the corpus, or a file of /proc.
STREAM_CASES = {
    "pipes beside files, an empty one": ([STREAM, STREAM, b"d here " * 30000, b""], ["text", 0, "part2", 1, "long", 2, 3, "part2"]),
    "files of /proc": ([], ["/proc/version", "/proc/PID/environ", "part2"]),
}


@pytest.mark.parametrize("case", STREAM_CASES)
def test_streams(scheduler, corpus, tmp_path, process_with_environment, case):
    """Files whose size says nothing of their content, read to their end
    by this program: each in blocks cut after a separator, its end ending
    a word, counted as wordfreq counts it."""
    contents, names = STREAM_CASES[case]
    pipes = Pipes(tmp_path, contents)
    paths = [pipes.paths[n] if isinstance(n, int) else n.replace("PID", str(process_with_environment)) if n.startswith("/") else str(corpus / n) for n in names]
    try:
        done = dask_count(["--block-size", "64K", "--partitions", "3", *paths], scheduler)
    finally:
        pipes.close()
    assert (done.returncode, done.stderr) == (0, b"")
    files = {path: pathlib.Path(path).read_bytes() for n, path in zip(names, paths) if not isinstance(n, int)}
    assert done.stdout == report_of_contents([contents[n] if isinstance(n, int) else files[path] for n, path in zip(names, paths)])


def peak_memory(pid="self"):
    """The peak of the resident memory of a process, in bytes, or 0 once
    it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next((int(line.split()[1]) << 10 for line in f if line.startswith("VmHWM:")), 0)
    except OSError:
        return 0


def test_a_stream_is_not_held(scheduler, tmp_path):
    """A stream of 192 MB, in blocks of 4M: neither this program nor the
    scheduler (in this process) ever holds it all."""
    size = 192 << 20
    piece = b"".join(b"w%d " % (i % 1000) for i in range(100_000)) + b"\n"
    contents = piece * (size // len(piece) + 1)
    expected = report_of_contents([contents])
    pipes = Pipes(tmp_path, [memoryview(contents)])
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak of this process starts again from now
        base = peak_memory()
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size", "4M", pipes.paths[0]]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            run = subprocess.Popen(argv, stdout=out, stderr=err, env={**os.environ, **PROGRAMS})
            peak = 0
            while run.poll() is None:  # its peak, which it takes with it when it ends
                peak = max(peak, peak_memory(run.pid))
                time.sleep(0.02)
            out.seek(0)
            err.seek(0)
            assert (run.returncode, err.read()) == (0, b"")
            assert out.read() == expected
        scheduler_growth = peak_memory() - base
    finally:
        pipes.close()
    assert 0 < peak < size, "this program held the stream"
    assert scheduler_growth < size // 2, "the scheduler held the stream"


def test_stream_failures(scheduler, tmp_path):
    """A stream that fails to be read, and a block that fails to be
    counted, which ends the run before the stream's end, if ever."""
    expect_failure(dask_count(["/proc/self/mem"], scheduler), "dask-count: /proc/self/mem: Input/output error")
    failing = tmp_path / "failing"
    failing.write_text(f'#!/bin/sh\n{CHECKS}cat >/dev/null\necho "wordfreq: out of memory" >&2\nexit 1\n')
    failing.chmod(0o755)
    pipes = Pipes(tmp_path, [None])
    try:
        done = dask_count(["--block-size", "64K", pipes.paths[0]], scheduler, timeout=60, WORDFREQ_PARALLEL=str(failing))
    finally:
        pipes.close()
    # The blocks are counted at once, three at a time: the one told is the
    # first whose failure the client hears of, not always the stream's first.
    assert re.fullmatch(f"dask-count: {re.escape(pipes.paths[0])} bytes [0-9]+-[0-9]+: {re.escape(str(failing))} failed \\(exit status 1\\): wordfreq: out of memory\n", done.stderr.decode()), done.stderr
    expect_failure(done, "")


def test_standard_input(scheduler, corpus):
    """"-" is standard input, a stream, as for wordfreq-parallel; gzip data
    there is refused, since a stream is read once and cut into blocks."""
    text = (corpus / "text").read_bytes()
    done = subprocess.run(["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size=64K", "-", str(corpus / "cr")], input=text, capture_output=True, env={**os.environ, **PROGRAMS}, timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text", corpus / "cr"])
    done = subprocess.run(["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "-"], input=compressed(text)["gzip"], capture_output=True, env={**os.environ, **PROGRAMS}, timeout=120)
    expect_failure(done, "dask-count: -: gzip data on a stream, which is not decompressed: name a file, or count it with wordfreq-parallel -z\n")


def test_version():
    """The version of the project, which the wordfreq-merge it runs tells."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
        version = re.search(r"project\(wordfreq VERSION (\S+)", f.read())[1]
    merge = subprocess.run([WORDFREQ_MERGE, "--version"], capture_output=True, check=True).stdout
    assert merge.startswith(f"wordfreq-merge (wordfreq) {version}\n".encode())
    for option in ("--version", "--vers"):
        done = dask_count([option])
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout == f"wordfreq-dask-count (wordfreq) {version}\nLicense MIT.\n".encode()
    expect_failure(dask_count(["--version"], WORDFREQ_MERGE="/nonexistent/wordfreq-merge"), "dask-count: /nonexistent/wordfreq-merge: No such file or directory")


def test_help():
    done = dask_count(["--he"])
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"Usage: dask-count [OPTION]... PATH_OR_URL...\n")


def expect_failure(done, message):
    assert done.returncode == 1
    assert done.stdout == b""
    assert message in done.stderr.decode(errors="replace"), done.stderr


def test_failures(scheduler, corpus, tmp_path):
    failing = tmp_path / "failing"
    failing.write_text(f'#!/bin/sh\n{CHECKS}cat >/dev/null\necho "wordfreq: read error: Input/output error" >&2\nexit 1\n')
    failing.chmod(0o755)
    text = str(corpus / "text")
    for args in ([text], ["--block-size=64K", text]):  # whole, and in ranges
        done = dask_count(args, scheduler, **counting(failing))
        assert re.fullmatch(f"dask-count: {re.escape(text)} bytes [0-9]+-[0-9]+: {re.escape(str(failing))} failed \\(exit status 1\\): wordfreq: read error: Input/output error\n", done.stderr.decode()), done.stderr
        expect_failure(done, "")
    done = dask_count(["--block-size=64K", text], scheduler, WORDFREQ_MERGE=str(failing))  # the split of a range's report
    assert re.fullmatch(f"dask-count: {re.escape(text)} bytes [0-9]+-[0-9]+: {re.escape(str(failing))} failed \\(exit status 1\\): wordfreq: read error: Input/output error\n", done.stderr.decode()), done.stderr
    expect_failure(done, "")
    sums_fail = tmp_path / "sums-fail"  # the sums of the partitions, on the workers
    sums_fail.write_text(f'#!/bin/sh\ncase "$1" in --split=*|--ranked) exec "{WORDFREQ_MERGE}" "$@";; esac\ncat >/dev/null\necho "wordfreq-merge: out of memory" >&2; exit 1\n')
    sums_fail.chmod(0o755)
    expect_failure(dask_count(["--block-size=64K", text], scheduler, WORDFREQ_MERGE=str(sums_fail)), f"dask-count: the sum of a partition: {sums_fail} failed (exit status 1): wordfreq-merge: out of memory\n")
    last_fails = tmp_path / "last-merge-fails"  # the merge of the partitions, on this machine
    last_fails.write_text(f'#!/bin/sh\n[ "$1" != --ranked ] || {{ echo "wordfreq-merge: out of memory" >&2; exit 1; }}\nexec "{WORDFREQ_MERGE}" "$@"\n')
    last_fails.chmod(0o755)
    expect_failure(dask_count([text], scheduler, WORDFREQ_MERGE=str(last_fails)), "--ranked failed: wordfreq-merge: out of memory")
    expect_failure(dask_count([text, str(tmp_path / "missing")], scheduler), f"dask-count: {tmp_path}/missing: No such file or directory")
    expect_failure(dask_count([f"{tmp_path}/none*"], scheduler), f"{tmp_path}/none*: No such file or directory")
    expect_failure(dask_count([str(tmp_path)], scheduler), f"{tmp_path}: Is a directory")
    expect_failure(dask_count(["--bogus", text], scheduler), "unrecognized option: --bogus")
    killed = tmp_path / "killed"
    killed.write_text(f"#!/bin/sh\n{CHECKS}kill -9 $$\n")
    killed.chmod(0o755)
    done = dask_count([text], scheduler, **counting(killed))
    assert re.fullmatch(f"dask-count: {re.escape(text)} bytes 0-[0-9]+: {re.escape(str(killed))} failed \\(killed by SIGKILL\\)\n", done.stderr.decode()), done.stderr


def test_worker_lost_mid_run(scheduler, corpus, tmp_path):
    """A worker killed while it counts: its tasks run again elsewhere and
    the report is exact, or the run fails with a message; never a wrong
    report."""
    marks = tmp_path / "marks"
    slow = tmp_path / "slow-wordfreq"
    slow.write_text(f'#!/bin/sh\n{CHECKS}echo $PPID >> "{marks}"\nsleep 0.3\n{REAL}')
    slow.chmod(0o755)
    paths = [str(corpus / "text"), str(corpus / "cr")]
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size", "32K", *paths]
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS, "WORDFREQ_PARALLEL": str(slow)})
    deadline = time.monotonic() + 60
    while not (marks.exists() and marks.read_text().count("\n") >= 3) and time.monotonic() < deadline:
        time.sleep(0.05)
    os.kill(int(marks.read_text().split()[2]), signal.SIGKILL)  # a worker with tasks done and one running
    out, err = run.communicate(timeout=120)
    if run.returncode == 0:
        assert out == report_of_files(paths)
    else:
        assert (run.returncode, out) == (1, b"") and err


def test_worker_lost_while_a_stream_is_counted(scheduler, tmp_path):
    """A worker killed while it counts a block of a pipe: the report is
    exact, or the run fails, telling that a stream's blocks cannot be
    counted again."""
    marks = tmp_path / "marks"
    slow = tmp_path / "slow-wordfreq"
    slow.write_text(f'#!/bin/sh\n{CHECKS}echo $PPID >> "{marks}"\nsleep 0.3\n{REAL}')
    slow.chmod(0o755)
    contents = b"".join(b"w%d x%d\n" % (i % 1000, i % 7) for i in range(100_000))
    pipes = Pipes(tmp_path, [contents])
    try:
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size", "64K", pipes.paths[0]]
        run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS, "WORDFREQ_PARALLEL": str(slow)})
        deadline = time.monotonic() + 60
        while not (marks.exists() and marks.read_text().count("\n") >= 3) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(int(marks.read_text().split()[2]), signal.SIGKILL)  # a worker that counts a block
        out, err = run.communicate(timeout=120)
    finally:
        pipes.close()
    if run.returncode == 0:
        assert out == report_of_contents([contents])
    else:
        assert (run.returncode, out) == (1, b"")
        assert err.decode() == "dask-count: a worker was lost that held a block of a stream or its counts, which cannot be counted again: a stream is read only once\n"


# A cluster of its own for a test to kill: it prints its scheduler's
# address; its workers' files are in the folder that it is in.
CLUSTER = """
import logging, os, signal
from distributed import LocalCluster
if __name__ == "__main__":
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0", silence_logs=logging.CRITICAL, local_directory=os.path.dirname(__file__))
    print(cluster.scheduler_address, flush=True)
    signal.pause()
"""


def test_cluster_lost_mid_run(corpus, tmp_path):
    """The scheduler killed while the ranges are counted: a message, exit
    status 1, and nothing on standard output."""
    (tmp_path / "cluster.py").write_text(CLUSTER)
    cluster = subprocess.Popen(["/usr/bin/python3", str(tmp_path / "cluster.py")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = cluster.stdout.readline().strip()
        marks = tmp_path / "marks"
        slow = tmp_path / "slow-wordfreq"
        slow.write_text(f'#!/bin/sh\n{CHECKS}echo >> "{marks}"\nsleep 0.3\n{REAL}')
        slow.chmod(0o755)
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", address, "--block-size", "32K", str(corpus / "text")]
        run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS, "WORDFREQ_PARALLEL": str(slow)})
        deadline = time.monotonic() + 60
        while not marks.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        cluster.kill()
        cluster.wait()
    out, err = run.communicate(timeout=120)
    assert (run.returncode, out) == (1, b"")
    assert err.decode() == "dask-count: the cluster was lost: its scheduler cancelled the tasks or stopped answering\n"


class RangeServer:
    """An HTTP server on 127.0.0.1 of the files of a folder, with byte
    ranges, as fsspec reads a file; a file named forbidden* answers its
    HEAD but refuses each GET with 403, and every file asks for the header
    X-Token: secret when the server is made with token=True.  With
    ranges="none" it ignores Range, sending each file whole with status
    200; with "first", it does so from the second ranged GET of a file
    on; with length=False it tells no Content-Length, and closes the
    connection after each reply."""

    def __init__(self, root, token=False, ranges="all", length=True):
        import http.server

        ranged = collections.Counter()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if length else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def send_file(self, head):
                path = root / unquote(self.path.lstrip("/"))
                if token and self.headers.get("X-Token") != "secret":
                    return self.send_error(401)
                if not path.is_file():
                    return self.send_error(404)
                if path.name.startswith("forbidden") and not head:
                    return self.send_error(403)
                data = path.read_bytes()
                wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                if wanted and not head:
                    ranged[path] += 1
                if ranges == "none" or (ranges == "first" and ranged[path] > 1):
                    wanted = None
                start, stop = (int(wanted[1]), min(len(data), int(wanted[2] or len(data) - 1) + 1)) if wanted else (0, len(data))
                self.send_response(206 if wanted else 200)
                if length:
                    self.send_header("Content-Length", str(stop - start))
                if wanted:
                    self.send_header("Content-Range", f"bytes {start}-{stop - 1}/{len(data)}")
                self.end_headers()
                if not head:
                    self.wfile.write(data[start:stop])

            def do_HEAD(self):
                self.send_file(True)

            def do_GET(self):
                self.send_file(False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_servers_that_ignore_ranges_or_tell_no_size(scheduler, corpus, tmp_path):
    """A server that ignores byte ranges (Python's http.server, which
    answers each GET with the whole file), or that tells no size (no
    Content-Length, as a page made as it is sent): each file is read
    whole, once, compressed ones decompressed; the report is exact.  A
    server that honours the first range asked and ignores the next is
    refused, never taken for the range."""
    import http.server

    text = (corpus / "text").read_bytes()
    (tmp_path / "text").write_bytes(text)
    (tmp_path / "cr").write_bytes((corpus / "cr").read_bytes())
    (tmp_path / "text.gz").write_bytes(compressed(text)["gzip"])
    names = ["text", "cr", "text.gz"]
    expected = report_of_contents([text, (corpus / "cr").read_bytes(), text])

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(tmp_path), **kwargs)

        def log_message(self, *args):
            pass

    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    servers = [RangeServer(tmp_path, ranges="none"), RangeServer(tmp_path, length=False)]
    try:
        for url in (f"http://127.0.0.1:{plain.server_address[1]}", *(s.url for s in servers)):
            done = dask_count(["--block-size=64K", *(f"{url}/{n}" for n in names)], scheduler)
            assert (done.returncode, done.stderr) == (0, b""), url
            assert done.stdout == expected, url
    finally:
        plain.shutdown()
        plain.server_close()
        for server in servers:
            server.close()
    server = RangeServer(tmp_path, ranges="first")
    try:
        done = dask_count(["--block-size=64K", f"{server.url}/text"], scheduler)
    finally:
        server.close()
    expect_failure(done, f"dask-count: {server.url}/text bytes ")
    expect_failure(done, ": the server ignores byte ranges (HTTP status 200 to a ranged GET)\n")


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_http_and_its_failures(scheduler, corpus, tmp_path):
    """Files over HTTP, whole and in ranges, with a header given as a
    storage option; a status refused mid-run, a connection refused and a
    network unreachable, each told by its URL and reason."""
    (tmp_path / "text").write_bytes((corpus / "text").read_bytes())
    (tmp_path / "forbidden").write_bytes(b"never read\n")
    server = RangeServer(tmp_path, token=True)
    try:
        done = dask_count(["--block-size=64K", "--storage-option", 'headers={"X-Token": "secret"}', f"{server.url}/text", str(corpus / "cr")], scheduler)
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout == report_of_files([corpus / "text", corpus / "cr"])
        expect_failure(dask_count([f"{server.url}/text"], scheduler), f"dask-count: {server.url}/text: HTTP status 401 Unauthorized\n")
        done = dask_count(["--storage-option", 'headers={"X-Token": "secret"}', f"{server.url}/forbidden"], scheduler)
        expect_failure(done, f"dask-count: {server.url}/forbidden bytes 0-11: HTTP status 403 Forbidden\n")
    finally:
        server.close()
    for url, message in ((f"http://127.0.0.1:{free_port()}/text", "Connection refused"), ("http://224.0.0.1/text", "Network is unreachable")):
        expect_failure(dask_count([url], scheduler), f"dask-count: {url}: {message}\n")


def test_a_missing_driver_is_named_before_the_cluster(tmp_path):
    """s3:// without s3fs, or a protocol that fsspec does not know: told
    at once, though the scheduler named does not exist."""
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    for url in ("s3://bucket/text", "nosuch://text"):
        protocol = url.split(":")[0]
        expect_failure(dask_count([url], nowhere), f"dask-count: {url}: no fsspec driver for {protocol}:// is installed here (")


def compressed(data):
    """data in each format that wordfreq-parallel -z decompresses, made by
    the compressors' own programs (pzstd's begins with a skippable frame)."""
    import shutil

    made = {}
    for name, argv in (("gzip", ["gzip", "-c"]), ("bzip2", ["bzip2", "-c"]), ("xz", ["xz", "-c"]), ("zstd", ["zstd", "-q", "-c"]), ("pzstd", ["pzstd", "-q", "-c"])):
        if shutil.which(argv[0]):
            made[name] = subprocess.run(argv, input=data, capture_output=True, check=True).stdout
    return made


def report_of_decompressed(paths):
    """The report of the files as wordfreq-parallel -z counts them."""
    return subprocess.run([WORDFREQ_PARALLEL, "-z", *map(str, paths)], capture_output=True, check=True).stdout


def test_compressed_files_and_chained_urls(scheduler, corpus, tmp_path):
    """Compressed data is told by its bytes, whatever its name, and counted
    as wordfreq-parallel -z counts it, on the workers: as a file whole, by
    one task, however small the block size (a file of 300 KB of gzip data
    named with no suffix, beside small ones), over HTTP too; a name that
    ends in .gz is counted as it is when its bytes are not compressed.  A
    chained URL reaches the workers as given."""
    import zipfile

    text = (corpus / "text").read_bytes()
    paths = []
    for name, data in compressed(text).items():
        paths.append(tmp_path / f"text.{name}")
        paths[-1].write_bytes(data)
    assert len(paths) >= 4, "gzip, bzip2, xz and zstd are needed (Debian: gzip bzip2 xz-utils zstd)"
    (tmp_path / "gzip data").write_bytes(compressed(text * 4)["gzip"])
    (tmp_path / "plain.gz").write_bytes(b"not gzip at all\n")
    paths += [tmp_path / "gzip data", tmp_path / "plain.gz"]
    assert (tmp_path / "gzip data").stat().st_size > 256 << 10
    with zipfile.ZipFile(tmp_path / "both.zip", "w") as z:
        z.writestr("cr.txt", (corpus / "cr").read_bytes())
        z.writestr("long.txt", (corpus / "long").read_bytes())
        z.writestr("text.gz", compressed(text)["gzip"])
    chained = [f"zip://cr.txt::file://{tmp_path}/both.zip", f"zip://l*.txt::file://{tmp_path}/both.zip", f"zip://text.gz::file://{tmp_path}/both.zip"]
    expected = subprocess.run([WORDFREQ_MERGE], input=report_of_decompressed(paths) + report_of_contents([(corpus / "cr").read_bytes(), (corpus / "long").read_bytes(), text]), capture_output=True, check=True).stdout
    done = dask_count(["--block-size=64K", *map(str, paths), *chained], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == expected
    assert report_of_decompressed([tmp_path / "gzip data"]) == report_of_contents([text * 4])
    server = RangeServer(tmp_path)
    try:
        done = dask_count(["--block-size=64K", *(f"{server.url}/{quote(p.name)}" for p in paths)], scheduler)
    finally:
        server.close()
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_decompressed(paths)
    (tmp_path / "bad").write_bytes(b"\x1f\x8b not gzip at all")
    expect_failure(dask_count([str(tmp_path / "bad")], scheduler), f"dask-count: {tmp_path}/bad bytes 0-18: {WORDFREQ_PARALLEL} failed (exit status 1): wordfreq-parallel: {tmp_path}/bad: corrupt gzip data\n")
    # A zip archive is refused, by name: its members are counted by URL.
    expect_failure(dask_count([str(tmp_path / "both.zip")], scheduler), f"dask-count: {tmp_path}/both.zip: a zip archive, which is not counted as it is: name its members, as zip://*::file://{tmp_path}/both.zip\n")


def test_no_python_decompressor_is_used(scheduler, corpus, tmp_path):
    """What a .zst file counts as does not depend on Python's zstandard:
    this program without it (a module that fails to import, first on its
    path) counts the file as wordfreq-parallel -z does."""
    fake = tmp_path / "modules"
    fake.mkdir()
    (fake / "zstandard.py").write_text("raise ImportError('no zstandard here')\n")
    (tmp_path / "text.zst").write_bytes(compressed((corpus / "text").read_bytes())["zstd"])
    done = dask_count(["--block-size=64K", str(tmp_path / "text.zst")], scheduler, PYTHONPATH=str(fake))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text"])


def test_many_small_files_in_few_tasks(scheduler, tmp_path):
    """400 files, whose words would join if concatenated, packed into
    tasks of several files each: exact."""
    rng = random.Random(5)
    paths = []
    for i in range(400):
        paths.append(tmp_path / f"f{i:03}")
        paths[-1].write_bytes(b" ".join(b"w%d" % rng.randrange(300) for _ in range(rng.randrange(1, 60))) + b"\r" * (i % 2))
    done = dask_count(["--block-size=4K", f"{tmp_path}/f*"], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files(paths)
    assert wordfreq_dask.plan([(str(p), "local", p.stat().st_size) for p in paths[:50]], 4096) == wordfreq_dask.plan([(str(p), "local", p.stat().st_size) for p in paths[:50]], 4096)
    tasks = wordfreq_dask.plan([(str(p), "local", p.stat().st_size) for p in paths], 4096)
    assert 1 < len(tasks) < len(paths) // 4
    assert [piece[0] for task in tasks for piece in task] == [str(p) for p in paths]


def test_output_failures(scheduler, corpus, tmp_path):
    """Standard output full: a message; a reader that leaves: SIGPIPE, as
    the other programs end, quietly; no temporary folder left."""
    with open("/dev/full", "wb") as full:
        done = subprocess.run(["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, str(corpus / "text")], stdout=full, stderr=subprocess.PIPE, env={**os.environ, "TMPDIR": str(tmp_path)}, timeout=120)
    assert (done.returncode, done.stderr) == (1, b"dask-count: write error: No space left on device\n")
    run = subprocess.Popen(["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, str(corpus / "long"), str(corpus / "text")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "TMPDIR": str(tmp_path)})
    assert run.stdout.read(1)
    run.stdout.close()
    assert (run.wait(timeout=120), run.stderr.read()) == (-signal.SIGPIPE, b"")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def small_tmpdir(tmp_path):
    """A folder on a file system of 256 KiB, or the test is skipped."""
    folder = tmp_path / "small"
    folder.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_full_tmpdir(scheduler, corpus, small_tmpdir):
    """TMPDIR too small for the partitions (a report of 2 MB), or for the
    report beside them (one of 180 KB): the file and the system's reason,
    the final merge's own message read through a pipe; the folder left
    empty."""
    big = small_tmpdir.parent / "big"
    big.write_bytes(b"".join(b"w%d " % i for i in range(200_000)))
    medium = small_tmpdir.parent / "medium"
    medium.write_bytes(b"".join(b"w%d " % i for i in range(20_000)))
    cases = [(big, "1", "/partition-0: No space left on device\n"), (big, "4", "/partition-"), (medium, "4", f"/report: {WORDFREQ_MERGE} --ranked failed: wordfreq-merge: write error: No space left on device\n")]
    for path, partitions, message in cases:
        done = dask_count(["--partitions", partitions, str(path)], scheduler, TMPDIR=str(small_tmpdir))
        expect_failure(done, f"dask-count: {small_tmpdir}/dask-count.")
        expect_failure(done, message)
        expect_failure(done, "No space left on device\n")
        assert list(small_tmpdir.iterdir()) == []


# The end of a script that stands for both wordfreq, which the workers run
# on ranges of files (without arguments), and wordfreq-parallel -z, on
# files whole: it runs the one it stands for.
# A script that stands for wordfreq-parallel, which the workers count
# with, begins with CHECKS: the check of the workers' formats (-z on
# standard input) and the client's look at the files' heads (without -z)
# run the real one; counts (-j1 - for ranges and blocks, -z -j1
# --files0-from=- for files whole) run the script.  It may end with REAL.
CHECKS = f'case "$*" in "-z -j1 -"|"-j1 --files0-from=-") exec "{WORDFREQ_PARALLEL}" "$@";; esac\n'
REAL = f'exec "{WORDFREQ_PARALLEL}" "$@"\n'


def counting(program):
    """The environment in which the workers count with program."""
    return {"WORDFREQ_PARALLEL": str(program)}


def slow_wordfreq(tmp_path, seconds):
    """A wordfreq (and wordfreq-parallel) that marks its start, then waits
    seconds before it counts."""
    marks = tmp_path / "marks"
    slow = tmp_path / "slow-wordfreq"
    slow.write_text(f'#!/bin/sh\n{CHECKS}echo $$ >> "{marks}"\nsleep {seconds}\n{REAL}')
    slow.chmod(0o755)
    return slow, marks


def wait_for(path, lines=1):
    deadline = time.monotonic() + 60
    while not (path.exists() and path.read_text().count("\n") >= lines) and time.monotonic() < deadline:
        time.sleep(0.05)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signals_remove_the_temporary_folder(scheduler, corpus, tmp_path, sig):
    slow, marks = slow_wordfreq(tmp_path, 2)
    work = tmp_path / "tmp"
    work.mkdir()
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, str(corpus / "text")]
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS, **counting(slow), "TMPDIR": str(work)})
    wait_for(marks)
    assert [p.name[:11] for p in work.iterdir()] == ["dask-count."]
    run.send_signal(sig)
    out, err = run.communicate(timeout=60)
    assert (run.returncode, out, err.decode()) == (1, b"", f"dask-count: stopped by {sig.name}\n")
    assert list(work.iterdir()) == []


def test_timeout_names_what_is_stuck(scheduler, corpus, tmp_path):
    slow, marks = slow_wordfreq(tmp_path, 5)
    done = dask_count(["--timeout=1.5", str(corpus / "cr")], scheduler, **counting(slow))
    expect_failure(done, f"dask-count: no progress for 1.5 s: {corpus}/cr bytes 0-70000 on tcp://127.0.0.1:")
    for bad in ("0", "-1", "x"):
        expect_failure(dask_count([f"--timeout={bad}", str(corpus / "cr")], scheduler), f"dask-count: not a number of seconds: {bad}\n")


def test_retries(scheduler, corpus, tmp_path):
    """A count that fails once: the run fails, unless a retry is allowed."""
    once = tmp_path / "fails-once"
    once.write_text(f'#!/bin/sh\n{CHECKS}if mkdir "{tmp_path}/failed" 2>/dev/null; then echo "wordfreq: out of memory" >&2; exit 1; fi\n{REAL}')
    once.chmod(0o755)
    expect_failure(dask_count([str(corpus / "cr")], scheduler, **counting(once)), "wordfreq: out of memory")
    os.rmdir(tmp_path / "failed")
    done = dask_count(["--retries=1", str(corpus / "cr")], scheduler, **counting(once))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "cr"])


def test_the_cluster_as_dask_names_it(scheduler, corpus, tmp_path):
    """--scheduler-file, DASK_SCHEDULER_ADDRESS and dask's configuration
    files: the cluster they name is used, and one that is not there is
    named; --progress tells the dashboard and draws the bar."""
    import json

    expected = report_of_files([corpus / "cr"])
    (tmp_path / "scheduler.json").write_text(json.dumps({"type": "Scheduler", "address": scheduler}))
    config = tmp_path / "config"
    config.mkdir()
    (config / "dask.yaml").write_text(f"scheduler-address: {scheduler}\n")
    for args, env in ((["--scheduler-file", str(tmp_path / "scheduler.json")], {}), ([], {"DASK_SCHEDULER_ADDRESS": scheduler}), ([], {"DASK_CONFIG": str(config)})):
        done = dask_count([*args, str(corpus / "cr")], **env)
        assert (done.returncode, done.stderr) == (0, b"")
        assert done.stdout == expected
    later = tmp_path / "later.json"  # written after the run starts, as by a scheduler starting beside it
    writer = threading.Timer(1.5, lambda: later.write_text(json.dumps({"type": "Scheduler", "address": scheduler})))
    writer.start()
    done = dask_count(["--scheduler-file", str(later), str(corpus / "cr")])
    writer.join()
    assert (done.returncode, done.stdout) == (0, expected)
    assert done.stderr in (b"", f"dask-count: waiting up to 30 s for dask scheduler to write {later}\n".encode())
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    done = dask_count([str(corpus / "cr")], DASK_SCHEDULER_ADDRESS=nowhere, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s", timeout=60)
    expect_failure(done, f"dask-count: the scheduler at {nowhere}: ")
    done = dask_count(["--progress", str(corpus / "cr")], scheduler)
    assert (done.returncode, done.stdout) == (0, expected)
    from distributed import Client

    with Client(scheduler) as client:  # a dashboard needs bokeh, which the scheduler may lack
        told = f"dashboard: {client.dashboard_link}\n".encode() if wordfreq_dask.serves(client.dashboard_link) else b""
    assert done.stderr.startswith(told) and re.match(rb"[^\n]*% Completed", done.stderr[len(told) :]), done.stderr


def test_a_dashboard_is_told_where_it_answers(tmp_path):
    """The page of a dashboard is told where it answers: not where it is a
    404 (a scheduler without bokeh), nor where nothing listens."""
    (tmp_path / "status").write_text("<html></html>\n")
    server = RangeServer(tmp_path)
    try:
        assert [wordfreq_dask.serves(f"{server.url}/{page}") for page in ("status", "missing")] == [True, False]
    finally:
        server.close()
    assert not wordfreq_dask.serves(f"http://127.0.0.1:{free_port()}/status")
    assert not wordfreq_dask.serves(None)


def test_programs_on_each_workers_path(scheduler, corpus, tmp_path):
    """Without WORDFREQ_MERGE and WORDFREQ_PARALLEL, the workers run the
    programs on their own PATH,
    or in --wordfreq-dir; a worker that lacks them is named, before any
    range is counted."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in PROGRAMS.values():
        (bin_dir / os.path.basename(program)).symlink_to(program)
    environment = {k: v for k, v in os.environ.items() if k not in PROGRAMS}
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler]
    done = subprocess.run([*argv, "--wordfreq-dir", str(bin_dir), str(corpus / "cr")], capture_output=True, env={**environment, "WORDFREQ_MERGE": WORDFREQ_MERGE, "WORDFREQ_PARALLEL": WORDFREQ_PARALLEL}, timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "cr"])
    on_path = {**environment, "PATH": f"{bin_dir}:{os.environ['PATH']}"}  # for this machine's programs
    done = subprocess.run([*argv, "--wordfreq-dir", str(tmp_path / "none"), str(corpus / "cr")], capture_output=True, env=on_path, timeout=120)
    expect_failure(done, "dask-count: workers tcp://127.0.0.1:")
    expect_failure(done, f": {tmp_path}/none/wordfreq-merge: No such file or directory, {tmp_path}/none/wordfreq-parallel: No such file or directory\n")
    done = subprocess.run([*argv, str(corpus / "cr")], capture_output=True, env=on_path, timeout=120)  # the workers' PATH lacks them
    expect_failure(done, ": wordfreq-merge not found on its PATH (")
    # This machine's own programs, checked before any cluster is reached.
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    done = subprocess.run([*argv[:2], "--scheduler", nowhere, str(corpus / "cr")], capture_output=True, env={**environment, "PATH": "/nonexistent"}, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", b"dask-count: wordfreq-merge: not found on the PATH of this machine (/nonexistent)\n")
    done = subprocess.run([*argv[:2], "--scheduler", nowhere, str(corpus / "cr")], capture_output=True, env={**environment, "WORDFREQ_MERGE": WORDFREQ_MERGE, "WORDFREQ_PARALLEL": str(tmp_path / "none")}, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (1, b"", f"dask-count: {tmp_path}/none: No such file or directory\n".encode())


def test_the_python_function_on_a_given_client(scheduler, corpus):
    from distributed import Client

    with Client(scheduler) as client:
        paths = [str(corpus / "text"), str(corpus / "cr")]
        assert wordfreq_dask.count(paths, client, wordfreq_merge=WORDFREQ_MERGE, wordfreq_parallel=WORDFREQ_PARALLEL, block_size=100_000) == report_of_files(paths)
        with pytest.raises(wordfreq_dask.Failure, match=f"^{corpus}/missing: No such file or directory$"):
            wordfreq_dask.count([str(corpus / "missing")], client)


@pytest.mark.parametrize("tasks", [32, 33, 1025])
def test_the_tree_of_sums_at_its_fan_in(scheduler, tmp_path, tasks):
    """32 tasks, the tree's fan-in, split their own reports; 33 are summed
    by a level of the tree that splits; 1025 by two levels: each exact."""
    rng = random.Random(tasks)
    line = lambda: b" ".join(b"w%d" % rng.randrange(5000) for _ in range(170))  # noqa: E731
    data = b"".join(line()[:1023].ljust(1023) + b"\n" for _ in range(tasks))
    path = tmp_path / "data"
    path.write_bytes(data)
    assert len(wordfreq_dask.plan(wordfreq_dask.expand([str(path)]), 1024)) == tasks
    done = dask_count(["--block-size=1K", "--partitions=3", str(path)], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_contents([data])


def test_the_scheduler_out_of_reach(tmp_path):
    """A scheduler that refuses the connection is told at once, not after
    distributed's 30 s of retries; a scheduler file that is missing or not
    one that dask scheduler writes is told too; one that takes the
    connection but never answers fails after --timeout seconds."""
    import json
    import socket

    nowhere = f"tcp://127.0.0.1:{free_port()}"
    expect_failure(dask_count([DASK_COUNT], nowhere, timeout=25), f"dask-count: the scheduler at {nowhere}: Connection refused\n")
    missing = tmp_path / "missing.json"  # waited for, as a scheduler starting writes it
    done = dask_count(["--scheduler-file", str(missing), "--timeout=2", DASK_COUNT], timeout=25)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", f"dask-count: waiting up to 2 s for dask scheduler to write {missing}\ndask-count: the scheduler file {missing}: No such file or directory (after 2 s)\n")
    for garbage in (b"", b"null", b"[1]", json.dumps({"address": 5}).encode(), b"\xff{"):
        (tmp_path / "garbage.json").write_bytes(garbage)
        done = dask_count(["--scheduler-file", str(tmp_path / "garbage.json"), DASK_COUNT], timeout=25)
        assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", f"dask-count: the scheduler file {tmp_path}/garbage.json: not a file that dask scheduler --scheduler-file writes (no address in it)\n"), garbage
    with socket.socket() as silent:  # takes connections, never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        done = dask_count(["--timeout=2", str(tmp_path / "garbage.json")], address, timeout=25)
    expect_failure(done, f"dask-count: the scheduler at {address}: ")


@pytest.fixture
def idle_scheduler(tmp_path):
    """A scheduler without workers, started as on a head host: the file
    that it writes its address to."""
    file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", str(file)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (file.exists() and file.read_text().endswith("}")) and time.monotonic() < deadline:
            time.sleep(0.05)
        yield file
    finally:
        scheduler.kill()
        scheduler.wait()


def test_a_cluster_without_workers(corpus, idle_scheduler):
    """A cluster without workers: waited for, saying so, for --timeout
    seconds, else 60, then a failure that says what was waited for."""
    import json

    address = json.loads(idle_scheduler.read_text())["address"]
    waiting = f"dask-count: the cluster at {address} has no worker: waiting up to {{}} s for one to join\n"
    done = dask_count(["--scheduler-file", str(idle_scheduler), "--timeout=2", str(corpus / "cr")], timeout=60)
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", waiting.format(2) + f"dask-count: the cluster at {address}: no worker joined or answered within 2 s\n")
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler-file", str(idle_scheduler), str(corpus / "cr")]
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS})
    try:
        assert run.stderr.readline().decode() == waiting.format(60)
    finally:
        run.send_signal(signal.SIGTERM)
    out, err = run.communicate(timeout=60)
    assert (run.returncode, out, err) == (1, b"", b"dask-count: stopped by SIGTERM\n")


def catches(pid, sig):
    """Whether the process pid has a handler of its own for sig."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(caught >> (sig - 1) & 1)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_while_python_starts(scheduler, corpus, sig):
    """SIGINT or SIGTERM from the moment the handlers are set, while Python
    imports distributed, connects and counts: one line, exit status 1."""
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, str(corpus / "cr")]
    for delay in (0, 0.05, 0.1, 0.2, 0.3):
        run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **PROGRAMS})
        deadline = time.monotonic() + 60
        while not catches(run.pid, signal.SIGTERM) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(delay)
        run.send_signal(sig)
        out, err = run.communicate(timeout=60)
        if run.returncode == 0:  # done before the signal came
            assert (out, err) == (report_of_files([corpus / "cr"]), b"")
        else:
            assert (run.returncode, out, err.decode()) == (1, b"", f"dask-count: stopped by {sig.name}\n"), delay


def test_a_signal_that_python_could_only_print_is_handled_again():
    """A Stopped raised where Python can only print it (a __del__ here;
    once, an import from C code releasing its lock) is not lost: the
    signal comes again, and stops the run where it can."""
    code = f"""
import importlib.machinery, importlib.util, signal, sys, time
loader = importlib.machinery.SourceFileLoader("dask_count", {DASK_COUNT!r})
script = importlib.util.module_from_spec(importlib.util.spec_from_loader("dask_count", loader))
loader.exec_module(script)
script.stopping = None  # as once main() runs
signal.signal(signal.SIGTERM, script.stop)
sys.unraisablehook = script.stop_again
class Late:
    def __del__(self):
        raise script.Stopped("SIGTERM")
Late()
try:
    time.sleep(30)
except script.Stopped as e:
    print("stopped by", e)
"""
    done = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"stopped by SIGTERM\n", b"")


def test_a_signal_in_the_import_machinery_comes_again(tmp_path):
    """A signal that comes while the main thread waits for a module that
    another thread imports (in the import machinery, which C code may call
    and then only print what it raises) is not raised there: it comes
    again once the import is done, and stops the run."""
    (tmp_path / "slow_module.py").write_text("import time\ntime.sleep(1)\n")
    code = f"""
import importlib.machinery, importlib.util, os, signal, sys, threading, time, traceback
sys.path.insert(0, {str(tmp_path)!r})
loader = importlib.machinery.SourceFileLoader("dask_count", {DASK_COUNT!r})
script = importlib.util.module_from_spec(importlib.util.spec_from_loader("dask_count", loader))
loader.exec_module(script)
script.stopping = None  # as once main() runs
signal.signal(signal.SIGTERM, script.stop)
threading.Thread(target=__import__, args=("slow_module",)).start()
time.sleep(0.2)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
try:
    import slow_module
    time.sleep(30)
except script.Stopped as e:
    print("stopped by", e, "in", traceback.extract_tb(e.__traceback__)[-2].name)
"""
    done = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"stopped by SIGTERM in <module>\n", b"")


# A wordfreq-parallel built without zstd, as a worker would run it: on the
# worker of pid ONLY, when ONLY is set, else on every worker.
WITHOUT_ZSTD = """#!/usr/bin/python3
import os, subprocess, sys
REAL, ONLY = {real!r}, {only!r}
if "-z" not in sys.argv or (ONLY and os.getppid() != ONLY):
    os.execv(REAL, [REAL, *sys.argv[1:]])
data = sys.stdin.buffer.read()
names = ["-"] if sys.argv[-1] == "-" else [n.decode() for n in data.split(b"\\0")[:-1]]
for name in names:
    head = data if name == "-" else open(name, "rb").read(4)
    if head.startswith(b"\\x28\\xb5\\x2f\\xfd"):
        sys.exit(f"wordfreq-parallel: {{name}}: zstd data, and this build has no zstd decompression (it needs libzstd-dev)")
sys.exit(subprocess.run([REAL, *sys.argv[1:]], input=data).returncode)
"""


def test_workers_whose_build_lacks_a_format(scheduler, corpus, tmp_path):
    """Every worker's wordfreq-parallel -z is checked on each format: where
    one worker lacks a format that the others decompress, the run fails
    before any count, naming it; where every worker lacks it, a file of
    that format fails by its name, and the others are counted."""
    from distributed import Client

    lacking = tmp_path / "wordfreq-parallel"
    zst = tmp_path / "cr.zst"
    zst.write_bytes(compressed((corpus / "cr").read_bytes())["zstd"])
    lacking.write_text(WITHOUT_ZSTD.format(real=WORDFREQ_PARALLEL, only=0))
    lacking.chmod(0o755)
    done = dask_count([str(corpus / "text")], scheduler, WORDFREQ_PARALLEL=str(lacking))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text"])
    done = dask_count([str(corpus / "text"), str(zst)], scheduler, WORDFREQ_PARALLEL=str(lacking))
    expect_failure(done, f"dask-count: {corpus}/text bytes 0-")
    expect_failure(done, f": {lacking} failed (exit status 1): wordfreq-parallel: {zst}: zstd data, and this build has no zstd decompression (it needs libzstd-dev)\n")
    with Client(scheduler) as client:
        pids = client.run(os.getpid)
    worker, pid = sorted(pids.items())[0]
    lacking.write_text(WITHOUT_ZSTD.format(real=WORDFREQ_PARALLEL, only=pid))
    done = dask_count([str(corpus / "text")], scheduler, WORDFREQ_PARALLEL=str(lacking))
    assert (done.returncode, done.stdout, done.stderr.decode()) == (1, b"", f"dask-count: worker {worker}: {lacking} -z: zstd data, and this build has no zstd decompression (it needs libzstd-dev), which the other workers decompress\n")


def test_a_task_names_its_worker_as_the_check_does(scheduler, corpus):
    """A worker that joins after the check, without wordfreq, is named by
    its address, as the check names the workers."""
    from distributed import Client

    path = str(corpus / "text")
    size = os.path.getsize(path)
    with Client(scheduler) as client:
        wordfreq_dask.install(client, *wordfreq_dask.module_plugin())
        future = client.submit(wordfreq_dask.count_pieces, [(path, "local", size, 0, size // 2)], (WORDFREQ_MERGE, "no-such-wordfreq-parallel"), None, {})
        with pytest.raises(RuntimeError) as raised:
            future.result()
        worker = next(iter(client.who_has(future)[future.key]), None) or next(w for w, keys in client.processing().items())
    assert re.fullmatch(r"worker tcp://127\.0\.0\.1:[0-9]+: no-such-wordfreq-parallel not found on its PATH \(.*\)", str(raised.value)), raised.value
    del worker


def test_the_python_function_checks_this_machines_programs_first(scheduler, corpus, tmp_path, monkeypatch):
    """count() without this machine's wordfreq-merge fails before any task
    is sent to the workers."""
    from distributed import Client

    marks = tmp_path / "marks"
    marking = tmp_path / "marking-wordfreq"
    marking.write_text(f'#!/bin/sh\n{CHECKS}echo >> "{marks}"\n{REAL}')
    marking.chmod(0o755)
    monkeypatch.setenv("WORDFREQ_MERGE", str(tmp_path / "none"))
    with Client(scheduler) as client:
        with pytest.raises(wordfreq_dask.Failure, match=f"^{tmp_path}/none: No such file or directory$"):
            wordfreq_dask.count([str(corpus / "text")], client, wordfreq_parallel=str(marking), block_size=100_000)
    assert not marks.exists()


def test_a_lost_worker_is_told_by_its_range(corpus, tmp_path):
    """A range that kills every worker that counts it: the file and the
    range, on a cluster of its own."""
    (tmp_path / "cluster.py").write_text(CLUSTER)
    cluster = subprocess.Popen(["/usr/bin/python3", str(tmp_path / "cluster.py")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env={**os.environ, "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1"})
    try:
        address = cluster.stdout.readline().strip()
        killer = tmp_path / "killer"
        killer.write_text(f"#!/bin/sh\n{CHECKS}kill -9 $PPID\n")
        killer.chmod(0o755)
        done = dask_count([str(corpus / "cr")], address, **counting(killer))
        expect_failure(done, f"dask-count: {corpus}/cr bytes 0-70000: lost with every worker that ran it (the last tcp://127.0.0.1:")
    finally:
        cluster.kill()
        cluster.wait()


class Hosts:
    """Network namespaces joined by a bridge, each a host of its own: the
    bridge lives in a namespace too, so that nothing of this machine's own
    network changes.  Names end with this process's id."""

    def __init__(self, names):
        self.tag = os.getpid()
        self.hub = f"wf-hub-{self.tag}"
        self.names, self.made = names, []
        self.address = {}
        try:
            self.make()
        except BaseException:
            self.close()  # the namespaces made so far
            raise

    def make(self):
        names = self.names
        self.add(self.hub)
        self.ip(self.hub, "link", "add", "br0", "type", "bridge")
        self.ip(self.hub, "link", "set", "br0", "up")
        for i, name in enumerate(names, start=1):
            ns = self.ns(name)
            self.add(ns)
            self.ip(self.hub, "link", "add", f"p{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            self.ip(self.hub, "link", "set", f"p{i}", "master", "br0", "up")
            self.ip(ns, "addr", "add", f"10.77.0.{i}/24", "dev", "eth0")
            self.ip(ns, "link", "set", "eth0", "up")
            self.ip(ns, "link", "set", "lo", "up")
            self.address[name] = f"10.77.0.{i}"

    def ns(self, name):
        return f"wf-{name}-{self.tag}"

    def add(self, ns):
        subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
        self.made.append(ns)

    @staticmethod
    def ip(ns, *args):
        subprocess.run(["ip", "netns", "exec", ns, "ip", *args], check=True, capture_output=True)

    def run(self, name, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns(name), *argv], start_new_session=True, **kw)

    def drop(self, name, dropped):
        """Drops every packet in and out of the host, or lets them pass again."""
        rules = "table inet cut {\n chain in { type filter hook input priority 0; policy drop; }\n chain out { type filter hook output priority 0; policy drop; }\n}\n"
        argv = ["nft", "-f", "-"] if dropped else ["nft", "delete", "table", "inet", "cut"]
        subprocess.run(["ip", "netns", "exec", self.ns(name), *argv], input=rules.encode(), check=True, capture_output=True)

    def close(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.fixture
def hosts():
    """A scheduler host, two worker hosts and a client host, or the test
    is skipped where namespaces, bridges or nftables cannot be had."""
    import shutil

    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nft") or not shutil.which("dask"):
        pytest.skip("network namespaces need root, ip, nft (Debian: iproute2 nftables) and dask")
    try:
        made = Hosts(["scheduler", "a", "b", "client"])
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot make network namespaces here: {e.stderr.decode().strip()}")
    yield made
    made.close()


def test_hosts_that_cannot_all_be_made_leave_no_namespace():
    """Where a host cannot be made (here a name that ip refuses, after the
    bridge's namespace and a host's are made; in a chroot, the first ip
    netns exec), the namespaces made before it are removed."""
    import shutil

    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("network namespaces need root and ip (Debian: iproute2)")
    with pytest.raises(subprocess.CalledProcessError):
        Hosts(["a", "b/c"])
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert [line for line in listed.splitlines() if line.split()[0].endswith(f"-{os.getpid()}")] == []


def test_a_host_cut_off_for_longer_than_the_timeouts(hosts, tmp_path):
    """A worker host whose packets are all dropped, from the middle of the
    count to its end, for longer than the scheduler's timeouts (5 s
    without a heartbeat, 12 s on a connection): its workers are given up
    and their tasks run on the other host; the report is exact."""
    rng = random.Random(13)
    data = b"".join(b"w%d x%d\n" % (rng.randrange(5000), i % 97) for i in range(500_000))
    (tmp_path / "data").write_bytes(data)
    slow, marks = slow_wordfreq(tmp_path, 0.5)
    timeouts = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s", "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "12s", "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "5s", "DASK_LOGGING__DISTRIBUTED": "critical"}
    environment = {**os.environ, **timeouts}
    address = f"tcp://{hosts.address['scheduler']}:8786"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment)
    daemons = [hosts.run("scheduler", ["dask", "scheduler", "--host", hosts.address["scheduler"], "--port", "8786", "--no-dashboard"], **quiet)]
    try:
        for host in ("a", "b"):
            daemons.append(hosts.run(host, ["dask", "worker", address, "--nworkers", "3", "--nthreads", "1", "--no-dashboard", "--local-directory", str(tmp_path / host)], **quiet))
        from distributed import Client

        # The test's own client waits for the six workers, through the client host.
        waiter = hosts.run("client", ["/usr/bin/python3", "-c", f"from distributed import Client; Client('{address}', timeout='60s').wait_for_workers(6, timeout=60)"], env=environment)
        assert waiter.wait(timeout=90) == 0
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", address, "--block-size", "64K", "--timeout", "120", str(tmp_path / "data")]
        run = hosts.run("client", argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**environment, **PROGRAMS, "WORDFREQ_PARALLEL": str(slow)})
        wait_for(marks, 8)
        hosts.drop("b", True)
        cut = time.monotonic()
        try:  # the run ends while the host is still cut off
            out, err = run.communicate(timeout=120)
        finally:
            hosts.drop("b", False)
        assert time.monotonic() - cut > 5, "the run ended before the scheduler could miss the host"
        assert (run.returncode, err) == (0, b"")
        assert out == report_of_contents([data])
    finally:
        for daemon in daemons:
            try:
                os.killpg(daemon.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            daemon.wait()


def test_own_local_cluster(corpus, tmp_path):
    """A local cluster of its own, its workers' folder (dask-worker-space)
    removed with it: TMPDIR is left as it was."""
    done = dask_count([str(corpus / "text"), str(corpus / "long")], TMPDIR=str(tmp_path))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text", corpus / "long"])
    assert list(tmp_path.iterdir()) == []


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    os.environ.update(WORDFREQ=sys.argv[1], WORDFREQ_MERGE=sys.argv[2], WORDFREQ_PARALLEL=sys.argv[3], DASK_COUNT=sys.argv[4])
    sys.dont_write_bytecode = True  # nor beside the tests
    with tempfile.TemporaryDirectory(prefix="dask_count_test.") as top:
        os.mkdir(os.path.join(top, "tmp"))
        os.environ["TMPDIR"] = tempfile.tempdir = os.path.join(top, "tmp")
        # -rfEs: the summary names each test skipped, and why, beside the
        # failures and errors, so that a log shows what did not run.
        status = pytest.main([__file__, "-q", "-rfEs", "-p", "no:cacheprovider", f"--basetemp={top}/pytest"])
    sys.exit(status)
