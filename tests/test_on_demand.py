"""Signals on demand and numbers out: an FST decodes a signal when first
read, a load keeps only the signals asked for, queries hand out arrays that
numpy wraps without a copy, and loads say how far they have come."""

import shutil
import subprocess
import threading

import pytest

import wavequery
from conftest import DATA, ROOT
from wavequery import PyExpr as E
from wavequery import PyTrace

EXAMPLE = str(ROOT / "examples" / "counter_fsm.vcd")


@pytest.fixture(scope="module")
def fst_and_vcd(tmp_path_factory):
    if not shutil.which("vcd2fst"):
        pytest.skip("GTKWave's vcd2fst is not installed")
    out = tmp_path_factory.mktemp("fst") / "counter.fst"
    subprocess.run(["vcd2fst", EXAMPLE, str(out)], check=True, capture_output=True)
    return str(out), EXAMPLE


def everything(t):
    names = t.signal_names()
    return names, [t.signal_values_range(n, 0, t.max_index() + 2) for n in names]


def test_fst_values_decoded_on_demand_match_the_vcd_from_many_threads(fst_and_vcd):
    fst_path, vcd_path = fst_and_vcd
    vcd = PyTrace.from_vcd(vcd_path)
    fst = PyTrace.from_fst(fst_path)  # nothing decoded yet
    names = vcd.signal_names()
    got = {}

    def read(name):  # several threads decode, and read, the same columns at once
        got.setdefault(name, []).append(fst.signal_values_range(name, 0, vcd.max_index() + 1))

    threads = [threading.Thread(target=read, args=(n,)) for n in names * 4]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for n in names:
        want = vcd.signal_values_range(n, 0, vcd.max_index() + 1)
        assert all(g == want for g in got[n]), n
    # A query over every signal decodes the rest together; the answers stay.
    again = PyTrace.from_fst(fst_path)
    snap = again.snapshot(70)
    assert snap == fst.snapshot(70) and {k.split(" [")[0]: v for k, v in snap.items()} == vcd.snapshot(70)


KEEP = [
    (["top.count"], ["top.count"]),
    (["top.u_fsm.*"], ["top.valid", "top.clk", "top.ready", "top.rst_n", "top.u_counter.clk", "top.u_counter.rst_n",
                       "top.u_fsm.clk", "top.u_fsm.ready", "top.u_fsm.rst_n", "top.u_fsm.start", "top.u_fsm.state",
                       "top.u_fsm.valid"]),  # their aliases come along
    ("top.clk", ["top.clk", "top.u_counter.clk", "top.u_fsm.clk"]),
    (["top.c?unt"], ["top.count"]),
    ([], []),
]


@pytest.mark.parametrize("signals,names", KEEP, ids=["exact", "glob", "one str", "?", "none"])
def test_only_the_signals_asked_for_are_kept(fst_and_vcd, signals, names):
    full = wavequery.open(EXAMPLE)
    for path in fst_and_vcd[::-1]:
        t = wavequery.open(path, signals=signals)
        kept = [n.split(" [")[0] for n in t.signal_names()]  # the FST keeps the ranges in its names
        assert kept == names, path
        for n in names:
            assert t.signal_values_range(n, 0, 200) == full.signal_values_range(n, 0, 200)
        dropped = [n for n in full.signal_names() if n not in names]
        assert all(t.signal_id(n) is None for n in dropped)
    assert PyTrace.from_vcd_string("$var wire 1 ! a $end\n#0\n1!\n", signals=["a"]).signal_value("a", 0) == 1


def test_a_pattern_that_keeps_nothing_is_an_error(fst_and_vcd):
    for path in fst_and_vcd:
        for signals, message in [(["top.c?unt", "nope"], "unknown signal 'nope'"), ("top.zz*", "no signal matches")]:
            with pytest.raises(wavequery.UnknownSignalError, match=message):
                wavequery.open(path, signals=signals)
        # The core's loaders keep what matches and say nothing of the rest.
        loader = PyTrace.from_fst if str(path).endswith(".fst") else PyTrace.from_vcd
        assert [n.split(" [")[0] for n in loader(str(path), signals=["top.c?unt", "nope"]).signal_names()] == ["top.count"]


def test_arrays_out_match_the_lists(fst_and_vcd):
    t = wavequery.open(EXAMPLE)
    expr = wavequery.compile(t, "top.valid || top.count[0]")
    indices = t.find(expr)
    runs = t.find_runs(expr)
    assert [i for b, e in runs.tolist() for i in range(b, e)] == indices
    view = memoryview(runs)
    assert view.format == "Q" and view.shape == (len(runs), 2) and view.readonly
    array = t.find_array(expr)
    assert array.tolist() == indices and memoryview(array).shape == (len(indices),)
    assert t.find_runs(expr, 40, 60).tolist() == [[max(b, 40), min(e, 60)] for b, e in runs.tolist()
                                                  if b < 60 and e > 40]
    assert wavequery.find(t, "top.valid", form="array").tolist() == wavequery.find(t, "top.valid")
    with pytest.raises(ValueError, match="form must be"):
        wavequery.find(t, "top.valid", form="set")
    assert t.timestamps().tolist() == [t.timestamp(i) for i in range(t.timestamp_count())]
    # Change points: numbers as arrays, reals as doubles, anything else as a list.
    for name, kind in [("top.clk", "Q"), ("top.temperature", "d"), ("top.count", list)]:
        at, values = t.signal_changes(name)
        at = at.tolist()
        if kind != list:
            assert memoryview(values).format == kind
        values = values if isinstance(values, list) else values.tolist()
        assert (kind is list) == isinstance(t.signal_changes(name)[1], list)
        dense = t.signal_values_range(name, 0, t.max_index() + 1)
        assert [dense[i] for i in at] == values and all(dense[a] != dense[a - 1] for a in at if a)


