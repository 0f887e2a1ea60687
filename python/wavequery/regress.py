"""One condition over a regression's worth of traces: every file searched,
on local processes or on a Dask cluster, with one result per file.

    results = wavequery.scan("regress/**/*.fst", "top.fifo.overflow", values=["top.fifo.count"], limit=1)
    for r in results:
        print(r.path, r.error or r.count, r.matches[:1])
"""

import dataclasses
import glob
import os
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context

from . import _core, condition, formats

__all__ = ["Match", "ScanResult", "expand_paths", "scan", "scan_file"]

TRACE_EXTENSIONS = (".vcd", ".fst", ".fsdb", ".vpd", ".wlf")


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
    it (then count is None). `timescale` is the file's time unit, if any."""

    path: str
    count: object
    matches: list
    error: object
    timescale: object = None

    def to_dict(self):
        return dataclasses.asdict(self)


def _is_shm_database(path):
    try:
        return any(name.lower().endswith((".dsn", ".trn")) for name in os.listdir(path))
    except OSError:
        return False


def _traces_below(directory):
    """The trace files below a directory, and the SHM databases, sorted."""
    found = []
    for root, dirs, files in os.walk(directory):
        for d in list(dirs):
            if _is_shm_database(os.path.join(root, d)):
                found.append(os.path.join(root, d))
                dirs.remove(d)
        found += [os.path.join(root, f) for f in files if f.lower().endswith(TRACE_EXTENSIONS)]
    return sorted(found)


def expand_paths(paths):
    """Files, directories (their traces, recursively; an SHM database is one
    trace) and glob patterns ("regress/**/*.fst"), in the order given. A path
    that names nothing stays, so that its result says so."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = []
    for path in map(os.fspath, paths):
        if any(c in path for c in "*?[") and not os.path.exists(path):
            for match in sorted(glob.glob(path, recursive=True)):
                out += _traces_below(match) if os.path.isdir(match) and not _is_shm_database(match) else [match]
        elif os.path.isdir(path) and not _is_shm_database(path):
            out += _traces_below(path)
        else:
            out.append(path)
    return out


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


def scan_file(path, text, values=(), limit=None):
    """The result of one file: loads only the signals the condition and
    `values` read, counts the matches, takes the first `limit` of them."""
    try:
        names = condition.referenced_names(text)
        signals = None if names is None else names + list(values)
        trace = formats.open(path, signals=signals)
        expr = condition.compile(trace, text)
        for name in values:
            if trace.signal_id(name) is None:
                raise ValueError(f"unknown signal {name!r}")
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


def scan(paths, condition, *, values=(), limit=None, jobs=None, client=None):
    """The condition over every trace of `paths` (files, directories, glob
    patterns): one ScanResult per file, in the order of the paths, however
    the files ran. `values` names signals to read at each match; `limit`
    keeps the first matches of each file (all for None). The files go to
    `jobs` local processes (one per core by default; 1 runs them here), or
    to the workers of a Dask cluster when `client` is a dask.distributed
    Client or a scheduler address; the workers read the files from the
    paths they see. A file that does not load, or lacks a signal the
    condition reads, gets its error text; the others go on."""
    files = expand_paths(paths)
    values = tuple(values)
    if client is not None:
        client, own = _dask_client(client)
        try:
            futures = client.map(scan_file, files, text=condition, values=values, limit=limit, pure=False)
            return client.gather(futures)
        finally:
            if own:
                client.close()
    jobs = min(jobs or os.cpu_count() or 1, max(len(files), 1))
    if jobs <= 1:
        return [scan_file(path, condition, values, limit) for path in files]
    # Fresh interpreters, not forks: a fork would copy a thread pool it cannot
    # run. Each works on one thread: the files are the parallel work.
    with ProcessPoolExecutor(max_workers=jobs, mp_context=get_context("spawn"), initializer=_core.set_threads,
                             initargs=(1,)) as pool:
        return list(pool.map(scan_file, files, [condition] * len(files), [values] * len(files),
                             [limit] * len(files)))
