"""Traces as pandas DataFrames (pandas is optional)."""

from .trace import index_at, index_before
from .waves import resolve_signals

__all__ = ["to_pandas"]


def to_pandas(trace, signals, start=None, end=None):
    """A DataFrame with one column per signal and one row per time index from
    `start` up to but not including `end` (all by default; times such as
    "1.5us" too), indexed by the time stamps. `signals` are names or globs
    ("top.cpu.*"). Numbers of up to 64 bits come as uint64 columns, or as
    pandas' nullable UInt64 with <NA> where a value has x or z bits or none
    yet; reals as float64 with NaN; text as pandas' string dtype; numbers
    wider than 64 bits as Python ints in an object column."""
    try:
        import numpy as np
        import pandas as pd
    except ImportError as e:
        raise ImportError("wavequery.to_pandas needs pandas: pip install pandas") from e
    names = resolve_signals(trace, signals)
    count = trace.timestamp_count()
    start = index_at(trace, start) if isinstance(start, str) else start
    end = index_before(trace, end) if isinstance(end, str) else end
    start = 0 if start is None else max(0, min(start, count))
    end = count if end is None else max(start, min(end, count))
    columns = {name: _column(np, pd, trace, name, start, end) for name in names}
    index = pd.Index(np.asarray(trace.timestamps())[start:end], name="time")
    return pd.DataFrame(columns, index=index)


def _column(np, pd, trace, name, start, end):
    """The values of one signal at every index in [start, end), expanded
    from its change points, in the dtype its values call for."""
    at, values = trace.signal_changes(name)
    at = np.asarray(at)
    # The change point in force at each index; -1 before the first.
    which = np.searchsorted(at, np.arange(start, end, dtype=np.uint64), side="right").astype(np.int64) - 1
    known = which >= 0
    if not isinstance(values, list):
        values = np.asarray(values)
        if known.all():
            return values[which]
        if values.dtype.kind == "f":
            out = np.full(end - start, np.nan)
            out[known] = values[which[known]]
            return out
        out = pd.array(np.zeros(end - start, dtype=np.uint64), dtype="UInt64")
        out[known] = values[which[known]]
        out[~known] = pd.NA
        return out
    present = [v for v in values if v is not None]
    picked = [values[k] if k >= 0 else None for k in which.tolist()]
    if all(isinstance(v, float) for v in present):
        return np.array([np.nan if v is None else v for v in picked], dtype=np.float64)
    if all(isinstance(v, str) for v in present):
        return pd.array(picked, dtype="string")
    if all(isinstance(v, int) and v < 1 << 64 for v in present):
        return pd.array(picked, dtype="UInt64")
    return np.array(picked + [None], dtype=object)[:-1]
