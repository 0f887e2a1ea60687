"""Timing shared by the benchmarks."""

import time


def best(fn, repeat):
    """The least wall time of `repeat` calls of fn, in seconds, and the last call's result."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result
