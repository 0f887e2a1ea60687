"""Where two runs part: wavequery.diff compares two traces signal by signal,
by time or by clock cycle, on all cores.

What counts is each signal's value over time (or at each clock cycle), not
how a file groups its changes: a time stamp at which nothing changes, or a
value written again, is no difference."""

import bisect
import dataclasses
import math
import os
import re
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

from ._core import PyTrace
from .condition import find
from .trace import EXPONENTS, UnknownSignalError, format_seconds, glob_names, parse_time

__all__ = ["diff", "DiffResult", "SignalDiff", "Difference"]


@dataclasses.dataclass(frozen=True)
class Difference:
    """A stretch over which the traces differ: from `start` up to `end` (in
    the result's time unit, or cycle numbers), each trace's index at its
    start, and the values there as signal_text shows them."""

    start: int
    end: int
    index_a: int
    index_b: int
    value_a: object
    value_b: object


@dataclasses.dataclass(frozen=True)
class SignalDiff:
    """A signal that differs: its name in each trace, how many stretches (or
    runs of cycles) differ and their total length, and the first `limit` of
    them, the first divergence first."""

    name: str
    name_b: str
    stretches: int
    total: int
    differences: list

    @property
    def first(self):
        """The first divergence."""
        return self.differences[0]


@dataclasses.dataclass(frozen=True)
class DiffResult:
    """What wavequery.diff found: the signals that differ, ordered by their
    first divergence; the names without a partner in the other trace; how
    many signals were compared; the unit of times (such as "1 ps") or
    "cycles"; and for a clocked diff the cycles each trace has (the common
    ones are compared). `same` is true when no compared signal differs."""

    a: str
    b: str
    signals: list
    only_in_a: list
    only_in_b: list
    compared: int
    unit: str
    cycles: tuple = None

    @property
    def same(self):
        """True when no compared signal differs."""
        return not self.signals

    def __bool__(self):
        return self.same

    def __repr__(self):
        by = f"by clock cycle ({self.cycles[0]} and {self.cycles[1]} cycles)" if self.cycles else f"by time, in {self.unit}"
        head = (f"<DiffResult {self.a} vs {self.b}, {by}: "
                f"{'same' if self.same else f'{len(self.signals)} of {self.compared} signals differ'}"
                f"; only in a: {len(self.only_in_a)}, only in b: {len(self.only_in_b)}")
        rows = [f"  {s.name}: first at {where_text(self, s.first)}: {s.first.value_a} vs {s.first.value_b}; "
                f"{s.stretches} stretch{'es' if s.stretches != 1 else ''}, {length_text(self, s.total)}"
                for s in self.signals[:10]]
        more = [f"  ... and {len(self.signals) - 10} more"] if len(self.signals) > 10 else []
        return "\n".join([head] + rows + more) + ">"

    def to_pandas(self, each=False):
        """A DataFrame of the differing signals, one row each (each=True: one
        row per difference kept). Needs pandas."""
        import pandas as pd

        if each:
            rows = [{"signal": s.name, "signal_b": s.name_b, **dataclasses.asdict(d)}
                    for s in self.signals for d in s.differences]
            return pd.DataFrame(rows, columns=["signal", "signal_b", "start", "end", "index_a", "index_b", "value_a",
                                               "value_b"])
        rows = [{"signal": s.name, "signal_b": s.name_b, "first": s.first.start, "index_a": s.first.index_a,
                 "index_b": s.first.index_b, "value_a": s.first.value_a, "value_b": s.first.value_b,
                 "stretches": s.stretches, "total": s.total} for s in self.signals]
        return pd.DataFrame(rows, columns=["signal", "signal_b", "first", "index_a", "index_b", "value_a", "value_b",
                                           "stretches", "total"])


def _seconds(unit):
    """The seconds of one step of a unit such as "ps" or "10 ns"."""
    step, _, name = unit.rpartition(" ")
    return int(step or 1) * Fraction(10) ** EXPONENTS[name]


def where_text(result, d):
    if result.cycles:
        return f"cycle {d.start}"
    return format_seconds(d.start * _seconds(result.unit)) if result.unit else f"time {d.start}"


def length_text(result, total):
    if result.cycles:
        return f"{total} cycle{'s' if total != 1 else ''}"
    return format_seconds(total * _seconds(result.unit)) if result.unit else f"{total} time units"


