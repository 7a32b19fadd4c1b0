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


class RangeServer:
    """An HTTP server on 127.0.0.1 of the files of a folder, with byte
    ranges, as fsspec reads a file; a file named forbidden* answers its
    HEAD but refuses each GET with 403, and every file asks for the header
    X-Token: secret when the server is made with token=True."""

    def __init__(self, root, token=False):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send_file(self, head):
                path = root / self.path.lstrip("/")
                if token and self.headers.get("X-Token") != "secret":
                    return self.send_error(401)
                if not path.is_file():
                    return self.send_error(404)
                if path.name.startswith("forbidden") and not head:
                    return self.send_error(403)
                data = path.read_bytes()
                wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                start, stop = (int(wanted[1]), int(wanted[2] or len(data) - 1) + 1) if wanted else (0, len(data))
                self.send_response(206 if wanted else 200)
                self.send_header("Content-Length", str(stop - start))
                self.send_header("Accept-Ranges", "bytes")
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
    """The file name suffixes that fsspec infers, and data so compressed."""
    import bz2
    import gzip
    import lzma

    files = {".gz": gzip.compress(data), ".bz2": bz2.compress(data), ".xz": lzma.compress(data)}
    try:
        import zstandard

        files[".zst"] = zstandard.ZstdCompressor().compress(data)
    except ImportError:
        pass  # fsspec infers .zst only with zstandard
    return files


def test_compressed_files_and_chained_urls(scheduler, corpus, tmp_path):
    """A compressed file is counted decompressed, whole, however small the
    block size; a chained URL reaches the workers as given."""
    import zipfile

    text = (corpus / "text").read_bytes()
    paths = []
    for suffix, data in compressed(text).items():
        paths.append(tmp_path / f"text{suffix}")
        paths[-1].write_bytes(data)
    with zipfile.ZipFile(tmp_path / "both.zip", "w") as z:
        z.writestr("cr.txt", (corpus / "cr").read_bytes())
        z.writestr("long.txt", (corpus / "long").read_bytes())
    chained = [f"zip://cr.txt::file://{tmp_path}/both.zip", f"zip://l*.txt::file://{tmp_path}/both.zip"]
    done = dask_count(["--block-size=64K", *map(str, paths), *chained], scheduler)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_contents([text] * len(paths) + [(corpus / "cr").read_bytes(), (corpus / "long").read_bytes()])
    (tmp_path / "bad.gz").write_bytes(b"not gzip at all")
    expect_failure(dask_count([str(tmp_path / "bad.gz")], scheduler), f"dask-count: {tmp_path}/bad.gz bytes 0-15: ")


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


def slow_wordfreq(tmp_path, seconds):
    """A wordfreq that marks its start, then waits seconds before it counts."""
    marks = tmp_path / "marks"
    slow = tmp_path / "slow-wordfreq"
    slow.write_text(f'#!/bin/sh\necho $$ >> "{marks}"\nsleep {seconds}\nexec "{WORDFREQ}"\n')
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
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "WORDFREQ": str(slow), "WORDFREQ_MERGE": WORDFREQ_MERGE, "TMPDIR": str(work)})
    wait_for(marks)
    assert [p.name[:11] for p in work.iterdir()] == ["dask-count."]
    run.send_signal(sig)
    out, err = run.communicate(timeout=60)
    assert (run.returncode, out, err.decode()) == (1, b"", f"dask-count: stopped by {sig.name}\n")
    assert list(work.iterdir()) == []


def test_timeout_names_what_is_stuck(scheduler, corpus, tmp_path):
    slow, marks = slow_wordfreq(tmp_path, 5)
    done = dask_count(["--timeout=1.5", str(corpus / "cr")], scheduler, WORDFREQ=str(slow))
    expect_failure(done, f"dask-count: no progress for 1.5 s: {corpus}/cr bytes 0-70000 on tcp://127.0.0.1:")
    for bad in ("0", "-1", "x"):
        expect_failure(dask_count([f"--timeout={bad}", str(corpus / "cr")], scheduler), f"dask-count: not a number of seconds: {bad}\n")


