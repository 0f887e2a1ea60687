"""Condition-search benchmark: wavequery's find / parallel_find /
parallel_count against the same condition computed with numpy over dense
per-index arrays of the signals (building the arrays is not timed).

The generated trace has 10,000,000 time stamps, four 2-bit signals and four
1-bit ones: s1 and s2 change on 1% of the time stamps, d1 and d2 at every one
(each change picks a new value among 0..3, so a 2-bit signal is true three
quarters of the time); t1 and t2 toggle at every time stamp, r1 and r2 carry
random bits (a new value on half of them). Cases a to r' and g' run over bit
masks; g (two sparse signals compared) and p (arithmetic) at their changes.
The cases in capitals are conditions (wavequery.compile), as a user writes
them; those marked * use operators only the condition language of now has.

    python bench/search_bench.py bench/data/search.vcd [--repeat 5] [--cases a,b,...]

The trace is generated on the first run (about a minute) next to a .npz file
holding the same values as dense arrays.
"""

import argparse
import os
import sys
import time

import numpy as np

import wavequery
from wavequery import PyExpr as E
from wavequery import PyTrace

from timing import best  # bench/timing.py

STEPS = 10_000_000
NAMES = ["s1", "s2", "d1", "d2", "t1", "t2", "r1", "r2"]
CODES = ["!", '"', "#", "$", "%", "&", "'", "("]


def changing_values(rng, steps, rate):
    """Values 0..3 that take a new value at about `rate` of the steps."""
    changes = rng.random(steps) < rate
    changes[0] = True
    # A step of 1..3 modulo 4 always lands on a different value.
    steps_mod = np.where(changes, rng.integers(1, 4, steps), 0)
    return (np.cumsum(steps_mod) % 4).astype(np.uint8), changes