# --- names ------------------------------------------------------------------------------

_RANGE_TAIL = re.compile(r" ?\[\d+:\d+\]$")  # the trailing range an FST keeps in a vector's name
_BIT = re.compile(r"(.+)\[(\d+)\]")


def _mapping(map_):
    """(old, new) prefix pairs, the longest first, from a dict or pairs."""
    pairs = list(map_.items()) if isinstance(map_, dict) else list(map_ or ())
    for old, new in pairs:
        if not isinstance(old, str) or not isinstance(new, str):
            raise TypeError("map holds str prefixes: {'tb.dut': 'top'}")
    return sorted(pairs, key=lambda p: -len(p[0]))


def _key(name, mapping):
    """A name as both traces can share it: without a trailing range or the
    blank before a select, its prefix rewritten by the map."""
    key = _RANGE_TAIL.sub("", name).replace(" [", "[")
    for old, new in mapping:
        if not old:  # "" = every name: the new prefix goes in front
            return f"{new}.{key}" if new else key
        if key == old or key.startswith(old + "."):
            rest = key[len(old):]
            return new + rest if new else rest[1:]  # to "": the prefix goes
    return key


def _keys(trace, mapping):
    keys = {}
    for name in trace.signal_names():
        keys.setdefault(_key(name, mapping), name)
    return keys


@dataclasses.dataclass
class _Pair:
    name_a: str
    name_b: str
    parts_a: list  # (name, bit) pairs: one whole signal at bit 0, or the bits of a bus
    parts_b: list
    joined_a: bool = False
    joined_b: bool = False
    width: int = 1


def _bus_bits(keys, other):
    """Buses one side dumps bit by bit ("bus[3]" .. "bus[0]") whose vector the
    other side has: {base: {bit index: name}}."""
    found = {}
    for key, name in keys.items():
        m = _BIT.fullmatch(key)
        if m and m.group(1) in other and m.group(1) not in keys:
            found.setdefault(m.group(1), {})[int(m.group(2))] = name
    return found


def _pairs(a, b, mapping):
    keys_a, keys_b = _keys(a, mapping), _keys(b, mapping)
    pairs = [_Pair(keys_a[k], keys_b[k], [(keys_a[k], 0)], [(keys_b[k], 0)]) for k in keys_a if k in keys_b]
    used_a, used_b = set(k for k in keys_a if k in keys_b), set(k for k in keys_b if k in keys_a)
    for side, keys, other, used, used_other in (("a", keys_a, keys_b, used_a, used_b), ("b", keys_b, keys_a, used_b, used_a)):
        other_trace = b if side == "a" else a
        for base, bits in _bus_bits(keys, other).items():
            low, high = min(bits), max(bits)
            width = PyTrace.signal_width(other_trace, other[base])
            if len(bits) != high - low + 1 or width != len(bits):
                continue  # not the whole vector: each bit stays on its own
            parts = [(name, i - low) for i, name in bits.items()]
            whole = [(other[base], 0)]
            label = f"{base}[{high}:{low}]"
            pair = (_Pair(label, other[base], parts, whole, joined_a=True) if side == "a"
                    else _Pair(other[base], label, whole, parts, joined_b=True))
            pairs.append(pair)
            used.update(k for k in keys if _BIT.fullmatch(k) and _BIT.fullmatch(k).group(1) == base)
            used_other.add(base)
    only_a = [keys_a[k] for k in keys_a if k not in used_a]
    only_b = [keys_b[k] for k in keys_b if k not in used_b]
    return pairs, only_a, only_b


def _chosen(pairs, only_a, only_b, signals):
    if signals is None:
        return pairs, only_a, only_b
    patterns = [signals] if isinstance(signals, str) else list(signals)

    def kept(*names):
        return any(glob_names(names, p) for p in patterns)

    for p in patterns:
        names = [n for pair in pairs for n in (pair.name_a, pair.name_b)] + only_a + only_b
        if not glob_names(names, p) and not any(glob_names([_RANGE_TAIL.sub("", n)], p) for n in names):
            raise UnknownSignalError(f"no signal matches {p!r} in either trace")
    pick = [pair for pair in pairs if kept(pair.name_a, pair.name_b, _RANGE_TAIL.sub("", pair.name_a),
                                           _RANGE_TAIL.sub("", pair.name_b))]
    return pick, [n for n in only_a if kept(n, _RANGE_TAIL.sub("", n))], [n for n in only_b if kept(n, _RANGE_TAIL.sub("", n))]


