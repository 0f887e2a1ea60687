"""The trace a user reaches through wavequery.open: names that fail loudly,
questions by time, globs that mean one thing, frames with tidy dtypes, and
what a REPL or a notebook shows of it."""

import importlib.metadata
import inspect
import json
import subprocess
import sys

import pytest

import wavequery
from conftest import ROOT
from wavequery import PyTrace

EXAMPLE = str(ROOT / "examples" / "counter_fsm.vcd")

# Every method that takes a signal (or scope) name, with the core's lenient answer.
BY_NAME = [
    ("signal_value", ("top.cnt", 3), None),
    ("signal_value_raw", ("top.cnt", 3), 0),
    ("signal_text", ("top.cnt", 3), None),
    ("signal_width", ("top.cnt",), 0),
    ("signal_values_range", ("top.cnt", 0, 2), [None, None]),
    ("signal_stats", ("top.cnt",), (0, 0, 0, 0, 0, 0, 0)),
    ("transitions", ("top.cnt",), []),
    ("local_signals", ("top.u_fms",), []),
    ("snapshot_scope", (3, "top.u_fms"), {}),
]


@pytest.mark.parametrize("method,args,lenient", BY_NAME, ids=[m for m, _, _ in BY_NAME])
def test_an_unknown_name_fails_loudly_where_a_user_reaches_it(method, args, lenient):
    t = wavequery.open(EXAMPLE)
    with pytest.raises(wavequery.UnknownSignalError, match=r"did you mean top\.(count|u_fsm)") as err:
        getattr(t, method)(*args)
    assert isinstance(err.value, KeyError) and isinstance(err.value, ValueError)
    assert str(err.value).startswith("unknown")  # not the quoted repr a KeyError would print
    core = PyTrace.from_vcd(EXAMPLE)
    got = getattr(core, method)(*args)
    assert (list(got) if method == "signal_changes" else got) == lenient


def test_names_fail_loudly_in_every_helper(tmp_path):
    t = wavequery.open(EXAMPLE)
    with pytest.raises(wavequery.UnknownSignalError):
        t.signal_changes("top.cnt")
    with pytest.raises(wavequery.UnknownSignalError):
        t.find_with_values(wavequery.compile(t, "top.valid"), ["top.count", "top.cnt"])
    with pytest.raises(wavequery.UnknownSignalError, match="did you mean top.count"):
        wavequery.render(t, ["top.cnt"], 0, 10)
    with pytest.raises(wavequery.UnknownSignalError, match="no signal matches"):
        wavequery.render(t, ["top.zz*"], 0, 10)
    [row] = wavequery.scan([EXAMPLE], "top.valid", values=["top.cnt"])
    assert row.error.startswith("unknown signal 'top.cnt'")


def test_a_name_with_the_range_an_fst_writes_finds_the_vcd_signal():
    t = wavequery.open(EXAMPLE)
    assert t.signal_value("top.count [7:0]", 40) == t.signal_value("top.count", 40) == 17
    assert t.signal_id("top.count [7:0]") == t.signal_id("top.count")
    assert t.signal_value("top.count[7:0]", 40) == 17
    # in a condition a select stays a select, though its width is the signal's
    assert wavequery.count(t, "top.valid[1:1] === 1'bx") == t.timestamp_count()
    with pytest.raises(wavequery.UnknownSignalError):
        t.signal_value("top.count [3:0]", 40)  # another width: another signal
    bits = wavequery.Trace.of(wavequery.PyTrace.from_vcd_string(
        "$var wire 1 a v [0] $end\n$var wire 1 b v [1] $end\n$var string 0 s name[1:4] $end\n$enddefinitions $end\n#0\n1a\nsab s\n"))
    # a bit select with or without the blank an FST writes; a string's range counts characters
    assert bits.signal_names() == ["v[0]", "v[1]", "name"]
    assert (bits.signal_value("v [0]", 0), bits.signal_text("name [1:4]", 0)) == (1, "ab")


TIMES = [(175000, 37), ("175000", 37), ("175 ns", 37), ("0.175us", 37), ("0.175µs", 37), ("175000ps", 37),
         ("1.75e2 ns", 37), ("177 ns", 37), ("174.999 ns", 36), ("1 s", 140), (0, 0)]


@pytest.mark.parametrize("time,index", TIMES, ids=[str(t) for t, _ in TIMES])
def test_index_at_a_time(time, index):
    assert wavequery.open(EXAMPLE).index_at(time) == index


