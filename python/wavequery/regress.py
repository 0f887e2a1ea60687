"""One condition over a regression's worth of traces: every file searched,
on threads of this process or on a Dask cluster, with one result per file.

    results = wavequery.scan("regress/**/*.fst", "top.fifo.overflow", values=["top.fifo.count"], limit=1)
    for r in results:
        print(r.path, r.error or r.count, r.matches[:1])
"""

import dataclasses
import fnmatch
import os
import stat
from concurrent.futures import ThreadPoolExecutor

from . import _core, condition, formats
from .trace import unknown_signal

__all__ = ["Match", "ScanResult", "expand_paths", "scan", "scan_file"]

TRACE_EXTENSIONS = formats.EXTENSIONS


@dataclasses.dataclass(frozen=True)
class Match:
    """One index where the condition holds: its time stamp and the values
    asked for there."""

    index: int
    time: int
    values: dict


@dataclasses.dataclass(frozen=True)
class ScanResult:
    """What one file gave: how many indices matched, the first matches, and
    the error text when the file did not load or the condition did not fit
    it (then count is None). `timescale` is the file's time unit, if any.
    For a property, `check` is its CheckResult, `count` its failed attempts
    and `matches` the first failures (where each failed, its start among
    the values)."""

    path: str
    count: object
    matches: list
    error: object
    timescale: object = None
    check: object = None  # a property's CheckResult; count is then its failures

    def to_dict(self):
        """The result as plain dicts and lists, as JSON holds them."""
        return dataclasses.asdict(self)

    def __repr__(self):
        if self.error is not None:
            return f"<ScanResult {self.path}: error: {self.error}>"
        if self.check is not None:
            return f"<ScanResult {self.path}: {self.check!r}>"
        head = f"<ScanResult {self.path}: {self.count:,} match{'es' if self.count != 1 else ''}"
        if not self.matches:
            return head + ">"
        first = self.matches[0]
        time = f"{first.time * self.timescale[0]} {self.timescale[1]}" if self.timescale else f"time {first.time}"
        values = f" {first.values}" if first.values else ""
        return f"{head}, first at index {first.index} ({time}){values}>"


def _is_shm_database(path):
    try:
        return any(name.lower().endswith((".dsn", ".trn")) for name in os.listdir(path))
    except OSError:
        return False


def _is_glob(path):
    return any(c in path for c in "*?[") and not os.path.exists(path)


