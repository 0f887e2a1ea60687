"""Clock cycles: a clocked count and an assertion checked at every one of
10,000,000 clock cycles, against numpy given the same signals as prebuilt
per-cycle uint8 arrays, in one run, on 1 thread and on every core.

    python bench/cycles_bench.py bench/data/cycles.vcd [--repeat 5] [--cycles N]

The trace is generated on the first run: a clock, req/ack/valid/ready that
hold 1 on about 10% of the cycles, an 8-bit bus and a reset, each changed
at the falling edge; the .npz beside it holds their per-cycle values.
- count: `@(posedge clk) valid && ready`, against numpy's & and count_nonzero;
- check: `@(posedge clk) req |-> ##[1:16] ack`, against numpy's 16 shifted
  ORs, & and count_nonzero (its failures; wavequery's gives every outcome).
"""

import argparse
import os
import sys
import time

import numpy as np

import wavequery
from wavequery import _core

from timing import best  # bench/timing.py

NAMES = ["req", "ack", "valid", "ready", "bus", "rst"]
CODES = dict(zip(["clk", *NAMES], "!\"#$%&'"))


def generate(path, cycles):
    rng = np.random.default_rng(5)
    values = {n: (rng.random(cycles) < 0.1).astype(np.uint8) for n in ["req", "ack", "valid", "ready"]}
    values["bus"] = rng.integers(0, 256, cycles, dtype=np.uint8)
    values["rst"] = np.zeros(cycles, dtype=np.uint8)
    values["rst"][:4] = 1
    with open(path, "w") as out:
        out.write("$timescale 1ns $end\n$scope module top $end\n$var wire 1 ! clk $end\n")
        for n in NAMES:
            out.write(f"$var wire {8 if n == 'bus' else 1} {CODES[n]} {n} $end\n")
        out.write("$upscope $end\n$enddefinitions $end\n")
        step = 100_000
        for c0 in range(0, cycles, step):
            parts = []
            for k in range(c0, min(cycles, c0 + step)):
                parts.append(f"#{10 * k}\n0!\n")
                for n in NAMES:
                    v = values[n][k]
                    if k == 0 or v != values[n][k - 1]:
                        parts.append(f"b{v:b} {CODES[n]}\n" if n == "bus" else f"{v}{CODES[n]}\n")
                parts.append(f"#{10 * k + 5}\n1!\n")
            out.write("".join(parts))
    np.savez(path + ".npz", **values)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vcd")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cycles", type=int, default=10_000_000)
    args = ap.parse_args()
    if not os.path.exists(args.vcd + ".npz"):
        print(f"generating {args.vcd} ...", file=sys.stderr)
        generate(args.vcd, args.cycles)
    cycles = dict(np.load(args.vcd + ".npz"))
    t0 = time.perf_counter()
    trace = wavequery.open(args.vcd)
    print(f"loaded {args.vcd}: {trace.timestamp_count():,} time stamps in {time.perf_counter() - t0:.2f} s")
    n = len(cycles["req"])

    def numpy_count():
        return int(np.count_nonzero(cycles["valid"] & cycles["ready"]))

    def numpy_check():
        # A failure: req at k and no ack at k+1..k+16, for k that have all 16 after them.
        seen = np.zeros(n - 16, dtype=np.uint8)
        for d in range(1, 17):
            seen |= cycles["ack"][d:n - 16 + d]
        return int(np.count_nonzero(cycles["req"][:n - 16] & (seen ^ 1)))

    count_text = "@(posedge top.clk) top.valid && top.ready"
    check_text = "@(posedge top.clk) top.req |-> ##[1:16] top.ack"
    rows = []
    for threads in (1, 0):
        _core.set_threads(threads)
        t_count, got = best(lambda: wavequery.count(trace, count_text), args.repeat)
        t_check, result = best(lambda: wavequery.check(trace, check_text), args.repeat)
        rows.append((threads, t_count, got, t_check, result))
    _core.set_threads(0)
    t_np_count, want_count = best(numpy_count, args.repeat)
    t_np_check, want_failed = best(numpy_check, args.repeat)
    for threads, t_count, got, t_check, result in rows:
        assert got == want_count and result.failed == want_failed, (got, want_count, result.failed, want_failed)
    one, every = rows
    ms = lambda s: f"{s * 1e3:8.2f}"  # noqa: E731
    print(f"\nbest of {args.repeat}, milliseconds; numpy over prebuilt per-cycle uint8 arrays")
    print(f"{'':8} {'1 thread':>10} {'all cores':>10} {'numpy':>10} {'vs numpy':>9} {'threads':>8}")
    print(f"{'count':8} {ms(one[1]):>10} {ms(every[1]):>10} {ms(t_np_count):>10} {every[1] / t_np_count:8.2f}x "
          f"{one[1] / every[1]:7.2f}x")
    print(f"{'check':8} {ms(one[3]):>10} {ms(every[3]):>10} {ms(t_np_check):>10} {every[3] / t_np_check:8.2f}x "
          f"{one[3] / every[3]:7.2f}x")
    print(f"\ncount {want_count:,}; check: {every[4]!r}")
    print("vs numpy: wavequery's time over numpy's (at most 1.0 is the aim); threads: 1 thread's time over all cores'")


if __name__ == "__main__":
    main()
