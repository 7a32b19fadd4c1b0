"""Tests of contrib/dask-count: its range rule, without Dask; its report,
through a local cluster of 3 workers, byte for byte against wordfreq and
wordfreq-merge, of files, globs and streams (named pipes, files of /proc);
and its failures, a lost worker among them.

  /usr/bin/python3 tests/test_dask_count.py WORDFREQ WORDFREQ_MERGE DASK_COUNT

runs them with pytest, or exits 77 (skipped) when Dask, fsspec or pytest
is missing (Debian: python3-dask python3-distributed python3-fsspec
python3-pytest).
"""

import collections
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
def scheduler():
    import logging

    from distributed import LocalCluster

    cluster = LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL)
    yield cluster.scheduler_address
    cluster.close()


def dask_count(args, scheduler=None, timeout=120, **env):
    argv = ["/usr/bin/python3", DASK_COUNT, *(["--scheduler", scheduler] if scheduler else []), *args]
    environment = {**os.environ, "WORDFREQ": WORDFREQ, "WORDFREQ_MERGE": WORDFREQ_MERGE, **env}
    return subprocess.run(argv, capture_output=True, env=environment, timeout=timeout)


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
            run = subprocess.Popen(argv, stdout=out, stderr=err, env={**os.environ, "WORDFREQ": WORDFREQ, "WORDFREQ_MERGE": WORDFREQ_MERGE})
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
    failing.write_text('#!/bin/sh\ncat >/dev/null\necho "wordfreq: out of memory" >&2\nexit 1\n')
    failing.chmod(0o755)
    pipes = Pipes(tmp_path, [None])
    try:
        done = dask_count(["--block-size", "64K", pipes.paths[0]], scheduler, timeout=60, WORDFREQ=str(failing))
    finally:
        pipes.close()
    expect_failure(done, f"dask-count: {pipes.paths[0]} bytes 0-")
    expect_failure(done, f"{failing} failed (exit status 1): wordfreq: out of memory\n")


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
    failing.write_text('#!/bin/sh\ncat >/dev/null\necho "wordfreq: read error: Input/output error" >&2\nexit 1\n')
    failing.chmod(0o755)
    text = str(corpus / "text")
    expect_failure(dask_count([text], scheduler, WORDFREQ=str(failing)), f"dask-count: {text} bytes 0-")
    expect_failure(dask_count([text], scheduler, WORDFREQ=str(failing)), f"{failing} failed (exit status 1): wordfreq: read error: Input/output error\n")
    expect_failure(dask_count(["--block-size=64K", text], scheduler, WORDFREQ_MERGE=str(failing)), "dask-count: the sum of a partition: ")
    last_fails = tmp_path / "last-merge-fails"  # the merge of the partitions, on this machine
    last_fails.write_text(f'#!/bin/sh\n[ "$1" != --ranked ] || {{ echo "wordfreq-merge: out of memory" >&2; exit 1; }}\nexec "{WORDFREQ_MERGE}" "$@"\n')
    last_fails.chmod(0o755)
    expect_failure(dask_count([text], scheduler, WORDFREQ_MERGE=str(last_fails)), "--ranked failed: wordfreq-merge: out of memory")
    expect_failure(dask_count([text, str(tmp_path / "missing")], scheduler), f"dask-count: {tmp_path}/missing: No such file or directory")
    expect_failure(dask_count([f"{tmp_path}/none*"], scheduler), f"{tmp_path}/none*: No such file or directory")
    expect_failure(dask_count([str(tmp_path)], scheduler), f"{tmp_path}: Is a directory")
    expect_failure(dask_count(["--bogus", text], scheduler), "unrecognized option: --bogus")


def test_worker_lost_mid_run(scheduler, corpus, tmp_path):
    """A worker killed while it counts: its tasks run again elsewhere and
    the report is exact, or the run fails with a message; never a wrong
    report."""
    marks = tmp_path / "marks"
    slow = tmp_path / "slow-wordfreq"
    slow.write_text(f'#!/bin/sh\necho $PPID >> "{marks}"\nsleep 0.3\nexec "{WORDFREQ}"\n')
    slow.chmod(0o755)
    paths = [str(corpus / "text"), str(corpus / "cr")]
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size", "32K", *paths]
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, WORDFREQ=str(slow), WORDFREQ_MERGE=WORDFREQ_MERGE))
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
    slow.write_text(f'#!/bin/sh\necho $PPID >> "{marks}"\nsleep 0.3\nexec "{WORDFREQ}"\n')
    slow.chmod(0o755)
    contents = b"".join(b"w%d x%d\n" % (i % 1000, i % 7) for i in range(100_000))
    pipes = Pipes(tmp_path, [contents])
    try:
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler, "--block-size", "64K", pipes.paths[0]]
        run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, WORDFREQ=str(slow), WORDFREQ_MERGE=WORDFREQ_MERGE))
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


# A cluster of its own for a test to kill: it prints its scheduler's address.
CLUSTER = """
import logging, signal
from distributed import LocalCluster
if __name__ == "__main__":
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0", silence_logs=logging.CRITICAL)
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
        slow.write_text(f'#!/bin/sh\necho >> "{marks}"\nsleep 0.3\nexec "{WORDFREQ}"\n')
        slow.chmod(0o755)
        argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", address, "--block-size", "32K", str(corpus / "text")]
        run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "WORDFREQ": str(slow), "WORDFREQ_MERGE": WORDFREQ_MERGE})
        deadline = time.monotonic() + 60
        while not marks.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        cluster.kill()
        cluster.wait()
    out, err = run.communicate(timeout=120)
    assert (run.returncode, out) == (1, b"")
    assert err.decode() == "dask-count: the cluster was lost: its scheduler cancelled the tasks or stopped answering\n"


def test_own_local_cluster(corpus):
    """Last: the workers killed above have left stale locks in the default
    workers' space, which a cluster there would purge and tell about."""
    done = dask_count([str(corpus / "text"), str(corpus / "long")])
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "text", corpus / "long"])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    os.environ.update(WORDFREQ=sys.argv[1], WORDFREQ_MERGE=sys.argv[2], DASK_COUNT=sys.argv[3])
    sys.dont_write_bytecode = True  # nor beside the tests
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider"]))
