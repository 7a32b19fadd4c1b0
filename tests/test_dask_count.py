"""Tests of contrib/dask-count: its range rule, without Dask; its report,
through a local cluster of 3 workers, byte for byte against wordfreq and
wordfreq-merge; and its failures, a lost worker among them.

  /usr/bin/python3 tests/test_dask_count.py WORDFREQ WORDFREQ_MERGE DASK_COUNT

runs them with pytest, or exits 77 (skipped) when Dask, fsspec or pytest
is missing (Debian: python3-dask python3-distributed python3-fsspec
python3-pytest).
"""

import collections
import importlib.machinery
import importlib.util
import os
import random
import re
import signal
import subprocess
import sys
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
DASK_COUNT = os.environ.get("DASK_COUNT", os.path.join(os.path.dirname(__file__), "..", "contrib", "dask-count"))


def load_dask_count():
    sys.dont_write_bytecode = True  # no __pycache__ beside the script
    loader = importlib.machinery.SourceFileLoader("dask_count", DASK_COUNT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("dask_count", loader))
    loader.exec_module(module)
    return module


dask_count_module = load_dask_count()


def wordfreq(data):
    return subprocess.run([WORDFREQ], input=data, capture_output=True, check=True).stdout


def report_of_files(paths):
    """The report of the files, each file's end ending a word: their
    reports summed by wordfreq-merge."""
    reports = []
    for path in paths:
        with open(path, "rb") as f:
            reports.append(wordfreq(f.read()))
    return subprocess.run([WORDFREQ_MERGE], input=b"".join(reports), capture_output=True, check=True).stdout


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
        for start, stop in dask_count_module.ranges(len(data), block):
            begin, end = dask_count_module.owned_range(read_at, len(data), start, stop)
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


def dask_count(args, scheduler=None, **env):
    argv = ["/usr/bin/python3", DASK_COUNT, *(["--scheduler", scheduler] if scheduler else []), *args]
    environment = {**os.environ, "WORDFREQ": WORDFREQ, "WORDFREQ_MERGE": WORDFREQ_MERGE, **env}
    return subprocess.run(argv, capture_output=True, env=environment, timeout=120)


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
    expect_failure(dask_count([text], scheduler, WORDFREQ=str(failing)), "failed on " + text)
    expect_failure(dask_count([text], scheduler, WORDFREQ=str(failing)), "wordfreq: read error: Input/output error")
    expect_failure(dask_count([text], scheduler, WORDFREQ_MERGE=str(failing)), "failed on a partition")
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