def generate(path):
    rng = np.random.default_rng(7)
    columns = [changing_values(rng, STEPS, rate) for rate in (0.01, 0.01, 1.0, 1.0)]
    toggle = (np.arange(STEPS) & 1).astype(np.uint8)
    columns += [(toggle, None), (toggle.copy(), None)]
    columns += [(rng.integers(0, 2, STEPS, dtype=np.uint8), None) for _ in range(2)]
    text = [f"b{v:b}" for v in range(4)]
    with open(path, "w") as out:
        out.write("$timescale 1ns $end\n$scope module top $end\n")
        for k, (name, code) in enumerate(zip(NAMES, CODES)):
            out.write(f"$var wire {2 if k < 4 else 1} {code} {name} $end\n")
        out.write("$upscope $end\n$enddefinitions $end\n")
        s1, c1 = columns[0]
        s2, c2 = columns[1]
        d1, d2 = columns[2][0], columns[3][0]
        t1, r1, r2 = toggle, columns[6][0], columns[7][0]
        sparse = np.flatnonzero(c1 | c2)
        sparse_set = set(sparse.tolist())
        lines = []
        for k in range(STEPS):
            lines.append(f"#{k}\n{text[d1[k]]} #\n{text[d2[k]]} $\n{t1[k]}%\n{t1[k]}&\n")
            if k == 0 or r1[k] != r1[k - 1]:
                lines.append(f"{r1[k]}'\n")
            if k == 0 or r2[k] != r2[k - 1]:
                lines.append(f"{r2[k]}(\n")
            if k in sparse_set:
                if c1[k]:
                    lines.append(f"{text[s1[k]]} !\n")
                if c2[k]:
                    lines.append(f"{text[s2[k]]} \"\n")
            if len(lines) >= 100_000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))
    np.savez(path + ".npz", **{n: c[0] for n, c in zip(NAMES, columns)})


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vcd")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cases", help="the cases to run, by their letters (a,b,G,...)")
    args = ap.parse_args()
    if not os.path.exists(args.vcd + ".npz") or set(NAMES) - set(np.load(args.vcd + ".npz").files):
        print(f"generating {args.vcd} ...", file=sys.stderr)
        generate(args.vcd)
    dense = np.load(args.vcd + ".npz")
    t0 = time.perf_counter()
    trace = PyTrace.from_vcd(args.vcd)
    print(f"loaded {args.vcd}: {trace.max_index() + 1:,} time stamps in {time.perf_counter() - t0:.2f} s")
    sig = {n: E.signal(trace.signal_id(f"top.{n}")) for n in NAMES}
    arr = {n: dense[n] for n in NAMES}  # uint8 values, one per time stamp
    land, lnot = np.logical_and, np.logical_not

    cases = [
        ("a: s1 and s2 (1% changes)", sig["s1"].and_(sig["s2"]), lambda: land(arr["s1"], arr["s2"])),
        ("b: d1 and d2 (every index)", sig["d1"].and_(sig["d2"]), lambda: land(arr["d1"], arr["d2"])),
        ("c: rising s1 (1% changes)", sig["s1"].and_(sig["s1"].rel_eval(-1).not_()),
         lambda: np.concatenate(([arr["s1"][0] != 0], land(arr["s1"][1:], lnot(arr["s1"][:-1]))))),
        ("c': rising d1 (every index)", sig["d1"].and_(sig["d1"].rel_eval(-1).not_()),
         lambda: np.concatenate(([arr["d1"][0] != 0], land(arr["d1"][1:], lnot(arr["d1"][:-1]))))),
        ("t: t1 and t2 (1-bit, toggling)", sig["t1"].and_(sig["t2"]), lambda: land(arr["t1"], arr["t2"])),
        ("r: r1 and r2 (1-bit, random)", sig["r1"].and_(sig["r2"]), lambda: land(arr["r1"], arr["r2"])),
        ("r': rising r1 (1-bit, random)", sig["r1"].and_(sig["r1"].rel_eval(-1).not_()),
         lambda: np.concatenate(([arr["r1"][0] != 0], land(arr["r1"][1:], lnot(arr["r1"][:-1]))))),
        ("g: s1 > s2 (1% changes)", sig["s1"].gt_(sig["s2"]), lambda: arr["s1"] > arr["s2"]),
        ("g': d1 > d2 (every index)", sig["d1"].gt_(sig["d2"]), lambda: arr["d1"] > arr["d2"]),
        ("p: s1 + s2 == 3 (1% changes)", sig["s1"].add(sig["s2"]).eq_(E.const_int(3)),
         lambda: arr["s1"] + arr["s2"] == 3),
    ]
    condition = lambda text: wavequery.compile(trace, text)  # noqa: E731
    cases += [
        ("A: s1 && s2", "top.s1 && top.s2", lambda: land(arr["s1"], arr["s2"])),
        ("B: d1 && !d2", "top.d1 && !top.d2", lambda: land(arr["d1"], lnot(arr["d2"]))),
        ("E: d1 == 2", "top.d1 == 2", lambda: arr["d1"] == 2),
        ("F: s1 != 1", "top.s1 != 1", lambda: arr["s1"] != 1),
        ("G: s1 > s2", "top.s1 > top.s2", lambda: arr["s1"] > arr["s2"]),
        ("G': d1 > d2", "top.d1 > top.d2", lambda: arr["d1"] > arr["d2"]),
        ("P: s1 + s2 == 3", "top.s1 + top.s2 == 3", lambda: arr["s1"] + arr["s2"] == 3),
        ("Q: d1 + d2 == 3", "top.d1 + top.d2 == 3", lambda: arr["d1"] + arr["d2"] == 3),
        ("R: r1 & t1", "top.r1 & top.t1", lambda: land(arr["r1"], arr["t1"])),
        ("S: d1[1] == r1", "top.d1[1] == top.r1", lambda: (arr["d1"] >> 1) == arr["r1"]),
        ("U*: ~r1 & t1", "~top.r1 & top.t1", lambda: land(lnot(arr["r1"]), arr["t1"])),
        ("V*: $onehot(d1)", "$onehot(top.d1)", lambda: (arr["d1"] == 1) | (arr["d1"] == 2)),
        ("W*: d1 inside {1, 3}", "top.d1 inside {1, 3}", lambda: (arr["d1"] == 1) | (arr["d1"] == 3)),
    ]
    cases = [(name, condition(e) if isinstance(e, str) else e, numpy_form) for name, e, numpy_form in cases
             if not args.cases or name.split(":")[0] in args.cases.split(",")]
    print(f"\nbest of {args.repeat} runs, milliseconds; a ratio above 1 means wavequery is faster")
    print(f"{'case':30} {'hits':>10} {'runs':>8} {'find':>8} {'pfind':>8} {'pcount':>8} {'f_runs':>8} "
          f"{'f_array':>8} {'np.nz':>8} {'np.list':>8} {'np.cnt':>8} {'count':>7} {'list':>7} {'runs':>7} "
          f"{'array':>7}")
    for name, expr, condition in cases:
        t_find, found = best(lambda: trace.find(expr), args.repeat)
        t_pfind, pfound = best(lambda: trace.parallel_find(expr), args.repeat)
        t_pcount, count = best(lambda: trace.parallel_count(expr), args.repeat)
        t_runs, runs = best(lambda: np.asarray(trace.find_runs(expr)), args.repeat)
        t_array, array = best(lambda: np.asarray(trace.find_array(expr)), args.repeat)
        t_nz, nz = best(lambda: np.flatnonzero(condition()), args.repeat)
        t_list, _ = best(lambda: np.flatnonzero(condition()).tolist(), args.repeat)
        t_cnt, cnt = best(lambda: int(np.count_nonzero(condition())), args.repeat)
        assert count == cnt == len(found) == len(nz) and found == pfound, name
        assert np.array_equal(array, nz) and int((runs[:, 1] - runs[:, 0]).sum()) == count, name
        ms = lambda s: f"{s * 1e3:8.2f}"
        print(f"{name:30} {count:>10,} {len(runs):>8,} {ms(t_find)} {ms(t_pfind)} {ms(t_pcount)} {ms(t_runs)} "
              f"{ms(t_array)} {ms(t_nz)} {ms(t_list)} {ms(t_cnt)} {t_cnt / t_pcount:6.2f}x {t_list / t_pfind:6.2f}x "
              f"{t_nz / t_runs:6.2f}x {t_nz / t_array:6.2f}x")
    print("""
find, pfind (parallel_find): a Python list of indices; pcount: parallel_count;
f_runs, f_array: find_runs and find_array, wrapped by numpy.asarray.
numpy over dense uint8 arrays: np.nz = np.flatnonzero(cond), np.list = the
same as a list, np.cnt = np.count_nonzero(cond).
Ratios: count = np.cnt / pcount, list = np.list / pfind, runs = np.nz / f_runs,
array = np.nz / f_array.
The parallel speedup without Python lists: build/native/search_native.""")


if __name__ == "__main__":
    main()