class _Expansion:
    """Paths turned into trace files, each file once however it is reached
    (by device and inode), no directory entered twice (symbolic links may
    loop), and only regular files and SHM database folders taken from a
    walk or a pattern: a FIFO found there would wait for a writer forever.
    `found` holds (path, error) pairs, error None for a trace to scan."""

    def __init__(self):
        self.found = []
        self._files = set()  # (device, inode) of every trace taken
        self._walked = set()  # (device, inode) of every directory walked for the path being added
        self._reached = 0  # traces reached, the same one twice included

    def _take(self, path, st):
        key = (st.st_dev, st.st_ino)
        self._reached += 1
        if key not in self._files:
            self._files.add(key)
            self.found.append((path, None))

    def _entries(self, directory):
        """(name, path, stat) of a directory's entries, last name first, to
        be pushed on a stack and popped in order; links are followed,
        entries that vanish or dangle are left out. None, with an error row,
        when the directory cannot be read."""
        out = []
        try:
            with os.scandir(directory or ".") as it:
                for entry in it:
                    try:
                        out.append((entry.name, os.path.join(directory, entry.name), entry.stat()))
                    except OSError:
                        pass
        except OSError as err:
            self.found.append((directory, f"cannot read directory: {err.strerror or err}"))
            return None
        return sorted(out, reverse=True)

    def _first_time(self, st):
        key = (st.st_dev, st.st_ino)
        if key in self._walked:
            return False
        self._walked.add(key)
        return True

    def add(self, path):
        """A path as given: a file (any kind: a FIFO named is read as a
        stream), a directory or a glob pattern."""
        self._walked.clear()
        reached, rows = self._reached, len(self.found)
        nothing = lambda: self._reached == reached and len(self.found) == rows  # noqa: E731 - not even an error
        if _is_glob(path):
            self._glob(path)
            if nothing():
                self.found.append((path, "no file matches this pattern"))
            return
        try:
            st = os.stat(path)
        except OSError:
            self.found.append((path, None))  # its result says what is wrong
            return
        if stat.S_ISDIR(st.st_mode) and not _is_shm_database(path):
            self._walk(path, st)
            if nothing():
                self.found.append((path, "no trace files in this directory"))
        else:
            self._take(path, st)

    def _walk(self, directory, st):
        """The traces below a directory, in the order of their paths: files
        by their extension, SHM database folders whole."""
        found, pending = [], [(directory, st)]
        while pending:
            directory, st = pending.pop()
            if not self._first_time(st):
                continue
            for name, path, entry_st in self._entries(directory) or ():
                if stat.S_ISDIR(entry_st.st_mode):
                    (found if _is_shm_database(path) else pending).append((path, entry_st))
                elif stat.S_ISREG(entry_st.st_mode) and name.lower().endswith(TRACE_EXTENSIONS):
                    found.append((path, entry_st))
        for path, st in sorted(found):
            self._take(path, st)

    def _glob(self, pattern):
        """A pattern's matches in the order of their paths: `*`, `?` and
        `[...]` within a name (not matching a leading dot unless the pattern
        has one), `**` for any number of directories. A matched directory
        gives its traces."""
        parts = pattern.split(os.sep)
        first = next(k for k, part in enumerate(parts) if any(c in part for c in "*?["))
        base = os.sep.join(parts[:first]) or ("" if first == 0 else os.sep)
        try:
            base_st = os.stat(base or ".")
        except OSError:
            return
        matches, pending, entered = [], [(base, base_st, first)], set()
        while pending and stat.S_ISDIR(base_st.st_mode):
            directory, st, k = pending.pop()
            # parts[k:] below `directory`; a directory is entered once per position in the pattern.
            if (st.st_dev, st.st_ino, k) in entered:
                continue
            entered.add((st.st_dev, st.st_ino, k))
            part, last = parts[k], k == len(parts) - 1
            if part == "**":
                if last:
                    matches.append((directory, st))
                    continue
                pending.append((directory, st, k + 1))  # no directory at all
            for name, path, entry_st in self._entries(directory) or ():
                is_dir = stat.S_ISDIR(entry_st.st_mode)
                if part == "**":
                    if is_dir and not name.startswith("."):
                        pending.append((path, entry_st, k))
                elif fnmatch.fnmatchcase(name, part) and (part.startswith(".") or not name.startswith(".")):
                    if last:
                        matches.append((path, entry_st))
                    elif is_dir:
                        pending.append((path, entry_st, k + 1))
        for path, st in sorted(matches):
            if stat.S_ISDIR(st.st_mode) and not _is_shm_database(path):
                self._walk(path, st)
            elif stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode):
                self._take(path, st)


def _expand(paths):
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    expansion = _Expansion()
    for path in map(os.fspath, paths):
        expansion.add(path)
    return expansion.found


def expand_paths(paths):
    """Files, directories (their traces, recursively; an SHM database is one
    trace) and glob patterns ("regress/**/*.fst"), in the order given, each
    file once however it is reached. A path that names nothing stays, so
    that its result says so."""
    return [path for path, _ in _expand(paths)]


def _first_line(err):
    text = str(err).splitlines()[0] if str(err) else type(err).__name__
    return f"out of memory: {text}" if isinstance(err, MemoryError) else text