def test_flat_outputs_across_pieces_and_dense_stretches():
    # 300,000 stamps, searched in pieces of 65,536: a stretch where the value
    # flips at every index (too many runs to keep: the piece is searched
    # again), one long run across several pieces, and sparse flips.
    lines = ["$var wire 1 ! a $end", "$var wire 1 \" b $end", "#0", "0\""]
    for i in range(300_000):
        lines.append(f"#{i}")
        if i < 100_000:
            lines.append(f"{i % 2}!")
        elif i == 100_000:
            lines.append("1!")
        elif i >= 250_000 and i % 7 == 0:
            lines.append(f"{(i // 7) % 2}!")
        if i % 65_536 == 65_535:
            lines.append("1\"" if (i // 65_536) % 2 == 0 else "0\"")
    t = PyTrace.from_vcd_string("\n".join(lines) + "\n")
    for expr in [E.signal(0), E.signal(0).or_(E.signal(1)), E.signal(0).and_(E.signal(0).rel_eval(-1).not_())]:
        want = t.find(expr)
        runs = [[b, e] for b, e in _runs(want)]
        assert t.find_array(expr).tolist() == want
        assert t.find_runs(expr).tolist() == runs
        for start, end in [(0, 65_536), (65_000, 200_000), (99_999, 250_003)]:
            assert t.find_array(expr, start, end).tolist() == [i for i in want if start <= i < end]
            assert t.find_runs(expr, start, end).tolist() == [[b, e] for b, e in _runs(
                [i for i in want if start <= i < end])]


def _runs(indices):
    out = []
    for i in indices:
        if out and out[-1][1] == i:
            out[-1][1] = i + 1
        else:
            out.append([i, i + 1])
    return out


def test_numpy_and_pandas_take_the_arrays_without_a_copy():
    np = pytest.importorskip("numpy")
    pd = pytest.importorskip("pandas")
    t = wavequery.open(EXAMPLE)
    runs = t.find_runs(wavequery.compile(t, "top.valid"))
    a = np.asarray(runs)
    assert a.dtype == np.uint64 and a.shape == (3, 2) and not a.flags.writeable
    assert np.shares_memory(a, np.asarray(runs))  # the same memory, not a copy
    df = wavequery.to_pandas(t, ["top.temperature", "top.state"], 0, 40)
    assert list(df.columns) == ["top.temperature", "top.state"] and len(df) == 40
    assert df.index[5] == t.timestamp(5) and df["top.temperature"].dtype == np.float64
    assert df["top.state"].iloc[39] == t.signal_value("top.state", 39) and df["top.state"].iloc[0] is pd.NA
    assert df["top.state"].dtype == "UInt64"
    with pytest.raises(ValueError, match="unknown signal"):
        wavequery.to_pandas(t, ["nope"])


def test_progress_counts_the_bytes_read(tmp_path):
    p = wavequery.Progress()
    assert (p.done, p.total) == (0, 0)
    wavequery.open(EXAMPLE, progress=p)
    size = (ROOT / "examples" / "counter_fsm.vcd").stat().st_size
    assert p.done == p.total == size
    with pytest.raises(TypeError):
        PyTrace.from_vcd(EXAMPLE, progress=3)
    from wavequery.__main__ import bar

    class Half:
        done, total = 50, 100
    assert bar(Half, 1.0).startswith("[" + "#" * 15 + "." * 15 + "]  50%")


def test_a_large_vcd_keeps_its_signals_and_counts_its_bytes_as_a_small_one(tmp_path):
    """A VCD of a few megabytes is parsed in chunks on every core: the signals
    kept, the progress and the values are those of the serial parse (text)."""
    header = "$scope module top $end\n" + "".join(f"$var wire 8 {chr(33 + k)} s{k} $end\n" for k in range(6)) + \
        "$upscope $end\n$enddefinitions $end\n"
    body = "".join(f"#{i}\nb{i % 256:b} {chr(33 + i % 6)}\n{i % 2}{chr(33 + (i + 1) % 6)}\n" for i in range(300_000))
    path = tmp_path / "big.vcd"
    path.write_text(header + body)
    assert path.stat().st_size > 4 << 20
    p = wavequery.Progress()
    kept = PyTrace.from_vcd(str(path), signals=["top.s1", "top.s4"], progress=p)
    assert p.done == p.total == path.stat().st_size
    serial = PyTrace.from_vcd_string(header + body)
    assert kept.signal_names() == ["top.s1", "top.s4"]
    for name in kept.signal_names():
        assert [list(a) for a in kept.signal_changes(name)] == [list(a) for a in serial.signal_changes(name)]
