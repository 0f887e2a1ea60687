"""The trace `wavequery.open` returns: a PyTrace that fails loudly on names
it lacks, takes times where it takes indices, and shows itself in a REPL
and a notebook.

PyTrace, the core class, answers an unknown name with None, an empty list,
0 or 1, as its callers rely on; Trace, its subclass here, raises
UnknownSignalError instead.
"""

import bisect
import difflib
import fnmatch
import html
import os
import re
from fractions import Fraction

from ._core import PyTrace

__all__ = ["Trace", "UnknownSignalError", "unknown_signal", "glob_names", "parse_time", "index_at", "window",
           "format_time", "format_seconds"]


class UnknownSignalError(KeyError, ValueError):
    """A signal or scope name the trace does not have (a KeyError and a
    ValueError); the message names the closest ones it has."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


def unknown_signal(trace, name, scope=False):
    """The error for a name the trace lacks, with the closest names it has."""
    kind, known = ("scope", trace.scopes()) if scope else ("signal", trace.signal_names())
    close = difflib.get_close_matches(name, known, n=3, cutoff=0.6)
    return UnknownSignalError(f"unknown {kind} {name!r}" + (f"; did you mean {', '.join(close)}?" if close else ""))


def glob_names(names, pattern):
    """The names a glob matches as a whole ("*" any run, "?" one character,
    "[ab]", "[a-z]", "[!ab]" classes), or that are the pattern itself, in
    their order. Loading with signals= matches the same way."""
    return [n for n in names if n == pattern or fnmatch.fnmatchcase(n, pattern)]


# --- times --------------------------------------------------------------------------------

# Units as powers of ten of a second.
EXPONENTS = {"s": 0, "ms": -3, "us": -6, "µs": -6, "μs": -6, "ns": -9, "ps": -12, "fs": -15, "as": -18, "zs": -21}
_TIME = re.compile(r"\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([-+]?[0-9]+))?\s*(s|ms|us|µs|μs|ns|ps|fs|as|zs)?\s*")


def parse_time(trace, time):
    """A time in the trace's own unit, exactly: a number is one already; a
    string may carry its unit ("1.5us", "1000 ns", "2e3 ps")."""
    if isinstance(time, bool) or not isinstance(time, (int, float, str, Fraction)):
        raise TypeError(f"a time is a number or a string such as '1.5us', not {type(time).__name__}")
    if not isinstance(time, str):
        if time < 0:
            raise ValueError(f"a time is not negative: {time}")
        return Fraction(time)
    m = _TIME.fullmatch(time)
    if not m:
        raise ValueError(f"not a time: {time!r} (a number, with s, ms, us, ns, ps or fs after it or not)")
    value = Fraction(m.group(1)) * Fraction(10) ** int(m.group(2) or 0)
    if not m.group(3):
        return value
    scale = trace.timescale()
    if scale is None:
        raise ValueError(f"the trace gives no time unit, so {time!r} has no place in it")
    magnitude, unit = scale
    return value * Fraction(10) ** (EXPONENTS[m.group(3)] - EXPONENTS[unit]) / magnitude


class _Stamps:
    """The time stamps as a sequence for bisect, read one at a time."""

    def __init__(self, trace):
        self.trace = trace

    def __len__(self):
        return self.trace.timestamp_count()

    def __getitem__(self, i):
        return self.trace.timestamp(i)


def index_at(trace, time):
    """The index in force at a time: that of the last time stamp at or before it."""
    t = parse_time(trace, time)
    i = bisect.bisect_right(_Stamps(trace), t) - 1
    if i < 0:
        first = format_time(trace, trace.timestamp(0)) if trace.timestamp_count() else "none"
        raise ValueError(f"time {time} is before the trace's first time stamp ({first})")
    return i


def index_before(trace, time):
    """The first index whose time stamp is at or after a time: where a
    window that ends at that time stops."""
    return bisect.bisect_left(_Stamps(trace), parse_time(trace, time))


def window(trace, start=None, end=None):
    """Indices [start, end) from indices or times: a time as start is the
    index in force then, as end the first index at or after it. None: from
    the first (to past the last) index."""
    start = 0 if start is None else index_at(trace, start) if isinstance(start, str) else start
    end = None if end is None else index_before(trace, end) if isinstance(end, str) else end
    return start, end


def format_time(trace, stamp):
    """A time stamp in the unit that reads best ("5.0131 ms"), or the raw
    number where the trace gives no unit."""
    scale = trace.timescale()
    if scale is None:
        return str(stamp)
    magnitude, unit = scale
    return format_seconds(stamp * magnitude * Fraction(10) ** EXPONENTS[unit], unit)


def format_seconds(seconds, zero_unit="s"):
    """A time in seconds (a Fraction) in the unit that reads best."""
    if seconds == 0:
        return f"0 {zero_unit}"
    for name in ("s", "ms", "us", "ns", "ps", "fs", "as"):
        if seconds >= Fraction(10) ** EXPONENTS[name]:
            return f"{float(seconds / Fraction(10) ** EXPONENTS[name]):.6g} {name}"
    return f"{float(seconds / Fraction(10) ** EXPONENTS['zs']):.6g} zs"


# --- the trace ------------------------------------------------------------------------------

_SELECT = re.compile(r"(.*?\S) ?(\[[^\[\]]*\])")  # a name and its trailing select: "pc [31:0]", "v[0]"
_BOUNDS = re.compile(r"\[(\d+):(\d+)\]")


def _path_loader(fmt, doc):
    """A Trace classmethod loading a path with PyTrace.from_<fmt>."""
    load = getattr(PyTrace, f"from_{fmt}")

    def loader(cls, path, signals=None, progress=None):
        path = os.fspath(path)
        return cls.of(load(path, signals=signals, progress=progress), path, fmt)

    loader.__name__ = loader.__qualname__ = f"from_{fmt}"
    loader.__doc__ = doc
    return classmethod(loader)


class Trace(PyTrace):
    """A loaded trace (VCD, FST, GHW, FSDB, VPD, WLF or SHM), from wavequery.open.
    A name the trace lacks raises UnknownSignalError; an index may be given
    as a time string ("1.5us"), a start as the index in force then and an
    end as the first index at or after it. repr() and a notebook show what
    it holds. Every PyTrace method is here."""

    __slots__ = ("path", "format")

    @classmethod
    def of(cls, core, path=None, fmt=None):
        """The Trace view of a loaded PyTrace (sharing it, not copying)."""
        trace = core._as(cls)
        trace.path, trace.format = path, fmt
        return trace

    # --- names and times

    def signal_id(self, name):
        """The signal's id, or None. A name with a trailing select finds the
        trace's spelling of it: "cpu.pc [31:0]" (as an FST writes it) or
        "cpu.pc[31:0]" finds "cpu.pc" when the widths agree (or it is a string), and "v [0]" and
        "v[0]" find each other."""
        own = self._own_name(name)
        return None if own is None else PyTrace.signal_id(self, own)

    def name(self, name):
        """The trace's own name for a signal name (see signal_id);
        UnknownSignalError when none."""
        own = self._own_name(name)
        if own is None:
            raise unknown_signal(self, name)
        return own

    def _own_name(self, name):
        if PyTrace.signal_id(self, name) is not None:
            return name
        m = _SELECT.fullmatch(name)
        if m is None:
            return None
        base, select = m.group(1), m.group(2)
        for spelling in (f"{base} {select}", base + select):
            if spelling != name and PyTrace.signal_id(self, spelling) is not None:
                return spelling
        if (bounds := _BOUNDS.fullmatch(select)) and PyTrace.signal_id(self, base) is not None:
            # width 0: a string, whose range counts characters, not bits
            if PyTrace.signal_width(self, base) in (0, abs(int(bounds.group(1)) - int(bounds.group(2))) + 1):
                return base
        return None

    def _scope(self, scope):
        if scope and scope not in self.scopes():  # "" is the root
            raise unknown_signal(self, scope, scope=True)
        return scope

    def _index(self, index):
        return index_at(self, index) if isinstance(index, str) else index

    def _end(self, end):
        return index_before(self, end) if isinstance(end, str) else end

    def index_at(self, time):
        """The index in force at a time (a number in the trace's unit, or a
        string with a unit: "1.5us", "1000 ns"): the last time stamp at or
        before it. Before the first stamp it raises ValueError."""
        return index_at(self, time)

    def time_at(self, index):
        """The time stamp of an index as text in a readable unit ("5.0131 ms")."""
        return format_time(self, self.timestamp(self._index(index)))

    def find_signals_glob(self, pattern):
        """The signal names the glob matches: "*", "?" and classes ("[ab]")."""
        return glob_names(self.signal_names(), pattern)

    # --- the methods that take names, strict

    def signal_value(self, name, index):
        """The signal's value at an index (or time string): an int for 0/1 bits
        (every bit, however wide), a float, a str, or None for x or z bits and
        where it has no value yet."""
        return PyTrace.signal_value(self, self.name(name), self._index(index))

    def signal_value_raw(self, name, index):
        """The value at an index as an unsigned 64-bit number, as conditions use
        it: the low 64 bits, 0 for x, z, text and no value."""
        return PyTrace.signal_value_raw(self, self.name(name), self._index(index))

    def signal_text(self, name, index):
        """The value at an index as an engineer reads it: bits as 0, 1, x and z
        padded to the width ("xxxx0101"), a real as Python prints it, text as
        itself; None where the signal has no value yet."""
        return PyTrace.signal_text(self, self.name(name), self._index(index))

    def signal_width(self, name):
        """The signal's width in bits (0 for a string or real without one)."""
        return PyTrace.signal_width(self, self.name(name))

    def signal_values_range(self, name, start, end):
        """The values from `start` up to but not including `end` (indices or
        time strings), one per index, as signal_value gives them."""
        return PyTrace.signal_values_range(self, self.name(name), self._index(start), self._end(end))

    def enum_names(self, name):
        """{value: name} of the enumeration the signal's values are named by
        (an FST enum table, a GHW enumeration type), or None."""
        return PyTrace.enum_names(self, self.name(name))

    def signal_changes(self, name):
        """(indices, values): the indices at which the signal takes a new value
        and those values; Arrays for 2-state values of up to 64 bits and for
        reals, lists otherwise."""
        return PyTrace.signal_changes(self, self.name(name))

    def transitions(self, name):
        """Every change of value as (index, old, new), the first value included
        as a change from None."""
        return PyTrace.transitions(self, self.name(name))

    def signal_stats(self, name):
        """(min, max, sum, count, transitions, x_bits, z_bits) over the
        signal's changes."""
        return PyTrace.signal_stats(self, self.name(name))

    def find_with_values(self, expr, signal_names):
        """(index, [values of signal_names]) at every index where `expr` (a
        PyExpr) holds, in one pass."""
        return PyTrace.find_with_values(self, expr, [self.name(n) for n in signal_names])

    def local_signals(self, scope_name):
        """The full names of the signals directly inside a scope ("" for the top)."""
        return PyTrace.local_signals(self, self._scope(scope_name))

    def local_scopes(self, scope_name):
        """The scopes directly inside a scope ("" for the top)."""
        return PyTrace.local_scopes(self, self._scope(scope_name))

    def changed_at(self, index):
        """The names of the signals that take a new value at an index (or time string)."""
        return PyTrace.changed_at(self, self._index(index))

    def changed_at_scope(self, index, scope):
        """As changed_at, for the signals below a scope."""
        return PyTrace.changed_at_scope(self, self._index(index), self._scope(scope))

    def snapshot(self, index):
        """{name: value} for every signal at an index (or time string)."""
        return PyTrace.snapshot(self, self._index(index))

    def snapshot_scope(self, index, scope):
        """{name below the scope: value} for every signal below a scope at an
        index ("sub.b" for top.sub.b below top)."""
        return PyTrace.snapshot_scope(self, self._index(index), self._scope(scope))

    def eval_expr(self, expr, index):
        """The value of a PyExpr at an index (or time string), as signal_value gives values."""
        return PyTrace.eval_expr(self, expr, self._index(index))

    def eval_expr_bool(self, expr, index):
        """Whether a PyExpr holds at an index (or time string)."""
        return PyTrace.eval_expr_bool(self, expr, self._index(index))

    def find_runs(self, expr, start=0, end=None):
        """[begin, end) runs of indices where a PyExpr holds, searched on all
        cores, from `start` up to `end` (indices or time strings)."""
        return PyTrace.find_runs(self, expr, self._index(start), None if end is None else self._end(end))

    def find_array(self, expr, start=0, end=None):
        """Every index where a PyExpr holds, as an Array, searched on all cores
        from `start` up to `end` (indices or time strings)."""
        return PyTrace.find_array(self, expr, self._index(start), None if end is None else self._end(end))

    # --- the rest of PyTrace, documented here

    def signal_names(self):
        """Every signal's full name ("top.cpu.pc"), in the file's order."""
        return PyTrace.signal_names(self)

    def scopes(self):
        """Every scope path ("top.cpu"), in the file's order."""
        return PyTrace.scopes(self)

    def max_index(self):
        """The last time index: time stamps - 1, and 0 without any."""
        return PyTrace.max_index(self)

    def timestamp(self, index):
        """The time stamp of an index, in the trace's unit (see timescale)."""
        return PyTrace.timestamp(self, self._index(index))

    def resolve(self, scope_name, short_name):
        """The full name of `short_name` inside a scope, or None."""
        return PyTrace.resolve(self, scope_name, short_name)

    def find(self, expr):
        """Every index where a PyExpr holds, ascending (wavequery.find takes
        condition text)."""
        return PyTrace.find(self, expr)

    def bit_slice_val(self, val, high, low):
        """Bits high..low of a number, as a condition's slice takes them."""
        return PyTrace.bit_slice_val(self, val, high, low)

    def sign_extend_val(self, val, width):
        """A number of `width` bits read as two's complement."""
        return PyTrace.sign_extend_val(self, val, width)

    @classmethod
    def from_vcd_string(cls, data, signals=None, progress=None):
        """A VCD held in a str."""
        return cls.of(PyTrace.from_vcd_string(data, signals=signals, progress=progress), None, "vcd")

    from_vcd = _path_loader("vcd", "A VCD file, read as it streams. wavequery.open picks the reader itself.")
    from_fst = _path_loader("fst", "An FST file: its header, hierarchy and time table now, each signal's\n"
                                   "values the first time they are read.")
    from_fsdb = _path_loader("fsdb", "An FSDB file: names, and the values its bytes show.")
    from_vpd = _path_loader("vpd", "A VPD file: its names.")
    from_wlf = _path_loader("wlf", "A WLF file: names, and the values its bytes show.")
    from_ghw = _path_loader("ghw", "A GHW file (GHDL's own format, gzip-compressed or not): records, arrays,\n"
                                   "enumeration names and the nine std_logic values; times in femtoseconds.")
    from_shm = _path_loader("shm", "An SHM database (a directory, or its .dsn or .trn file): names, and\n"
                                   "the values its bytes show.")

    @classmethod
    def from_bytes(cls, data, format, signals=None, progress=None):  # noqa: A002 - the core's own keyword
        """A trace from a file's bytes in memory, in the format named ("vcd",
        "fst", "fsdb", "vpd" or "wlf")."""
        return cls.of(PyTrace.from_bytes(data, format, signals=signals, progress=progress), None, format)

    @classmethod
    def from_vcd_fd(cls, fd, head, name, signals=None, progress=None, values=True):
        """A VCD read once, to its end, from an open file descriptor of which
        `head` was already read; `name` goes into error texts."""
        return cls.of(PyTrace.from_vcd_fd(fd, head, name, signals=signals, progress=progress, values=values),
                      name, "vcd")

    # --- what it is, in a REPL and a notebook

    def _facts(self):
        count = self.timestamp_count()
        span = (f"{format_time(self, self.timestamp(0))} .. {format_time(self, self.timestamp(count - 1))}"
                if count else "no time stamps")
        return [("file", self.path or "(from memory)"), ("format", self.format or "?"),
                ("time stamps", f"{count:,}"), ("time", span), ("signals", f"{len(self.signal_names()):,}"),
                ("scopes", f"{len(self.scopes()):,}")]

    def __repr__(self):
        return "<wavequery.Trace " + ", ".join(f"{k}: {v}" for k, v in self._facts()) + ">"

    def _repr_html_(self):
        rows = "".join(f"<tr><th style='text-align:left'>{html.escape(k)}</th><td style='text-align:left'>"
                       f"{html.escape(str(v))}</td></tr>" for k, v in self._facts())
        top = [s for s in self.scopes() if "." not in s]
        shown = ", ".join(html.escape(s) for s in top[:20]) + (f", … ({len(top) - 20} more)" if len(top) > 20 else "")
        rows += f"<tr><th style='text-align:left'>top scopes</th><td style='text-align:left'>{shown or '-'}</td></tr>"
        return f"<table><caption style='text-align:left'><b>wavequery.Trace</b></caption>{rows}</table>"
