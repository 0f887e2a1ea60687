"""Searches that run 64 indices at a time over bit masks: random trees of the
operators they cover (logical, bitwise, equalities and comparisons), checked against the slow reference evaluator, and a
long trace whose signals switch between bit planes and sparse points,
checked against numpy over dense arrays across many chunks."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from wavequery import PyExpr as E
from wavequery import PyTrace
from reference import evaluate, reference_parse, truthy
from test_search import build

HEADER = ("$scope module t $end\n$var wire 1 ! a $end\n$var wire 1 \" b $end\n$var wire 1 # c $end\n"
          "$var wire 3 $ d $end\n$upscope $end\n$enddefinitions $end\n")
CHANGE = st.one_of(st.builds(lambda v, c: f"{v}{c}", st.sampled_from("01"), st.sampled_from("!\"#")),
                   st.builds(lambda n: f"b{n:b} $", st.integers(0, 7)))
TRACE = st.lists(st.tuples(st.sampled_from([1, 1, 1, 2, 9]), st.lists(CHANGE, max_size=4)), max_size=30).map(
    lambda steps: HEADER + "".join("#1\n" * gap + "".join(c + "\n" for c in cs) for gap, cs in steps))
LEAF = st.one_of(st.builds(lambda i: ("signal", i), st.integers(0, 4)),
                 st.builds(lambda v: ("const", v), st.integers(0, 8)), st.just(("true",)))
MASK_OPS = ["and", "or", "eq", "neq", "gt", "lt", "gte", "lte", "bit_and", "bit_or", "bit_xor"]
TREE = st.recursive(LEAF, lambda children: st.one_of(
    st.builds(lambda k, a, b: (k, a, b), st.sampled_from(MASK_OPS), children, children),
    st.builds(lambda k, a: (k, a), st.sampled_from(["not", "signed", "is_x", "is_z"]), children),
    st.builds(lambda a, o: ("rel", a, o), children, st.integers(-70, 70))), max_leaves=6)


@settings(max_examples=400, deadline=None)
@given(TRACE, TREE)
def test_mask_trees_match_the_reference(text, tree):
    trace = PyTrace.from_vcd_string(text)
    _, _, stamps, _, grid, _ = reference_parse(text)
    m = max(len(stamps) - 1, 0)
    want = [i for i in range(m + 1) if truthy(evaluate(tree, grid, i, m))]
    expr = build(tree)
    assert trace.find(expr) == want
    assert trace.parallel_count(expr) == len(want)
    assert np.asarray(trace.find_array(expr)).tolist() == want


def long_trace(steps=300_000, seed=3):
    """Dense per-index values of five signals and the VCD that holds them:
    clk toggles at every stamp, r1 and r2 carry random bits (new ones on
    most stamps, then none for a stretch of 90,000), s changes on 1% of
    them, d is a 3-bit bus with random values, and late has no value before
    stamp 100,003. Missing positions are -1."""
    rng = np.random.default_rng(seed)
    idx = np.arange(steps)
    values = {"clk": (idx & 1).astype(np.int64)}
    for name in ("r1", "r2"):
        v = rng.integers(0, 2, steps)
        quiet = slice(100_000, 190_000)
        v[quiet] = v[quiet.start - 1]
        values[name] = v
    values["s"] = np.cumsum(rng.random(steps) < 0.01) % 2
    values["d"] = rng.integers(0, 8, steps)
    late = rng.integers(0, 2, steps)
    late[:100_003] = -1
    values["late"] = late
    codes = dict(zip(values, "abcdef"))
    lines = ["$scope module top $end\n"]
    lines += [f"$var wire {3 if n == 'd' else 1} {codes[n]} {n} $end\n" for n in values]
    lines.append("$upscope $end\n$enddefinitions $end\n")
    before = {n: None for n in values}
    for k in range(steps):
        lines.append(f"#{k}\n")
        for n, v in values.items():
            x = int(v[k])
            if x != before[n] and x >= 0:
                lines.append(f"b{x:b} {codes[n]}\n" if n == "d" else f"{x}{codes[n]}\n")
                before[n] = x
    return values, "".join(lines)


@pytest.fixture(scope="module")
def long(tmp_path_factory):
    values, text = long_trace()
    path = tmp_path_factory.mktemp("bits") / "long.vcd"
    path.write_text(text)
    return values, PyTrace.from_vcd(str(path))


def shifted(v, offset):
    """v read at index + offset; -1 (Missing) outside the trace."""
    out = np.full_like(v, -1)
    if offset >= 0:
        out[:len(v) - offset] = v[offset:]
    else:
        out[-offset:] = v[:offset]
    return out


def test_long_trace_counts_and_indices_match_numpy(long):
    values, trace = long
    sig = {n: E.signal(trace.signal_id(f"top.{n}")) for n in values}
    truth = lambda v: v > 0  # Missing (-1) is false
    cases = [
        (sig["clk"].and_(sig["r1"]), truth(values["clk"]) & truth(values["r1"])),
        (sig["r1"].bit_xor(sig["r2"]).or_(sig["s"]), truth(values["r1"] ^ values["r2"]) | truth(values["s"])),
        (sig["r1"].and_(sig["r1"].rel_eval(-1).not_()),
         truth(values["r1"]) & ~truth(shifted(values["r1"], -1))),
        (sig["r2"].rel_eval(70).and_(sig["clk"].rel_eval(-3)),
         truth(shifted(values["r2"], 70)) & truth(shifted(values["clk"], -3))),
        (sig["d"].eq_(E.const_int(5)).and_(sig["r1"].not_()), (values["d"] == 5) & ~truth(values["r1"])),
        (sig["d"].and_(sig["late"].neq(E.const_int(1))), truth(values["d"]) & (values["late"] != 1)),
        (sig["late"].is_x().or_(sig["late"].eq_(sig["clk"])),
         (values["late"] < 0) | (values["late"] == values["clk"])),
        (sig["d"].gt_(E.const_int(5)).or_(E.const_int(2).gte(sig["d"].rel_eval(1))),
         (values["d"] > 5) | ((shifted(values["d"], 1) <= 2) & (shifted(values["d"], 1) >= 0))),
        # Two signals compared a bit plane at a time; Missing equals only Missing.
        (sig["d"].gte(sig["d"].rel_eval(1)).and_(sig["d"].neq(sig["late"])),
         (values["d"] >= shifted(values["d"], 1)) & (shifted(values["d"], 1) >= 0) & (values["d"] != values["late"])),
        (sig["s"].gt_(sig["r2"].rel_eval(5)), (shifted(values["r2"], 5) >= 0) & (values["s"] > shifted(values["r2"], 5))),
        # Trees evaluated at their leaves' changes, chunk after chunk.
        (sig["s"].add(sig["s"].rel_eval(-3)).eq_(E.const_int(1)),
         (shifted(values["s"], -3) >= 0) & (values["s"] + shifted(values["s"], -3) == 1)),
    ]
    for expr, want in cases:
        want_idx = np.flatnonzero(want)
        assert trace.parallel_count(expr) == len(want_idx)
        assert np.array_equal(np.asarray(trace.find_array(expr)), want_idx)
        runs = np.asarray(trace.find_runs(expr))
        assert int((runs[:, 1] - runs[:, 0]).sum()) == len(want_idx)
        assert trace.find(expr) == want_idx.tolist()