def _matches(trace, expr, limit):
    """The first `limit` indices where `expr` holds (all for None), searched
    window by window so that a small limit costs little."""
    if limit == 0:
        return []
    found, start, end, window = [], 0, trace.max_index() + 1, 1 << 16
    while start < end and (limit is None or len(found) < limit):
        for begin, stop in trace.find_runs(expr, start, min(end, start + window)).tolist():
            found += range(begin, stop if limit is None else min(stop, begin + limit - len(found)))
            if limit is not None and len(found) >= limit:
                break
        start += window
        window = min(window * 4, 1 << 26)
    return found


def scan_file(path, text, values=(), limit=None, clock=None):
    """The result of one file: loads only the signals the condition and
    `values` read, counts the matches, takes the first `limit` of them; a
    property is checked instead."""
    try:
        names = condition.referenced_names(text)
        clock_names = condition.referenced_names(f"@({clock}) 1") if clock else []
        signals = None if names is None or clock_names is None else names + clock_names + list(values)
        trace = formats.open_with_format(path, signals=signals)[0]
        expr, is_property = condition._compile(trace, text, clock)
        for name in values:
            if trace.signal_id(name) is None:
                raise unknown_signal(trace, name)
        if is_property:
            result = condition.check(trace, text, clock=clock, limit=1000 if limit is None else limit)
            matches = [Match(f.end, f.end_time, {"start": f.start}) for f in result.failures]
            return ScanResult(path, result.failed, matches, None, trace.timescale(), result)
        count = trace.parallel_count(expr)
        matches = [Match(i, trace.timestamp(i), {n: trace.signal_value(n, i) for n in values})
                   for i in _matches(trace, expr, limit)]
        return ScanResult(path, count, matches, None, trace.timescale())
    except (ValueError, TypeError, OSError, MemoryError) as err:
        return ScanResult(path, None, [], _first_line(err))


def _dask_client(client):
    try:
        from dask.distributed import Client
    except ImportError:
        raise ImportError("a Dask cluster needs dask.distributed: pip install 'wavequery[dask]'") from None
    if isinstance(client, str):
        return Client(client), True
    return client, False


def scan(paths, condition, *, values=(), limit=10, jobs=None, client=None, clock=None):
    """The condition over every trace of `paths` (files, directories, glob
    patterns): one ScanResult per file, in the order of the paths, however
    the files ran. `values` names signals to read at each match; `limit`
    keeps the first matches of each file (all for None); the count is
    always exact. The files go to `jobs` threads of this process (one per
    core by default; 1 runs them one after the other), or to the workers of
    a Dask cluster when `client` is a dask.distributed Client or a
    scheduler address; the workers read the files from the paths they see.
    A file that does not load, or lacks a signal the condition reads, gets
    its error text; the others go on. A pattern that matches nothing or a
    directory that cannot be read gives a result with its error too. A
    property (wavequery.check) is checked in each file; `clock` is the
    default clocking ("posedge top.clk")."""
    found = _expand(paths)
    files = [path for path, error in found if error is None]
    values = tuple(values)
    if client is not None:
        client, own = _dask_client(client)
        try:
            futures = client.map(scan_file, files, text=condition, values=values, limit=limit, clock=clock, pure=False)
            results = iter(client.gather(futures))
        finally:
            if own:
                client.close()
    else:
        results = iter(_scan_here(files, condition, values, limit, jobs, clock))
    return [ScanResult(path, None, [], error) if error else next(results) for path, error in found]


def _scan_here(files, condition, values, limit, jobs, clock):
    """The files on threads of this process: loads and searches let go of
    the interpreter, and each uses the cores the others leave idle."""
    jobs = min(jobs or os.cpu_count() or 1, max(len(files), 1))
    if jobs <= 1:
        return [scan_file(path, condition, values, limit, clock) for path in files]
    pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="wavequery-scan")
    try:
        return list(pool.map(scan_file, files, [condition] * len(files), [values] * len(files),
                             [limit] * len(files), [clock] * len(files)))
    except BaseException:
        # Ctrl-C reaches only this thread: stop the files under way too.
        pool.shutdown(wait=False, cancel_futures=True)
        _core.interrupt_all()
        raise
    finally:
        pool.shutdown()