def test_times_wherever_indices_are_taken(tmp_path):
    t = wavequery.open(EXAMPLE)
    assert t.signal_value("top.count", "175ns") == t.signal_value("top.count", 37)
    assert t.snapshot("175ns") == t.snapshot(37)
    # A start is the index in force then, an end the first index at or after it.
    assert t.signal_values_range("top.count", "172ns", "185ns") == t.signal_values_range("top.count", 36, 39)
    expr = wavequery.compile(t, "top.valid")
    stamps = t.timestamps().tolist()
    first, stop = t.index_at("100ns"), min(i for i, s in enumerate(stamps) if s >= 200_000)
    assert t.timestamp(first) <= 100_000 < t.timestamp(first + 1)
    assert t.find_array(expr, "100ns", "200ns").tolist() == [i for i in t.find(expr) if first <= i < stop]
    assert t.time_at(37) == "175 ns"
    for bad, message in [("-5 ns", "not a time"), ("5 parsecs", "not a time")]:
        with pytest.raises(ValueError, match=message):
            t.index_at(bad)
    path = tmp_path / "late.vcd"
    path.write_text("$timescale 1ns $end\n$var wire 1 ! a $end\n$enddefinitions $end\n#5\n1!\n#10\n0!\n")
    early = wavequery.open(path)
    with pytest.raises(ValueError, match="before the trace's first time stamp"):
        early.index_at("4 ns")
    no_unit = PyTrace.from_vcd_string("$var wire 1 ! a $end\n$enddefinitions $end\n#3\n1!\n")
    with pytest.raises(ValueError, match="gives no time unit"):
        wavequery.trace.index_at(no_unit, "3 ns")
    assert wavequery.trace.index_at(no_unit, 3) == 0


def test_a_glob_means_the_same_everywhere():
    t = wavequery.open(EXAMPLE)
    assert t.find_signals_glob("top.[cv]*") == ["top.valid", "top.count", "top.clk"]
    assert t.find_signals_glob("top.[!cv]*")[:2] == ["top.state", "top.bus"]
    kept = wavequery.open(EXAMPLE, signals="top.[cv]alid")
    assert kept.signal_names() == ["top.valid", "top.u_fsm.valid"]  # with its alias
    assert "top.valid" in wavequery.render(t, ["top.[v]alid"], 0, 10)
    # The core's own glob keeps its rules: no classes.
    assert PyTrace.from_vcd(EXAMPLE).find_signals_glob("top.[cv]*") == []


def test_frames_take_globs_and_keep_dtypes_tidy():
    pd = pytest.importorskip("pandas")
    t = wavequery.open(EXAMPLE)
    df = wavequery.to_pandas(t, ["top.c*", "top.temperature"])
    assert list(df.columns) == ["top.count", "top.clk", "top.temperature"]
    assert str(df["top.count"].dtype) == "UInt64" and df["top.count"].iloc[0] is pd.NA
    assert str(df["top.clk"].dtype) == "uint64"
    assert str(df["top.temperature"].dtype) == "float64"
    assert len(wavequery.to_pandas(t, "top.count", "100ns", "200ns")) == 42 - 22
    text = PyTrace.from_vcd_string("$var string 1 ! label $end\n$var real 1 \" r $end\n$enddefinitions $end\n"
                                   "#0\n#1\nsidle !\nr1.5 \"\n#2\nsbusy !\n")
    df = wavequery.to_pandas(text, ["label", "r"])
    assert str(df["label"].dtype) == "string" and df["label"].tolist() == [pd.NA, "idle", "busy"]
    assert str(df["r"].dtype) == "float64" and df["r"].isna().tolist() == [True, False, False]
    with pytest.raises(wavequery.UnknownSignalError):
        wavequery.to_pandas(t, ["top.cnt"])


def test_what_a_repl_and_a_notebook_show():
    t = wavequery.open(EXAMPLE)
    text = repr(t)
    for part in ["counter_fsm.vcd", "format: vcd", "time stamps: 141", "0 ps .. 690 ns", "signals: 19", "scopes: 3"]:
        assert part in text
    page = t._repr_html_()
    assert page.startswith("<table") and "690 ns" in page and "top" in page.split("top scopes")[1]
    assert wavequery.__version__ == importlib.metadata.version("wavequery")
    [found] = wavequery.scan([EXAMPLE], "top.count > 60", values=["top.state"], limit=1, jobs=1)
    assert repr(found) == "<ScanResult %s: 6 matches, first at index 135 (665000 ps) {'top.state': 0}>" % EXAMPLE
    [failed] = wavequery.scan([EXAMPLE], "top.nope", jobs=1)
    assert repr(failed).startswith("<ScanResult %s: error: unknown signal 'top.nope'" % EXAMPLE)


def test_help_says_what_everything_a_user_reaches_does():
    # The core's types (PyTrace, PyExpr) keep the texts of their method tables;
    # a Trace says what each of their methods does.
    reached = [getattr(wavequery, n) for n in dir(wavequery) if not n.startswith("_") and n not in ("PyTrace", "PyExpr")]
    for thing in [t for t in reached if callable(t)]:
        assert inspect.getdoc(thing), thing
        if inspect.isclass(thing):
            for name, member in inspect.getmembers(thing, callable):
                if not name.startswith("_") and not inspect.isclass(member):
                    assert inspect.getdoc(member), f"{thing.__name__}.{name}"


