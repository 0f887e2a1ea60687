"""Choosing the reader for a trace from its first bytes, and reading a trace
from a file, a directory, a pipe or standard input."""

import builtins
import collections
import os
import stat

from . import _core
from ._core import PyTrace
from .trace import Trace, UnknownSignalError, glob_names

_HEAD = 64  # bytes the format is told by


class Format(collections.namedtuple("Format", "name title extensions streams loader")):
    """One format wavequery reads, a row of the core's table: its name, its
    extensions, whether it streams from a pipe, and its loader (a path,
    signals=, progress=). Detection, wavequery.open, scan's walks and the
    command line's help all come from FORMATS."""

    __slots__ = ()


FORMATS = {name: Format(name, title, extensions, streams, getattr(PyTrace, f"from_{name}"))
           for name, title, extensions, streams in _core.formats()}
LOADERS = {name: f.loader for name, f in FORMATS.items()}
EXTENSIONS = tuple(ext for f in FORMATS.values() for ext in f.extensions)
TITLES = ", ".join(f.title for f in FORMATS.values() if f.name != "shm") + " or an SHM database"


def detect_head(head, name=""):
    """The format name of a trace whose first bytes are `head`: from magic
    bytes, and from the extension of `name` where a format has none."""
    found = _core.detect(head, name)
    if found is None:
        ext = os.path.splitext(name)[1].lower()
        raise ValueError(f"Unknown trace format: {name or 'the data'} (first bytes {head[:8].hex(' ') or 'none'}, "
                         f"extension {ext or 'none'}); expected {TITLES}")
    return found


def _read_error(path, e):
    return ValueError(f"Failed to read {path}: {e.strerror} (os error {e.errno})")


def detect(path):
    """The format name of a trace: "shm" for a directory, else from the
    file's magic bytes, and from the extension where a format has none."""
    if os.path.isdir(path):
        return "shm"
    try:
        with builtins.open(path, "rb") as f:
            return detect_head(f.read(_HEAD), path)
    except OSError as e:
        raise _read_error(path, e) from None


def _read_head(fd):
    """Up to _HEAD bytes from the start of a stream, however the writer of a
    pipe chunks them."""
    head = b""
    while len(head) < _HEAD:
        chunk = os.read(fd, _HEAD - len(head))
        if not chunk:
            break
        head += chunk
    return head


def open_with_format(path, signals=None, progress=None, values=True):
    """The trace at `path` (a Trace) and its format name, keeping what the
    `signals` patterns match and saying nothing of those that match none.
    values=False reads a VCD's header and time stamps alone."""
    path = os.fspath(path)
    core, fmt = _load(path, signals, progress, values)
    return Trace.of(core, path, fmt), fmt


def _load(path, signals, progress, values=True):
    """The PyTrace at `path` and its format name. `path` may name a file, an
    SHM directory, a pipe or FIFO (read once, as it streams), or be "-" for
    standard input. `signals` (names or glob patterns) keeps those signals
    and their aliases alone; `progress`, a Progress, counts the bytes read."""
    if path != "-" and os.path.isdir(path):
        return LOADERS["shm"](path, signals=signals, progress=progress), "shm"
    try:
        stream = builtins.open(0 if path == "-" else path, "rb", buffering=0, closefd=path != "-")
    except OSError as e:
        raise _read_error(path, e) from None
    with stream:
        fd = stream.fileno()
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
            head = _read_head(fd)
        except OSError as e:
            raise _read_error(path, e) from None
        fmt = detect_head(head, path)
        if fmt == "vcd" and not values:  # the header and time stamps, from where the detection stopped
            return PyTrace.from_vcd_fd(fd, head, path, signals=signals, progress=progress, values=False), fmt
        if regular and path != "-":
            return LOADERS[fmt](path, signals=signals, progress=progress), fmt
        # A stream cannot be read twice: the reader continues from what the
        # detection took. VCD streams through; the other formats need the
        # whole file in memory first.
        if FORMATS[fmt].streams:
            return PyTrace.from_vcd_fd(fd, head, path, signals=signals, progress=progress, values=values), fmt
        if fmt == "shm":
            raise ValueError(f"Cannot read {path}: an SHM database is a directory, or its .dsn and .trn files, "
                             "not a stream")
        chunks = [head]
        try:
            while chunk := stream.read(1 << 20):
                chunks.append(chunk)
        except OSError as e:
            raise _read_error(path, e) from None
        return PyTrace.from_bytes(b"".join(chunks), fmt, signals=signals, progress=progress), fmt


def open(path, signals=None, progress=None):  # noqa: A001 - the package's entry point is deliberately wavequery.open
    """Load the trace at `path` with the reader its contents call for: a
    file, an SHM directory, a pipe or FIFO, or "-" for standard input.
    `signals`, names or glob patterns ("top.cpu.*"), keeps those signals (and
    their aliases) alone: the others are neither listed nor stored.
    `progress`, a wavequery.Progress, counts the bytes read as the load runs.

    >>> trace = wavequery.open("examples/counter_fsm.vcd", signals=["top.count"])

    The result is a wavequery.Trace: a PyTrace whose methods raise
    UnknownSignalError for a name it lacks, as they do for a `signals`
    pattern that matches nothing.
    """
    trace = open_with_format(path, signals, progress)[0]
    if signals is not None:
        # Each name or pattern kept something (an FST's names end in their range).
        names = [n for name in trace.signal_names() for n in (name, name.split(" [")[0])]
        for pattern in [signals] if isinstance(signals, str) else signals:
            if not any(c in pattern for c in "*?["):
                if trace.signal_id(pattern) is None:
                    raise UnknownSignalError(f"unknown signal {pattern!r}")
            elif not glob_names(names, pattern):
                raise UnknownSignalError(f"no signal matches {pattern!r}")
    return trace
