"""Traces as pandas DataFrames (pandas is optional)."""

__all__ = ["to_pandas"]


def to_pandas(trace, signals, start=None, end=None):
    """A DataFrame with one column per signal and one row per time index from
    `start` up to but not including `end` (all by default), indexed by the
    time stamps. Numbers come as uint64 or float64 columns, other values (x
    and z, strings, values wider than 64 bits) as objects; a signal with no
    value yet reads as None."""
    try:
        import numpy as np
        import pandas as pd
    except ImportError as e:
        raise ImportError("wavequery.to_pandas needs pandas: pip install pandas") from e
    if isinstance(signals, str):
        signals = [signals]
    count = trace.timestamp_count()
    start = 0 if start is None else max(0, min(start, count))
    end = count if end is None else max(start, min(end, count))
    columns = {}
    for name in signals:
        if trace.signal_id(name) is None:
            raise ValueError(f"unknown signal {name!r}")
        columns[name] = _column(np, trace, name, start, end)
    index = pd.Index(np.asarray(trace.timestamps())[start:end], name="time")
    return pd.DataFrame(columns, index=index)


def _column(np, trace, name, start, end):
    """The values of one signal at every index in [start, end), expanded
    from its change points."""
    at, values = trace.signal_changes(name)
    at = np.asarray(at)
    numeric = not isinstance(values, list)
    values = np.asarray(values) if numeric else np.asarray(values + [None], dtype=object)[:-1]
    # The change point in force at each index; -1 before the first.
    which = np.searchsorted(at, np.arange(start, end, dtype=np.uint64), side="right").astype(np.int64) - 1
    if numeric and (which >= 0).all():
        return values[which]
    out = np.empty(end - start, dtype=object)
    out[which >= 0] = values[which[which >= 0]]
    out[which < 0] = None
    return out