def test_arrays_without_numpy():
    t = wavequery.open(EXAMPLE)
    expr = wavequery.compile(t, "top.valid")
    found, runs = t.find_array(expr), t.find_runs(expr)
    want = t.find(expr)
    assert len(found) == len(want) and list(found) == want and found.tolist() == want
    assert (found[0], found[-1], found[-len(want)]) == (want[0], want[-1], want[0])
    for s in [slice(2, 5), slice(None, None, 3), slice(-4, None), slice(5, 2), slice(None, None, -2)]:
        assert found[s].tolist() == want[s] and list(found[s]) == want[s]
    assert runs[1] == runs.tolist()[1] and [list(r) for r in runs[1:]] == runs.tolist()[1:]
    for bad, error in [(len(want), IndexError), (-len(want) - 1, IndexError), ("1", TypeError)]:
        with pytest.raises(error):
            found[bad]
    assert repr(found).startswith(f"<wavequery Array of {len(want)} u64: [{want[0]}, ") and repr(found).endswith("...]>")
    assert repr(runs[:1]) == f"<wavequery Array of 1 rows of 2 u64: [{runs.tolist()[0]}]>"
    times, reals = t.signal_changes("top.temperature")
    assert isinstance(reals[0], float) and reals[1:3].tolist() == reals.tolist()[1:3]
    memory = memoryview(found[2:5])
    assert memory.tolist() == want[2:5] and memory.c_contiguous


def wq(*args):
    return subprocess.run([sys.executable, "-m", "wavequery", *args], capture_output=True, text=True)


def test_the_command_line_by_time_and_its_ranges(tmp_path):
    assert wq("--version").stdout.strip() == f"wavequery {wavequery.__version__}"
    assert wq("value", EXAMPLE, "top.count", "--time", "175ns").stdout.strip() == "16"
    assert wq("changes", EXAMPLE, "--time", "0.175us").stdout == wq("changes", EXAMPLE, "--index", "37").stdout
    short = tmp_path / "short.vcd"
    short.write_text("$timescale 1ns $end\n$var wire 1 ! a $end\n$enddefinitions $end\n#0\n0!\n#1\n1!\n#2\n0!\n")
    for args in [("value", str(short), "a", "--index", "3"), ("snapshot", str(short), "--index", "7"),
                 ("show", str(short), "a", "--at", "3")]:
        out = wq(*args)
        assert out.returncode == 2 and out.stdout == "" and "it has indices 0..2" in out.stderr, args
    assert wq("value", str(short), "a").returncode == 2
    found = wq("find", EXAMPLE, "top.valid", "--from", "150ns", "--to", "190ns").stdout.splitlines()[1:]
    assert [line.split()[0] for line in found] == ["37", "38", "39"]
    assert wq("count", EXAMPLE, "top.valid", "--from", "150ns", "--to", "190ns").stdout.strip() == "3"
    rows = wq("check", EXAMPLE, "top.valid |-> ##1 top.valid", "--clock", "posedge top.clk", "--from", "150ns",
              "--to", "250ns", "--json").stdout
    [row] = json.loads(rows)
    t = wavequery.open(EXAMPLE)
    whole = wavequery.check(t, "top.valid |-> ##1 top.valid", clock="posedge top.clk")
    assert row["attempts"] == 10 < whole.attempts
    assert all(150_000 <= f["start_time"] < 250_000 for f in row["failures"])


def test_a_notebook_shows_traces_as_tables_and_drawings_as_pictures():
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    cells = [f"import wavequery\ntrace = wavequery.open({EXAMPLE!r})\ntrace",
             "wavequery.render(trace, ['top.clk', 'top.count'], 30, 50, form='svg', at=37)",
             "wavequery.render(trace, ['top.clk', 'top.count'], 30, 50)"]
    book = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    nbclient.NotebookClient(book, timeout=120, kernel_name="python3").execute()
    shown = [cell.outputs[0]["data"] for cell in book.cells]
    assert "text/html" in shown[0] and "wavequery.Trace" in shown[0]["text/html"]
    assert shown[1]["image/svg+xml"].lstrip().startswith("<svg")
    assert "text/html" in shown[2] and "<pre" in shown[2]["text/html"]


def test_the_package_imports_what_a_load_needs_and_the_rest_on_first_use():
    # A fresh interpreter: this one imported everything long ago.
    code = """
import sys, wavequery
assert "wavequery.condition" not in sys.modules and "wavequery.diff" not in sys.modules
import wavequery.diff
assert callable(wavequery.diff) and wavequery.diff.__module__ == "wavequery.diff"
assert all(getattr(wavequery, name) is not None for name in wavequery.__all__)
assert wavequery.regress.scan is wavequery.scan
"""
    subprocess.run([sys.executable, "-c", code], check=True)
