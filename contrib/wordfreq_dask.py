"""Count the words of files on a Dask cluster, as wordfreq counts them.

    from wordfreq_dask import count
    report = count(["corpus/*.txt"], client)   # bytes: wordfreq's report

count(paths, client=None, ...) writes, or returns, the report that one
wordfreq run over each file in turn would make: each word with its count
over all the files, most frequent first, equal counts in ascending byte
order; each file's end ends a word.  Any failure raises Failure, whose
text is "WHAT: reason".  wordfreq-dask-count(1) is this function's
command line.

The map: the files are cut into byte ranges of about block_size bytes,
and small files, or a file's last range, are packed together into tasks
of about that size; one wordfreq-parallel run on a worker, on one thread,
counts a task's pieces (decompressing files whole that are compressed),
each piece's end ending a word.  A range owns every word whose first byte
lies in it.  The tasks' reports are summed by wordfreq-merge on the
workers, in a tree of fan-in FAN_IN, whose last level splits its sums into
partitions with wordfreq-merge --split, by a hash of the word's bytes that
every host computes alike; each partition is summed on a
worker, and the partitions, disjoint and ranked, are fetched in chunks to
files here and merged by wordfreq-merge --ranked.  The whole map and
reduce is one graph, submitted at once: its size is linear in the number
of tasks.

Every task is a pure function of its arguments, so that Dask may run it
again when a worker is lost.  This module is sent to the workers at the
start of a run (see install): they need Dask and the programs, not this
module.

A stream (a local file that is not regular, or whose size is 0: a pipe, a
file of /proc) exists only here and can be read only once: it is read
here, in blocks that end just after a separator, each block scattered to
the workers and counted by a task, and the blocks' reports are folded
into running sums, one per partition, so that neither this process nor
the scheduler holds more than a few blocks.  A worker lost while it holds
a stream's block or its counts fails the run.
"""

import contextlib
import errno
import operator
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SEPARATOR = re.compile(rb"[ \t\n\v\f\r]")  # the six bytes that separate words
SEPARATORS = b" \t\n\v\f\r"
MAX_BLOCK = 1 << 30  # the largest default range: one per thread up to threads x 1G
MIN_BLOCK = 1 << 20
STREAM_BLOCK = 16 << 20  # bytes of a stream's block, by default
CHUNK = 1 << 20  # bytes of a partition's report fetched at a time, and of a file read
HEAD = 4096  # bytes of a file's start that tell whether it is compressed
FAN_IN = 32  # reports summed by one task of the tree
WORKER_WAIT = 60  # seconds that a cluster without workers is waited for, by default
NAME = "wordfreq_dask"  # the name that begins a note on standard error


class Failure(Exception):
    """A failure that ends the run, told as "WHAT: reason"."""


# The range rule.


def first_separator(read_at, at, limit):
    """The offset of the first separator in [at, limit), or limit.  The
    pieces read double, up to 4 MiB, so a long word takes few reads."""
    piece = 4096
    while at < limit:
        data = read_at(at, min(piece, limit - at))
        if not data:
            raise OSError(0, "the file is shorter than its size")
        found = SEPARATOR.search(data)
        if found:
            return at + found.start()
        at += len(data)
        piece = min(piece * 2, 4 << 20)
    return limit


def owned_range(read_at, size, start, stop):
    """The bytes [begin, end) to count for the range [start, stop) of a
    file of size bytes, read by read_at(offset, n): the range owns every
    word whose first byte lies in it.  It skips the tail of a word that
    began before start, and reads past stop to finish its last word; the
    file's end ends a word."""
    stop = min(stop, size)
    begin = start
    if begin > 0 and read_at(begin - 1, 1) not in SEPARATORS:
        begin = first_separator(read_at, begin, stop)
    if begin >= stop:
        return stop, stop
    end = stop
    if end < size and read_at(end - 1, 1) not in SEPARATORS:
        end = first_separator(read_at, end, size)
    return begin, end


def ranges(size, block):
    """The ranges [start, stop) that cut a file of size bytes into blocks."""
    return [(start, min(start + block, size)) for start in range(0, size, block)]


def plan(files, block, whole=()):
    """The map's tasks: lists of pieces (url, kind, size, start, stop) of
    about block bytes each.  A file is cut into ranges of block bytes;
    one of unknown size (None), or whose url is in whole (compressed, or
    on a server that ignores byte ranges), is a piece whole; consecutive
    pieces are packed into a task until it would pass block bytes."""
    tasks, task, weight = [], [], 0
    for url, kind, size in files:
        cuts = [(0, size)] if size is None or url in whole else ranges(size, block)
        for start, stop in cuts:
            piece = block if stop is None else stop - start
            if task and weight + piece > block:
                tasks.append(task)
                task, weight = [], 0
            task.append((url, kind, size, start, stop))
            weight += piece
    if task:
        tasks.append(task)
    return tasks


def is_whole(piece):
    """Whether the piece is its file whole, from its first byte to its end."""
    _, _, size, start, stop = piece
    return start == 0 and (size is None or stop >= size)