def test_retries(scheduler, corpus, tmp_path):
    """A count that fails once: the run fails, unless a retry is allowed."""
    once = tmp_path / "fails-once"
    once.write_text(f'#!/bin/sh\nif mkdir "{tmp_path}/failed" 2>/dev/null; then echo "wordfreq: out of memory" >&2; exit 1; fi\nexec "{WORDFREQ}"\n')
    once.chmod(0o755)
    expect_failure(dask_count([str(corpus / "cr")], scheduler, WORDFREQ=str(once)), "wordfreq: out of memory")
    os.rmdir(tmp_path / "failed")
    done = dask_count(["--retries=1", str(corpus / "cr")], scheduler, WORDFREQ=str(once))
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
    nowhere = f"tcp://127.0.0.1:{free_port()}"
    done = dask_count([str(corpus / "cr")], DASK_SCHEDULER_ADDRESS=nowhere, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s", timeout=60)
    expect_failure(done, f"dask-count: the scheduler at {nowhere}: ")
    done = dask_count(["--progress", str(corpus / "cr")], scheduler)
    assert (done.returncode, done.stdout) == (0, expected)
    assert re.match(rb"dashboard: http://\S+\n.*% Completed", done.stderr, re.S), done.stderr


def test_programs_on_each_workers_path(scheduler, corpus, tmp_path):
    """Without WORDFREQ, the workers run the programs on their own PATH,
    or in --wordfreq-dir; a worker that lacks them is named, before any
    range is counted."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in (WORDFREQ, WORDFREQ_MERGE):
        (bin_dir / os.path.basename(program)).symlink_to(program)
    environment = {k: v for k, v in os.environ.items() if k not in ("WORDFREQ", "WORDFREQ_MERGE")}
    argv = ["/usr/bin/python3", DASK_COUNT, "--scheduler", scheduler]
    done = subprocess.run([*argv, "--wordfreq-dir", str(bin_dir), str(corpus / "cr")], capture_output=True, env={**environment, "WORDFREQ_MERGE": WORDFREQ_MERGE}, timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == report_of_files([corpus / "cr"])
    done = subprocess.run([*argv, "--wordfreq-dir", str(tmp_path / "none"), str(corpus / "cr")], capture_output=True, env=environment, timeout=120)
    expect_failure(done, "dask-count: workers tcp://127.0.0.1:")
    expect_failure(done, f": {tmp_path}/none/wordfreq: No such file or directory, {tmp_path}/none/wordfreq-merge: No such file or directory\n")
    done = subprocess.run([*argv, str(corpus / "cr")], capture_output=True, env={**environment, "PATH": "/nonexistent"}, timeout=120)
    expect_failure(done, ": wordfreq not found on its PATH (")


def test_the_python_function_on_a_given_client(scheduler, corpus):
    from distributed import Client

    with Client(scheduler) as client:
        paths = [str(corpus / "text"), str(corpus / "cr")]
        assert wordfreq_dask.count(paths, client, wordfreq=WORDFREQ, wordfreq_merge=WORDFREQ_MERGE, block_size=100_000) == report_of_files(paths)
        with pytest.raises(wordfreq_dask.Failure, match=f"^{corpus}/missing: No such file or directory$"):
            wordfreq_dask.count([str(corpus / "missing")], client)


def test_a_lost_worker_is_told_by_its_range(corpus, tmp_path):
    """A range that kills every worker that counts it: the file and the
    range, on a cluster of its own."""
    (tmp_path / "cluster.py").write_text(CLUSTER)
    cluster = subprocess.Popen(["/usr/bin/python3", str(tmp_path / "cluster.py")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env={**os.environ, "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1"})
    try:
        address = cluster.stdout.readline().strip()
        killer = tmp_path / "killer"
        killer.write_text("#!/bin/sh\nkill -9 $PPID\n")
        killer.chmod(0o755)
        done = dask_count([str(corpus / "cr")], address, WORDFREQ=str(killer))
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
        run = hosts.run("client", argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**environment, "WORDFREQ": str(slow), "WORDFREQ_MERGE": WORDFREQ_MERGE})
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