# --- the axis -----------------------------------------------------------------------------

_UNIT_OF = {exp: name for name, exp in EXPONENTS.items() if name not in ("µs", "μs")}


def _common_unit(a, b):
    """Factors that put each trace's stamps on one integer time line, and
    that line's unit as text (None when neither trace gives a unit)."""
    sa, sb = a.timescale(), b.timescale()
    if sa is None and sb is None:
        return 1, 1, None
    sa, sb = sa or sb, sb or sa
    low = min(EXPONENTS[sa[1]], EXPONENTS[sb[1]])
    ma, mb = sa[0] * 10 ** (EXPONENTS[sa[1]] - low), sb[0] * 10 ** (EXPONENTS[sb[1]] - low)
    step = math.gcd(ma, mb)
    return ma // step, mb // step, (f"{step} " if step != 1 else "") + _UNIT_OF[low]


def _stamps(trace, which):
    count = trace.timestamp_count()
    if count == 0:
        raise ValueError(f"trace {which} has no time stamps to compare")
    return trace.timestamps()


def _position(trace, time, factor, up):
    """A time of trace a (a number in its unit, or a string with a unit) on the common line."""
    t = parse_time(trace, time) * factor
    return math.ceil(t) if up else math.floor(t)


def _in_force(stamps, factor, position):
    return bisect.bisect_right(stamps, position // factor) - 1


# --- the comparison -----------------------------------------------------------------------


def _open(trace):
    from .formats import open as open_trace

    if isinstance(trace, PyTrace):
        return trace, getattr(trace, "path", None) or "(trace)"
    path = os.fspath(trace)
    return open_trace(path), path


def _clocks(clock):
    if isinstance(clock, str):
        return clock, clock
    if isinstance(clock, (tuple, list)) and len(clock) == 2 and all(isinstance(c, str) for c in clock):
        return clock[0], clock[1]
    raise TypeError('clock is an edge such as "posedge top.clk", or a pair of them (one per trace)')


def _text(trace, pair_parts, joined, width, index):
    if not joined:
        return PyTrace.signal_text(trace, pair_parts[0][0], index)
    bits = {bit: name for name, bit in pair_parts}
    return "".join((PyTrace.signal_text(trace, bits[k], index) or "x") if k in bits else "x"
                   for k in range(width - 1, -1, -1))


def diff(a, b, *, signals=None, map=None, clock=None, start=None, end=None,  # noqa: A002 - the user's word
         ignore_xz=False, tolerance=0, epsilon=0.0, limit=100):
    """Where two traces (open traces or paths, any formats) part, signal by
    signal, as a DiffResult.

    Signals are matched by name: `map` rewrites name prefixes ({"tb.dut":
    "top"}; a trace whose names start with the old prefix is read with the
    new one; {"TOP": ""} drops a prefix), a trailing range does not count ("cpu.pc [31:0]" is "cpu.pc"),
    a bus dumped bit by bit ("bus[3]" .. "bus[0]") is joined to compare with
    the other trace's vector, and aliases are compared once. `signals`
    (names or globs) keeps some of them.

    By time (the default) both traces' stamps go on one time line in the
    finer of their units; a signal differs over any stretch where the two
    hold different values. `tolerance` (a time in a's unit, or a string such
    as "2ns") forgives a stretch no longer than it in which both traces
    change: the same change at two times. `epsilon` is how far reals may be
    apart. With `clock` ("posedge top.clk", or one per trace as a pair) each
    trace is sampled at its own ticks, as clocked conditions sample, and
    compared cycle by cycle. `ignore_xz` lets an x or z bit on either side
    match anything (RTL against gate level). `start` and `end` (times in a's
    unit, or strings) limit the comparison. `limit` differences are kept
    per signal."""
    if isinstance(a, PyTrace) or isinstance(b, PyTrace):
        (ta, path_a), (tb, path_b) = _open(a), _open(b)
    else:  # two files load side by side: a load leaves the interpreter free
        with ThreadPoolExecutor(2) as pool:
            second = pool.submit(_open, b)
            (ta, path_a), (tb, path_b) = _open(a), second.result()
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
        raise ValueError(f"limit is a positive int, not {limit!r}")
    if isinstance(epsilon, bool) or not isinstance(epsilon, (int, float)) or not epsilon >= 0:
        raise ValueError(f"epsilon is a number of at least 0, not {epsilon!r}")
    pairs, only_a, only_b = _chosen(*_pairs(ta, tb, _mapping(map)), signals)
    for p in pairs:
        widths = [PyTrace.signal_width(ta, n) for n, _ in p.parts_a] + [PyTrace.signal_width(tb, n) for n, _ in p.parts_b]
        p.width = max([len(p.parts_a) if p.joined_a else 0, len(p.parts_b) if p.joined_b else 0, 1] + widths)
    factor_a, factor_b, unit = _common_unit(ta, tb)
    stamps_a, stamps_b = _stamps(ta, "a"), _stamps(tb, "b")
    if max(stamps_a[-1] * factor_a, stamps_b[-1] * factor_b) >= 1 << 64:
        raise ValueError("the traces' times in one unit do not fit in 64 bits")
    cycles = None
    if clock is None:
        low = max(stamps_a[0] * factor_a, stamps_b[0] * factor_b)
        high = min(stamps_a[-1] * factor_a, stamps_b[-1] * factor_b)
        if start is not None:
            low = max(low, _position(ta, start, factor_a, up=True))
        if end is not None:
            high = min(high, _position(ta, end, factor_a, up=False))
        moved = _position(ta, tolerance, factor_a, up=False) if tolerance else 0
        axis = (False, factor_a, factor_b, None, None, low, high)
    else:
        if tolerance:
            raise ValueError("tolerance is a time; a clocked diff compares cycle by cycle")
        clock_a, clock_b = _clocks(clock)
        samples_a = [t - 1 for t in find(ta, "1", clock=clock_a, form="array").tolist()]
        samples_b = [t - 1 for t in find(tb, "1", clock=clock_b, form="array").tolist()]
        cycles = (len(samples_a), len(samples_b))
        low, high = 0, min(cycles) - 1
        if start is not None or end is not None:
            ticks = [stamps_a[s + 1] * factor_a for s in samples_a]  # each cycle's edge on the time line
            if start is not None:
                low = bisect.bisect_left(ticks, _position(ta, start, factor_a, True))
            if end is not None:
                high = min(high, bisect.bisect_right(ticks, _position(ta, end, factor_a, False)) - 1)
        moved = 0
        axis = (True, factor_a, factor_b, samples_a, samples_b, low, high)
    if low > high:
        what = "no clock cycle" if clock is not None else "no time"
        raise ValueError(f"{what} to compare: the traces (and start/end, where given) share none")
    parts = [([(PyTrace.signal_id(ta, n), bit) for n, bit in p.parts_a],
              [(PyTrace.signal_id(tb, n), bit) for n, bit in p.parts_b], p.width, p.joined_a, p.joined_b)
             for p in pairs]
    # Aliases (one id under several names) are compared once.
    seen = {}
    for k, (pa, pb, *_rest) in enumerate(parts):
        seen.setdefault((tuple(pa), tuple(pb)), k)
    unique = sorted(set(seen.values()))
    found = ta._diff(tb, [parts[k] for k in unique], axis, (moved, float(epsilon), bool(ignore_xz), limit))
    out = []
    for k, (count, total, stretches) in zip(unique, found):
        if not count:
            continue
        p = pairs[k]
        kept = []
        for begin, stop in stretches:
            if clock is None:
                ia, ib = _in_force(stamps_a, factor_a, begin), _in_force(stamps_b, factor_b, begin)
            else:
                ia, ib = axis[3][begin], axis[4][begin]
            kept.append(Difference(begin, stop, ia, ib, _text(ta, p.parts_a, p.joined_a, p.width, ia),
                                   _text(tb, p.parts_b, p.joined_b, p.width, ib)))
        out.append(SignalDiff(p.name_a, p.name_b, count, total, kept))
    out.sort(key=lambda s: (s.first.start, s.name))
    return DiffResult(path_a, path_b, out, only_a, only_b, len(unique), "cycles" if clock is not None else unit, cycles)