def block_size(total, threads):
    """About one range per worker thread, of at most MAX_BLOCK bytes: the
    input in as few rounds of a range per thread as allow that."""
    waves = max(1, -(-total // (threads * MAX_BLOCK)))
    return max(MIN_BLOCK, -(-total // (threads * waves)))


# Streams.


def after_last_separator(data, start):
    """The offset just after the last separator in data[start:], or -1.
    The pieces searched from the end double, so a block that ends in a
    separator takes a short search."""
    end, piece = len(data), 4096
    while end > start:
        low = max(start, end - piece)
        found = max(data.rfind(c, low, end) for c in SEPARATORS)
        if found >= 0:
            return found + 1
        end, piece = low, piece * 2
    return -1


def stream_blocks(read, block):
    """The blocks of a stream read by read(n), which returns b"" at its
    end: (offset, bytes) each.  A block ends just after the last separator
    of the block bytes read, so that no word is cut in two; a word longer
    than that is read to its end.  The stream's end ends the last block."""
    pending = bytearray()
    at = 0  # the stream's offset of pending
    searched = 0  # the bytes of pending known to hold no separator
    while True:
        data = read(max(block - len(pending), 1 << 16))
        if not data:
            if pending:
                yield at, bytes(pending)
            return
        pending += data
        if len(pending) < block:
            continue
        cut = after_last_separator(pending, searched)
        if cut < 0:  # inside a word: read on
            searched = len(pending)
            continue
        yield at, bytes(memoryview(pending)[:cut])
        del pending[:cut]
        at += cut
        searched = len(pending)  # the tail after the last separator


# What a failure means.


def reason(e):
    """The reason that the exception e tells, as a person reads it: the
    system's text for an errno (so that a connection refused and a network
    unreachable differ), the HTTP status and its text, or the exception's
    own words.  A wrapper, such as the FileNotFoundError that fsspec makes
    of any failure to reach a URL, tells its cause's reason."""
    cause = e.__cause__ or e.__context__
    if isinstance(e, FileNotFoundError) and cause is not None and cause is not e:
        return reason(cause)
    status = getattr(e, "status", None)
    if isinstance(status, int) and 100 <= status < 600:
        return f"HTTP status {status} {getattr(e, 'message', '') or ''}".rstrip()
    if isinstance(e, socket.gaierror):
        return f"the host name is not known ({e.strerror})"
    if isinstance(e, OSError) and e.errno and e.errno > 0:
        return os.strerror(e.errno)
    if isinstance(e, FileNotFoundError):
        return os.strerror(errno.ENOENT)
    if isinstance(e, TimeoutError) or type(e).__name__ == "TimeoutError":
        return "timed out"
    if cause is not None and cause is not e:
        return reason(cause)
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return str(e) or type(e).__name__


def describe(task):
    """A task's pieces, as a message names them: a file's byte range (or
    the file, when its size is not known), or a file and the number of
    others packed with it."""
    url, _, _, start, stop = task[0]
    what = url if stop is None else f"{url} bytes {start}-{stop}"
    return what if len(task) == 1 else f"{what} and {len(task) - 1} more files"


class RangeIgnored(Exception):
    """A server that answered a ranged read with something else than the
    bytes asked: the whole file (status 200), or another range."""


# The tasks, run on the workers.


def this_worker():
    """This worker's address, as the check of the workers names it, or
    this host's name outside a worker."""
    try:
        from distributed import get_worker

        return f"worker {get_worker().address}"
    except (ImportError, ValueError):
        return socket.gethostname()


def find_program(name):
    """The path of the program name on this host: as given if it holds a
    slash, else found on this host's PATH."""
    if "/" in name:
        return name
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{this_worker()}: {name} not found on its PATH ({os.environ.get('PATH', '')})")
    return found


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def ended(status):
    """How a program ended, by its status as subprocess tells it."""
    if status >= 0:
        return f"exit status {status}"
    try:
        return f"killed by {signal.Signals(-status).name}"
    except ValueError:
        return f"killed by signal {-status}"


def run(argv, feed, what):
    """Runs argv, feed(fd) writing its standard input from another thread,
    and returns its standard output.  Its output and its messages are read
    through pipes; a failure raises RuntimeError with its message."""
    program = find_program(argv[0])
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen([program, *argv[1:]], stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        os.close(write_end)
        raise RuntimeError(f"{this_worker()}: {program}: {os.strerror(e.errno)}") from None
    finally:
        os.close(read_end)
    fed = []

    def feeder():
        try:
            feed(write_end)
        except BrokenPipeError:
            pass  # it stopped reading: its status and message tell why
        except Exception as e:  # told once the program has ended
            fed.append(e)
        finally:
            os.close(write_end)

    thread = threading.Thread(target=feeder, daemon=True)
    thread.start()
    out, err = proc.communicate()
    thread.join()
    if fed:
        raise fed[0]
    if proc.returncode != 0:
        message = err.decode(errors="replace").strip()
        raise RuntimeError(f"{what}: {argv[0]} failed ({ended(proc.returncode)})" + (f": {message}" if message else ""))
    return out


def split(merge, partitions, reports, what):
    """The sum of reports in partitions: a list of partitions' reports,
    made by wordfreq-merge --split in a folder of its own, here, removed
    once they are read."""
    if not any(reports):
        return [b""] * partitions
    if partitions == 1 and len(reports) == 1:
        return list(reports)

    def feed(fd):
        for report in reports:
            write_all(fd, report)

    with tempfile.TemporaryDirectory(prefix="wordfreq-split.") as folder:
        prefix = os.path.join(folder, "p")
        run([merge, f"--split={partitions}", f"--prefix={prefix}"], feed, what)
        parts = []
        for p in range(partitions):
            with open(f"{prefix}{p}", "rb") as f:
                parts.append(f.read())
        return parts


def feed_local(fd, path, size, start, stop):
    """Hands the words that the range [start, stop) of a local file owns to
    the pipe fd."""
    source = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        begin, end = owned_range(lambda at, n: os.pread(source, n, at), size, start, stop)
        at = begin
        while at < end:
            n = os.sendfile(fd, source, at, min(end - at, 1 << 30))
            if n == 0:
                raise OSError(0, "the file is shorter than its size")
            at += n
    finally:
        os.close(source)


def http_reader(url, storage_options):
    """read_at(at, n) of a file over HTTP: each a GET of the bytes asked,
    which the server must answer with those bytes (206, its Content-Range
    starting where asked).  A server that sends the whole file instead
    (200: it ignores byte ranges) raises RangeIgnored, never taken for the
    range."""
    import fsspec.core
    from fsspec.asyn import sync

    fs, _ = fsspec.core.url_to_fs(url, **storage_options)
    session = sync(fs.loop, fs.set_session)

    async def get(at, n):
        kwargs = dict(fs.kwargs)
        headers = {**kwargs.pop("headers", {}), "Range": f"bytes={at}-{at + n - 1}"}
        async with session.get(fs.encode_url(url), headers=headers, **kwargs) as r:
            if r.status == 416:  # past the end
                return b""
            r.raise_for_status()
            told = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+|\*)", r.headers.get("Content-Range", ""))
            if r.status != 206 or not told or int(told[1]) != at:
                r.close()  # its body is not read
                raise RangeIgnored(f"the server ignores byte ranges (HTTP status {r.status} to a ranged GET)")
            data = await r.read()
            if len(data) > n:
                raise RangeIgnored("the server sent more bytes than the range asked")
            return data

    return lambda at, n: sync(fs.loop, get, at, n)


def feed_ranged(fd, read_at, size, start, stop):
    """As feed_local, for a file read by read_at(offset, n)."""
    begin, end = owned_range(read_at, size, start, stop)
    at = begin
    while at < end:
        data = read_at(at, min(end - at, CHUNK))
        if not data:
            raise OSError(0, "the file is shorter than its size")
        write_all(fd, data)
        at += len(data)


def fsspec_reader(url, storage_options, stack):
    """read_at(at, n) of a file that fsspec opens, kept open by stack."""
    import fsspec

    f = stack.enter_context(fsspec.open(url, "rb", **storage_options))

    def read_at(at, n):
        f.seek(at)
        return f.read(n)

    return read_at


def feed_whole(fd, url, kind, size, storage_options):
    """Hands a file that fsspec opens, whole, from its first byte to its
    end, to the pipe fd: over HTTP one GET of it, as a stream, which a
    server that ignores byte ranges or tells no size answers too."""
    import fsspec.core

    if kind == "http":
        fs, path = fsspec.core.url_to_fs(url, **storage_options)
        opened = fs.open(path, "rb", block_size=0, size=size)
    else:
        opened = fsspec.open(url, "rb", **storage_options)
    with opened as f:
        while data := f.read(CHUNK):
            write_all(fd, data)


def told_piece(piece, feed):
    """feed(), its failure told by the piece's file and range."""
    try:
        feed()
    except BrokenPipeError:
        raise
    except Exception as e:
        raise RuntimeError(f"{describe([piece])}: {reason(e)}") from None


def count_pieces(task, programs, partitions, storage_options):
    """The map task: the report of the words that the task's pieces own,
    split into partitions (a list), or whole (bytes) when partitions is
    None.  programs: wordfreq-merge and wordfreq-parallel, each run on one
    thread.  The ranges of files, told not compressed when the files were
    cut, go to one wordfreq-parallel run as its input, each range's end
    ending a word; files whole go to wordfreq-parallel -z, which
    decompresses those that its magic bytes tell gzip, zstd, xz or bzip2
    data, as on one machine: local files all named to one run, others
    each handed to one run as its input.  (wordfreq-parallel, not
    wordfreq: it writes its report in large blocks, where wordfreq's one
    write a line took 0.3 s of each range of a Zipf corpus's 800,000
    words.)"""
    merge, parallel = programs
    ranged = [p for p in task if not is_whole(p)]
    local = [p for p in task if is_whole(p) and p[1] == "local"]
    others = [p for p in task if is_whole(p) and p[1] != "local"]
    reports = []
    if ranged:

        def feed_ranges(fd):
            with contextlib.ExitStack() as stack:
                for piece in ranged:
                    url, kind, size, start, stop = piece
                    if kind == "local":
                        told_piece(piece, lambda: feed_local(fd, url, size, start, stop))
                    else:
                        read_at = http_reader(url, storage_options) if kind == "http" else fsspec_reader(url, storage_options, stack)
                        told_piece(piece, lambda: feed_ranged(fd, read_at, size, start, stop))
                    write_all(fd, b"\n")  # the piece's end ends a word

        reports.append(run([parallel, "-j1", "-"], feed_ranges, describe(ranged)))
    if local:
        names = b"".join(os.fsencode(url) + b"\0" for url, *_ in local)
        reports.append(run([parallel, "-z", "-j1", "--files0-from=-"], lambda fd: write_all(fd, names), describe(local)))
    for piece in others:
        url, kind, size, _, _ = piece
        feed = lambda fd: told_piece(piece, lambda: feed_whole(fd, url, kind, size, storage_options))  # noqa: E731
        reports.append(run([parallel, "-z", "-j1", "-"], feed, describe([piece])))
    reports = [r for r in reports if r]
    if partitions is None:
        return merge_partition(merge, *reports)
    return split(merge, partitions, reports, describe(task))


def count_block(data, programs, partitions, what):
    """The map task of a stream: the report of a block of it, whole words,
    split into partitions."""
    merge, parallel = programs
    return split(merge, partitions, [run([parallel, "-j1", "-"], lambda fd: write_all(fd, data), what)], what)


def sum_reports(merge, partitions, *reports):
    """A task of the tree: the sum of reports, split into partitions (a
    list), or whole (bytes) when partitions is None."""
    if partitions is None:
        return merge_partition(merge, *reports)
    return split(merge, partitions, [r for r in reports if r], "a sum of reports")


def merge_partition(merge, *reports):
    """The reduce task: the sum of the reports of one partition."""
    reports = [r for r in reports if r]
    if len(reports) <= 1:
        return reports[0] if reports else b""

    def feed(fd):
        for report in reports:
            write_all(fd, report)

    return run([merge], feed, "the sum of a partition")


def slice_of(data, start, stop):
    return data[start:stop]


# Here: the files, the graph, the run.


def expand(args, storage_options=None):
    """The files that the paths, URLs and globs name: (url, kind, size)
    each, in the order given; kind is "local", "stream" (size None),
    "http" or "fsspec" (size None when the server tells none).  "-" is
    standard input, a stream.  A name that exists is taken as it stands,
    even if it holds *, ? or [; one that does not is a glob, and fails if
    it matches nothing.  A URL that names one file is kept exactly as
    given, chained URLs (zip://name::file:///archive.zip) included.  A
    zip archive is refused: its members are named by zip:// URLs."""
    import fsspec.core
    from fsspec.implementations.local import LocalFileSystem

    storage_options = storage_options or {}
    files = []
    for arg in args:
        if arg == "-":
            files.append(("-", "stream", None))
            continue
        try:
            fs, path = fsspec.core.url_to_fs(arg, **storage_options)
        except (ImportError, ValueError) as e:
            protocol = arg.split("://", 1)[0] if "://" in arg else arg
            raise Failure(f"{arg}: no fsspec driver for {protocol}:// is installed here ({e})") from None
        local = isinstance(fs, LocalFileSystem) and "::" not in arg
        protocols = (fs.protocol,) if isinstance(fs.protocol, str) else fs.protocol
        try:
            paths = [path]
            if re.search(r"[*?[]", path) and not fs.exists(path):
                try:
                    paths = sorted(fs.glob(path))
                except re.error:  # such as a [ never closed: a name that matches nothing
                    paths = []
                if not paths:
                    raise FileNotFoundError(arg)
            for p in paths:
                if local:
                    st = os.stat(p)
                    mode, size = st.st_mode, st.st_size
                else:
                    info = fs.info(p)
                    mode = stat.S_IFDIR if info["type"] == "directory" else stat.S_IFREG
                    size = info.get("size")  # None: not told, which is not 0
                if stat.S_ISDIR(mode):
                    raise Failure(f"{p}: Is a directory")
                if local and not (stat.S_ISREG(mode) and size > 0):
                    files.append((p, "stream", None))  # its size says nothing of its content
                    continue
                if local:
                    url = p
                elif p == path:
                    url = arg
                else:
                    chain = arg.split("::", 1)[1:]
                    url = "::".join([fs.unstrip_protocol(p), *chain])
                if p.lower().endswith(".zip"):
                    raise Failure(f"{url}: a zip archive, which is not counted as it is: name its members, as zip://*::{url if '://' in url else 'file://' + os.path.abspath(url)}")
                kind = "local" if local else "http" if {"http", "https"} & set(protocols) else "fsspec"
                files.append((url, kind, size))
        except Failure:
            raise
        except Exception as e:
            raise Failure(f"{arg}: {reason(e)}") from None
    return files


def read_stream(path):
    """A read(n) of the stream at path, opened here ("-": standard input)."""
    try:
        fd = 0 if path == "-" else os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}") from None

    def read(n):
        try:
            data = os.read(fd, n)
        except OSError as e:
            os.close(fd)
            raise Failure(f"{path}: {e.strerror}") from None
        if not data:
            os.close(fd)
        return data

    return read


def head_of(url, kind, storage_options):
    """The first HEAD bytes of a file, or None over HTTP when the server
    ignores byte ranges."""
    try:
        if kind == "local":
            with open(url, "rb") as f:
                return f.read(HEAD)
        if kind == "http":
            try:
                return http_reader(url, storage_options)(0, HEAD)
            except RangeIgnored:
                return None
        import fsspec

        with fsspec.open(url, "rb", **storage_options) as f:
            return f.read(HEAD)
    except Exception as e:
        raise Failure(f"{url}: {reason(e)}") from None


def compressed_heads(parallel, heads, work):
    """The formats of the heads of files (bytes each), as wordfreq-parallel
    tells compressed data by its magic bytes, for the heads it warns of
    (it counts them as they are): a dict of their indexes."""
    if not heads:
        return {}
    folder = tempfile.mkdtemp(prefix="heads.", dir=work)
    try:
        names = []
        for i, head in enumerate(heads):
            names.append(os.path.join(folder, str(i)))
            with open(names[-1], "wb") as f:
                f.write(head)
        listed = b"".join(os.fsencode(n) + b"\0" for n in names)
        try:
            done = subprocess.run([parallel, "-j1", "--files0-from=-"], input=listed, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            raise Failure(f"{parallel}: {reason(e)}") from None
        told = done.stderr.decode(errors="replace")
        if done.returncode != 0:
            raise Failure(f"{parallel}: the heads of the files: failed ({ended(done.returncode)}): {told.strip()}")
        formats = {}
        for line in told.splitlines():
            warned = re.search(r": (.*): warning: (\S+) data, counted as it is", line)
            if warned and warned[1] in names:
                formats[names.index(warned[1])] = warned[2]
        return formats
    except OSError as e:
        raise Failure(f"{e.filename or folder}: {reason(e)}") from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def uncut(files, block, parallel, storage_options, work):
    """The urls of the files that a block would cut but that must be read
    whole: compressed data, told by its first bytes as wordfreq-parallel
    -z tells it, or a file over HTTP whose server ignores byte ranges.
    Files that a block does not cut are told apart by the workers."""
    big = [(url, kind) for url, kind, size in files if size is not None and size > block]
    heads = [(url, head_of(url, kind, storage_options)) for url, kind in big]
    whole = {url for url, head in heads if head is None}
    probed = [(url, head) for url, head in heads if head is not None]
    formats = compressed_heads(parallel, [head for _, head in probed], work)
    return whole | {probed[i][0] for i in formats}


def graph(tasks, programs, partitions, storage_options, name):
    """The map and the tree of sums as graphs: (the map's tasks, the sums'
    tasks, the keys of the last level, each a list of partitions).  With
    FAN_IN tasks or fewer the map splits its reports; with more, the
    tree's last level does.  programs: wordfreq-merge and
    wordfreq-parallel, as the workers run them."""
    merge = programs[0]
    counts = {}
    divide = partitions if len(tasks) <= FAN_IN else None
    for i, task in enumerate(tasks):
        counts[(f"{name}-count", i)] = (count_pieces, task, programs, divide, storage_options)
    sums = {}
    level, depth = list(counts), 0
    while len(level) > FAN_IN:
        groups = [level[i : i + FAN_IN] for i in range(0, len(level), FAN_IN)]
        last = len(groups) <= FAN_IN
        depth += 1
        level = []
        for i, group in enumerate(groups):
            key = (f"{name}-sum{depth}", i)
            sums[key] = (sum_reports, merge, partitions if last else None, *group)
            level.append(key)
    return counts, sums, level


def module_plugin():
    """This module as a worker plugin, the way distributed's
    Client.upload_file puts a module on the workers: it writes the module
    to the worker's folder and imports it.  Returns the plugin and its
    name, made of the module's contents, so that a run after another of
    the same version finds it there."""
    import hashlib

    from distributed.diagnostics.plugin import UploadFile

    plugin = UploadFile(__file__)
    return plugin, f"wordfreq_dask-{hashlib.sha256(plugin.data).hexdigest()[:16]}"


def install(client, plugin, name, held=False):
    """The plugin of this module, named name, on every worker of the
    cluster, now and as workers join.  The tasks then name their
    functions, some bytes each, rather than carry them.  When every
    worker holds it already (held), it is registered again only if the
    scheduler lacks it (started again since), since the scheduler gives
    it to the workers that join."""
    if held and client.run_on_scheduler(lambda dask_scheduler: name in dask_scheduler.worker_plugins):
        return
    client.register_worker_plugin(plugin, name=name)


def count_streams(client, paths, block, partitions, programs, here, threads, watch, work):
    """Reads the streams at paths, in blocks, each counted by a task, and
    folds the blocks' reports into sums: a future per partition, or none
    when the streams are empty.  At most threads blocks are counted at
    once; a fold sums a batch of threads blocks, or of 64M if the blocks
    are small (a fold costs as much as the vocabulary), and waits for the
    fold before it: the blocks and reports held stay bounded.  A stream
    whose first bytes are compressed data is refused: it cannot be cut
    into blocks, nor read again as a whole."""
    from distributed import wait

    merge = programs[0]

    sums = []  # the partitions' sums of the blocks folded so far
    batch = []  # the partitions of each block not yet folded
    counting = []  # the blocks not yet counted

    def fold():
        nonlocal sums, batch
        watch.wait(sums)
        sums = [client.submit(merge_partition, merge, *sums[p : p + 1], *[b[p] for b in batch], pure=False) for p in range(partitions)]
        batch = []

    for path in paths:
        for at, data in stream_blocks(read_stream(path), block):
            told = compressed_heads(here[1], [data[:HEAD]], work) if at == 0 else {}
            if told:
                raise Failure(f"{path}: {told[0]} data on a stream, which is not decompressed: name a file, or count it with wordfreq-parallel -z")
            while len(counting) >= threads:
                watch.wait(counting, return_when="FIRST_COMPLETED")
                for c in counting:
                    if c.status == "error":  # a block failed: the rest of the stream is not read
                        c.result()
                counting = [c for c in counting if not c.done()]
            # As data, not as an argument, so that the scheduler forgets it
            # once it is counted.
            [scattered] = client.scatter([data], hash=False)
            what = f"{path} bytes {at}-{at + len(data)}"
            del data
            counted = client.submit(count_block, scattered, programs, partitions, what, pure=False)
            del scattered
            counting.append(counted)
            batch.append([client.submit(operator.getitem, counted, p, pure=False) for p in range(partitions)])
            del counted
            if len(batch) >= max(threads, (64 << 20) // block):
                fold()
    if batch:
        fold()
    wait(sums)
    return sums


class Watch:
    """The progress of the run: distributed's text progress bar on
    standard error when asked, and, when timeout is set, a failure when no
    task has ended for that many seconds."""

    def __init__(self, client, timeout, bar, describe_key):
        self.client, self.timeout, self.bar, self.describe_key = client, timeout, bar, describe_key
        self.moved = time.monotonic()
        self.watched = None

    def follow(self, futures):
        """Follows the tasks that futures need, on the scheduler."""
        from distributed.diagnostics.progressbar import TextProgressBar

        watch = self

        class Bar(TextProgressBar):
            remaining = None
            stopped = False  # its end drawn

            def _draw_bar(self, remaining, all, **kwargs):
                if remaining != self.remaining:
                    self.remaining = remaining
                    watch.moved = time.monotonic()
                if watch.bar:
                    with contextlib.redirect_stdout(sys.stderr):
                        super()._draw_bar(remaining, all, **kwargs)

            def _draw_stop(self, **kwargs):
                if watch.bar:
                    with contextlib.redirect_stdout(sys.stderr):
                        super()._draw_stop(**kwargs)
                self.stopped = True

        if self.bar or self.timeout:
            self.watched = Bar(futures, scheduler=self.client.scheduler.address, loop=self.client.loop, start=False)
            self.client.loop.add_callback(self.watched.listen)

    def moving(self):
        self.moved = time.monotonic()

    def finish(self):
        """Waits, a few seconds at most, for the bar to draw its end once
        the tasks it follows are done: it listens on the client's loop,
        and a run that ends first would leave without drawing it."""
        deadline = time.monotonic() + 5
        while self.bar and self.watched is not None and not self.watched.stopped and time.monotonic() < deadline:
            time.sleep(0.01)

    def check(self):
        """Fails when nothing has moved for timeout seconds."""
        if self.timeout and time.monotonic() - self.moved > self.timeout:
            raise Failure(f"no progress for {self.timeout:g} s: {self.stuck()}")

    def stuck(self):
        """What the run waits for: the tasks running, on which workers."""
        try:
            processing = self.client.processing()
        except Exception:
            return "the scheduler does not answer"
        held = [(w, k) for w, keys in processing.items() for k in keys]
        named = [f"{self.describe_key(k)} on {w}" for w, k in held if self.describe_key(k)]
        if not named:
            return "no task of this run is running: the workers are paused, or lost"
        return "; ".join(named[:3]) + (f" and {len(named) - 3} more" if len(named) > 3 else "")

    def wait(self, futures, return_when="ALL_COMPLETED"):
        from distributed import wait

        while True:
            try:
                return wait(futures, timeout=1, return_when=return_when)
            except Exception as e:
                if type(e).__name__ != "TimeoutError":
                    raise
            self.check()

    def result(self, future):
        while True:
            try:
                value = future.result(timeout=1)
                self.moving()
                return value
            except Exception as e:
                if type(e).__name__ != "TimeoutError":
                    raise
            self.check()


def samples():
    """A line of one word, "x", in each format that wordfreq-parallel -z
    decompresses, as gzip -n, zstd, xz -0 and bzip2 write it: the check of
    the workers has each one's decompressed.  (Made here, Python's lzma
    would take 17 MB for its encoder.)"""
    return {
        "gzip": bytes.fromhex("1f8b0800000000000003abe002001f08ea4602000000"),
        "zstd": bytes.fromhex("28b52ffd0458110000780aaefde922"),
        "xz": bytes.fromhex("fd377a585a000004e6d6b446020021010c0000008f98419c010001780a000000374a51dc33a2cab000011a02dc2ea57e1fb6f37d010000000004595a"),
        "bzip2": bytes.fromhex("425a68393141592653592b3ecf7f000000c080001000402000210082b1772453850902b3ecf7f0"),
    }


def check_workers(client, programs, timeout, plugin):
    """Every worker of the cluster runs programs (wordfreq-merge,
    wordfreq-parallel), and its wordfreq-parallel -z decompresses each
    format, or none does: it names the workers that do not, and what they
    lack.  A cluster without workers is waited for, up to timeout seconds
    (WORKER_WAIT by default), saying so, until one joins.  Returns whether
    every worker holds the worker plugin named plugin already, asked in
    the same round trip."""

    def worker_check(names, samples, plugin, dask_worker):
        """Which of the programs names this worker cannot run, with why;
        the formats its wordfreq-parallel -z does not decompress, with its
        message; and whether it holds the plugin and the module it brings
        (defined here, so that it goes to the workers whole, before this
        module is there)."""
        missing, paths = [], []
        for name in names:
            path = name if "/" in name else shutil.which(name)
            paths.append(path)
            if path is None:
                missing.append(f"{name} not found on its PATH ({os.environ.get('PATH', '')})")
            elif not (os.path.isfile(path) and os.access(path, os.X_OK)):
                missing.append(f"{path}: {os.strerror(errno.EACCES if os.path.exists(path) else errno.ENOENT)}")
        lacking = {}
        for format, data in samples.items() if not missing else ():
            try:
                done = subprocess.run([paths[1], "-z", "-j1", "-"], input=data, capture_output=True, timeout=60)
            except (OSError, subprocess.SubprocessError) as e:
                lacking[format] = str(e)
                continue
            if done.returncode != 0 or done.stdout != b"x\t1\n":  # its message, less "PROGRAM: -: "
                lacking[format] = done.stderr.decode(errors="replace").strip().split(": ", 2)[-1] or f"{format} data counted as it is"
        # The plugin held, and the module it brings the one imported: a run
        # of another version may have imported its own since.
        import hashlib

        try:
            with open(sys.modules["wordfreq_dask"].__file__, "rb") as f:
                imported = f"wordfreq_dask-{hashlib.sha256(f.read()).hexdigest()[:16]}"
        except (KeyError, AttributeError, TypeError, OSError):
            imported = None
        return missing, lacking, plugin in dask_worker.plugins and imported == plugin

    wait = timeout or WORKER_WAIT
    try:
        if not client.nthreads():  # a cluster starting, or without workers
            sys.stderr.write(f"{NAME}: the cluster at {client.scheduler.address} has no worker: waiting up to {wait:g} s for one to join\n")
            client.wait_for_workers(1, timeout=wait)
        told = client.run(worker_check, list(programs), samples(), plugin, callback_timeout=wait)
    except Exception as e:
        if type(e).__name__ == "TimeoutError":
            raise Failure(f"the cluster at {client.scheduler.address}: no worker joined or answered within {wait:g} s") from None
        raise
    faults = {}  # the workers by what they lack
    for worker, (missing, _, _) in sorted(told.items()):
        if missing:
            faults.setdefault(", ".join(missing), []).append(worker)
    for format in samples():
        without = sorted(w for w, (_, lacking, _) in told.items() if format in lacking)
        if without and len(without) < len(told):  # a file of the format would count on some workers and fail on these
            faults.setdefault(f"{programs[1]} -z: {told[without[0]][1][format]}, which the other workers decompress", []).extend(without)
    if faults:
        raise Failure("; ".join(f"worker{'s' if len(w) > 1 else ''} {', '.join(w)}: {what}" for what, w in faults.items()))
    return all(held for _, _, held in told.values())


def programs_here():
    """The programs that this machine runs, wordfreq-merge and
    wordfreq-parallel, checked before any work is sent."""
    found = []
    for name in ("wordfreq-merge", "wordfreq-parallel"):
        program = program_here(name)
        path = program if "/" in program else shutil.which(program)
        if path is None:
            raise Failure(f"{program}: not found on the PATH of this machine ({os.environ.get('PATH', '')})")
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise Failure(f"{path}: {os.strerror(errno.EACCES if os.path.exists(path) else errno.ENOENT)}")
        found.append(path)
    return found


def program_here(name):
    """The program name on this machine, as the client runs it: the one
    named by the environment, else the one beside the command that runs
    this module (installed as wordfreq-dask-count), else the one on PATH."""
    variable = name.upper().replace("-", "_")
    if os.environ.get(variable):
        return os.environ[variable]
    beside = os.path.join(os.path.dirname(os.path.realpath(sys.argv[0] or ".")), name)
    return beside if os.access(beside, os.X_OK) and os.path.isfile(beside) else name


def serves(url):
    """Whether the page at url answers (a dashboard does only where its
    scheduler has bokeh: else it is a 404)."""
    import urllib.request

    if not url:
        return False
    try:
        with urllib.request.urlopen(url, timeout=5) as page:
            return page.status == 200
    except Exception:
        return False


def cluster_failure(e, describe_key):
    """What a failure of the cluster, raised as e, means."""
    kind = type(e).__name__
    if kind == "CancelledError":
        return "the cluster was lost: its scheduler cancelled the tasks or stopped answering"
    if kind == "KilledWorker":
        what = describe_key(e.args[0]) or str(e.args[0])
        last = getattr(e.args[1], "address", e.args[1]) if len(e.args) > 1 else "?"
        return f"{what}: lost with every worker that ran it (the last {last})"
    return f"the cluster failed: {kind}: {reason(e)}"


def count(
    paths,
    client=None,
    *,
    out=None,
    block_size=None,
    partitions=None,
    retries=0,
    storage_options=None,
    wordfreq_merge=None,
    wordfreq_parallel=None,
    timeout=None,
    progress=False,
):
    """Counts the words of the files that paths name (local paths, fsspec
    URLs, globs) on the cluster of client (default: the current client,
    else one made as distributed.Client() makes it).  Writes the report to
    the binary file out, or returns it as bytes when out is None.

    block_size: bytes per range and task (default: about one range per
    worker thread); partitions: of the vocabulary, summed apart (default:
    one per worker thread); retries: of each task that reads input;
    storage_options: handed to fsspec; wordfreq_merge,
    wordfreq_parallel: the programs as the workers run them (default:
    found on each worker's PATH); timeout: seconds without progress that
    fail the run, and that bound the wait for a worker (default: 60);
    progress: distributed's progress bar on standard error.  This process
    runs the final wordfreq-merge --ranked, and wordfreq-parallel, which
    tells the files to cut from the compressed ones: each named by the
    environment (WORDFREQ_MERGE, WORDFREQ_PARALLEL), else beside the
    command that runs it, else on PATH; both are checked first."""
    import distributed

    here = programs_here()
    storage_options = dict(storage_options or {})
    files = expand(paths, storage_options)
    programs = (wordfreq_merge or "wordfreq-merge", wordfreq_parallel or "wordfreq-parallel")
    own = None
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            client = own = distributed.Client()
    try:
        with recorded_as_the_caller():
            return count_on(client, files, out, block_size, partitions, retries, storage_options, programs, here, timeout, progress)
    finally:
        if own is not None:
            own.close()


def recorded_as_the_caller():
    """A context in which each graph submitted is recorded, for the
    dashboard, with the source of the code that called count(), not with
    this module's: distributed takes the first frame of the stack outside
    the modules that its configuration names."""
    import dask

    key = "distributed.diagnostics.computations.ignore-modules"
    return dask.config.set({key: [*dask.config.get(key, []), __name__]})


def count_on(client, files, out, block, partitions, retries, storage_options, programs, here, timeout, progress):
    """count() on the files expanded, with a client: the workers checked
    and given this module, the count, and the final merge here (by here:
    this machine's wordfreq-merge and wordfreq-parallel), every failure
    made a Failure with its message."""
    descriptions = {}
    # The scheduler tells a key as its text, str(key).
    watch = Watch(client, timeout, progress, lambda key: descriptions.get(str(key)))
    try:
        plugin, name = module_plugin()
        install(client, plugin, name, check_workers(client, programs, timeout, name))
        if progress and serves(client.dashboard_link):
            sys.stderr.write(f"dashboard: {client.dashboard_link}\n")
        threads = max(1, sum(client.nthreads().values()))
        partitions = partitions or threads
        with tempfile.TemporaryDirectory(prefix="dask-count.") as work:
            try:
                parts = reduce(client, files, block, partitions, retries, storage_options, programs, here, threads, watch, descriptions, work)
            except Exception as e:
                # The scheduler still answers, but has forgotten a stream's
                # block or counts, lost with a worker: they cannot be made again.
                if any(kind == "stream" for _, kind, _ in files) and type(e).__name__ == "CancelledError" and client.status == "running":
                    raise Failure("a worker was lost that held a block of a stream or its counts, which cannot be counted again: a stream is read only once") from None
                raise
            report = os.path.join(work, "report")
            merge_ranked(here[0], parts, report)
            return copy_out(report, out)
    except (Failure, BrokenPipeError):
        raise
    except RuntimeError as e:  # a task's failure, told by the task
        raise Failure(str(e)) from None
    except OSError as e:
        raise Failure(f"{getattr(e, 'filename', None) or 'the cluster'}: {reason(e)}") from None
    except Exception as e:
        raise Failure(cluster_failure(e, watch.describe_key)) from None


def reduce(client, files, block, partitions, retries, storage_options, programs, here, threads, watch, descriptions, work):
    """Counts the files on the cluster; the paths of the partitions'
    reports, fetched into work."""
    streams = [url for url, kind, _ in files if kind == "stream"]
    files = [f for f in files if f[1] != "stream"]
    block_of_files = block or block_size(sum(size or 0 for _, _, size in files), threads)
    tasks = plan(files, block_of_files, uncut(files, block_of_files, here[1], storage_options, work))
    if not streams:
        reduced = submit(client, tasks, partitions, retries, storage_options, programs, descriptions)
    else:
        # The files are counted while the streams are read; the final sums
        # take the streams' sums too, and are submitted after them.
        pending = submit(client, tasks, partitions, retries, storage_options, programs, descriptions, final=False)
        watch.follow(pending)
        stream_sums = count_streams(client, streams, block or STREAM_BLOCK, partitions, programs, here, threads, watch, work)
        n = len(pending) // partitions
        reduced = [client.submit(merge_partition, programs[0], *pending[p * n : (p + 1) * n], *stream_sums[p : p + 1], pure=False) for p in range(partitions)]
        del pending, stream_sums
    del tasks
    # The partitions' lengths and first chunks, asked now, are ready with
    # the sums: the fetch then waits for no task but those of longer ones.
    lengths = client.map(len, reduced)
    firsts = client.map(slice_of, reduced, [0] * len(reduced), [CHUNK] * len(reduced))
    watch.follow(reduced)
    watch.wait(reduced)
    watch.finish()
    for r in reduced:
        if r.status != "finished":
            r.result()  # raises the task's failure
    return fetch(client, reduced, lengths, firsts, watch, work)


def submit(client, tasks, partitions, retries, storage_options, programs, descriptions, final=True):
    """Submits the map of tasks and its tree of sums, as one graph: the
    futures of the partitions' sums, or, when final is False, those of
    the last level's partitions, partition by partition.  descriptions
    takes each map task's key (as the scheduler tells it) and what it
    counts."""
    from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

    name = f"wordfreq-{uuid.uuid4().hex}"
    counts, sums, last = graph(tasks, programs, partitions, storage_options, name)
    for key, task in zip(counts, tasks):
        descriptions[str(key)] = describe(task)
    # The partitions of the last level, a task each, and the final sums.
    picks = {(f"{name}-pick{p}", i): (operator.getitem, key, p) for p in range(partitions) for i, key in enumerate(last)}
    final_sums = {(f"{name}-partition", p): (merge_partition, programs[0], *[(f"{name}-pick{p}", i) for i in range(len(last))]) for p in range(partitions)}
    layers = {
        f"{name}-count": MaterializedLayer(counts, annotations={"retries": retries} if retries else None),
        f"{name}-sum": MaterializedLayer({**sums, **picks, **(final_sums if final else {})}),
    }
    wanted = list(final_sums if final else picks)
    return client.get(HighLevelGraph(layers, layer_dependencies(name)), wanted, sync=False) if wanted else []


def layer_dependencies(name):
    """The map's layer, then the layer of the sums that take its reports."""
    return {f"{name}-count": set(), f"{name}-sum": {f"{name}-count"}}


def fetch(client, reduced, lengths, firsts, watch, work):
    """The partitions, fetched a chunk at a time, in order, into files:
    each one's first chunk (of firsts), then the others, asked once its
    length (of lengths) is known."""
    lengths = client.gather(lengths)
    rest = [(p, start) for p, n in enumerate(lengths) for start in range(CHUNK, n, CHUNK)]
    more = client.map(slice_of, [reduced[p] for p, _ in rest], [s for _, s in rest], [s + CHUNK for _, s in rest])
    chunks = sorted([*enumerate(firsts), *((p, piece) for (p, _), piece in zip(rest, more))], key=lambda chunk: chunk[0])
    del firsts, more
    paths = [os.path.join(work, f"partition-{p}") for p in range(len(reduced))]
    outs = []
    try:
        for path in paths:
            outs.append(open(path, "wb"))
        for p, piece in chunks:
            data = watch.result(piece)
            piece.release()
            try:
                outs[p].write(data)
            except OSError as e:
                raise Failure(f"{paths[p]}: {reason(e)}") from None
    except OSError as e:
        raise Failure(f"{e.filename or work}: {reason(e)}") from None
    finally:
        for f in outs:
            try:
                f.close()
            except OSError as e:
                raise Failure(f"{f.name}: {reason(e)}") from None
    return paths


def merge_ranked(merge, parts, report):
    """Merges the partitions' reports into report, here, its messages read
    through a pipe."""
    try:
        with open(report, "wb") as f:
            done = subprocess.run([merge, "--ranked", *parts], stdout=f, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise Failure(f"{e.filename or merge}: {reason(e)}") from None
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip()
        raise Failure(f"{report}: {merge} --ranked failed: {message}")


def copy_out(path, out):
    """The report at path: written to out, or returned when out is None."""
    with open(path, "rb") as f:
        if out is None:
            return f.read()
        try:
            while data := f.read(1 << 20):
                out.write(data)
            out.flush()
        except BrokenPipeError:
            raise
        except OSError as e:
            raise Failure(f"write error: {reason(e)}") from None
    return None
