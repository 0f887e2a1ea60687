"""The pure-Python layer: format detection, the condition language, the
command line, the type stub and the README's examples."""

import ast
import json
import pathlib
import shutil
import re
import struct
import subprocess
import sys

import pytest

import wavequery
from conftest import CORPUS, ROOT
from wavequery import PyExpr as E
from wavequery import PyTrace

EXAMPLE = str(ROOT / "examples" / "counter_fsm.vcd")
SEEDS = ROOT / "tests" / "fuzz"


@pytest.fixture(scope="module")
def trace():
    return wavequery.open(EXAMPLE)


def test_open_detects_each_format(tmp_path):
    cases = {
        "vcd": pathlib.Path(EXAMPLE),
        "fst": SEEDS / "fst_seeds" / "mixed_Z.fst",
        "fst (gzip-wrapped)": SEEDS / "fst_seeds" / "mixed_c.fst",
        "fsdb": SEEDS / "fsdb_seeds" / "names_values.fsdb",
    }
    vpd = tmp_path / "x.bin"
    vpd.write_bytes(struct.pack("<I", 0x12345678) + bytes(200))
    cases["vpd"] = vpd
    wlf = tmp_path / "x.wlf"
    wlf.write_bytes(bytes(8192))
    cases["wlf"] = wlf
    shm = tmp_path / "db.shm"
    shm.mkdir()
    (shm / "w.trn").write_bytes(bytes.fromhex("A19511BF") + bytes(40))
    cases["shm"] = shm
    for fmt, path in cases.items():
        assert wavequery.detect(str(path)) == fmt.split()[0], fmt
        assert isinstance(wavequery.open(path), PyTrace)
    unknown = tmp_path / "x.dat"
    unknown.write_bytes(b"\x01\x02\x03 hello")
    with pytest.raises(ValueError, match=r"Unknown trace format: .*x\.dat \(first bytes 01 02 03 20"):
        wavequery.open(unknown)
    with pytest.raises(ValueError, match=r"Failed to read .*missing"):
        wavequery.open(tmp_path / "missing")


def lit(value, width=32, signed=True):
    """A literal as the condition language makes it: a plain decimal is a signed 32-bit number."""
    return E.const_bits(format(value, f"0{width}b"), signed)


CONDITIONS = [
    # (text, equivalent tree over the example's signals)
    ("top.valid && !top.ready", lambda s: s("top.valid").and_(s("top.ready").not_())),
    ("top.valid || top.ready", lambda s: s("top.valid").or_(s("top.ready"))),
    ("top.count == 0x10", lambda s: s("top.count").logic_eq(lit(16, signed=False))),
    ("top.count != 8'hFF", lambda s: s("top.count").logic_neq(lit(255, 8, False))),
    ("top.count >= 4'b1010 & top.count < 'd20", lambda s: s("top.count").greater_eq(lit(10, 4, False)).vec_and(
        s("top.count").less(lit(20, signed=False)))),
    ("top.count + 1 > 3 - 1", lambda s: s("top.count").plus(lit(1)).greater(lit(3).minus(lit(1)))),
    # Relations bind tighter than the bitwise operators, as in SystemVerilog.
    ("(top.count | 1) ^ 2 <= 5", lambda s: s("top.count").vec_or(lit(1)).vec_xor(lit(2).less_eq(lit(5)))),
    ("top.count[3]", lambda s: s("top.count").select(3, 3)),
    ("top.count[7:4] == 2", lambda s: s("top.count").select(7, 4).logic_eq(lit(2))),
    ("$isx(top.bus)", lambda s: s("top.bus").is_x()),
    ("$isz(top.bus)", lambda s: s("top.bus").is_z()),
    ("$past(top.count) == 3", lambda s: s("top.count").rel_eval(-1).logic_eq(lit(3))),
    ("$past(top.count, 3) == 3", lambda s: s("top.count").rel_eval(-3).logic_eq(lit(3))),
    ("$rose(top.valid)", lambda s: s("top.valid").slice(0, 0).and_(s("top.valid").rel_eval(-1).slice(0, 0).not_())),
    ("$fell(top.valid)", lambda s: s("top.valid").slice(0, 0).not_().and_(s("top.valid").rel_eval(-1).slice(0, 0))),
    ("$changed(top.state)", lambda s: s("top.state").neq(s("top.state").rel_eval(-1))),
    ("$stable(top.state)", lambda s: s("top.state").eq_(s("top.state").rel_eval(-1))),
    ("top.temperature > 25.0", lambda s: s("top.temperature").greater(E.const_float(25.0))),
    # A string meeting a vector is its characters' bits.
    ('top.count == "\x10"', lambda s: s("top.count").logic_eq(E.const_str("\x10"))),
    ("`top.count` == 1_6", lambda s: s("top.count").logic_eq(lit(16))),
]


@pytest.mark.parametrize("text,tree", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_condition_constructs(trace, text, tree):
    want = trace.find(tree(lambda n: E.signal(trace.signal_id(n))))
    assert wavequery.find(trace, text) == want
    assert wavequery.count(trace, text) == len(want)


ERRORS = [
    ("top.valdi", 0, "unknown signal 'top.valdi'; did you mean top.valid"),
    ("top.count ==", 12, "expected a signal, a number or '('"),
    ("(top.count", 10, "expected ')'"),
    ("$foo(top.count)", 0, "unknown function $foo"),
    ("top.count @ 3", 10, "a clock belongs at the start of a condition"),
    ("top.count 3", 10, "unexpected '3'"),
    ("2'q1", 1, "unexpected character"),
    ("top.count[a]", 10, "expected a number"),
    ("top.count = 1", 10, "operator '=' is not supported; did you mean '=='?"),
    ("top.count ** 2", 10, "operator '**' is not supported"),
    ("top.valid |-> top.ready", 10, "|-> needs a clock: @(posedge ...) or clock="),
    ("top.valid ? 1", 13, "expected ':' of the '?' at column 11"),
    ("top.valid : 1", 10, "unexpected ':'"),
    ("top.count inside {1, [2]}", 23, "expected ':'"),
    ("{top.valid, [1:2]}", 12, "expected a signal, a number or '(', found '['"),
    ("{0{top.valid}}", 1, "a replication count must be between 1"),
    ("$onehot(top.count, 2)", 17, "unexpected ','"),
]


@pytest.mark.parametrize("text,column,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_condition_errors(trace, text, column, message):
    with pytest.raises(wavequery.ConditionError) as info:
        wavequery.compile(trace, text)
    assert info.value.column == column and message in str(info.value)
    assert str(info.value).splitlines()[-1] == " " * (2 + column) + "^"


NAMED = PyTrace.from_vcd_string(
    "$scope module top $end\n$var wire 4 ! mem[0] [3:0] $end\n$var wire 4 \" mem[1] [3:0] $end\n"
    "$var wire 1 # a$b [1] $end\n$var wire 1 $ a$b [0] $end\n$var wire 4 % bus [3:0] $end\n"
    "$var string 1 & s $end\n$upscope $end\n#0\nb1010 !\nb0101 \"\n1#\n0$\nb1100 %\ns\u00e9t\u00e9 &\n")


@pytest.mark.parametrize("text,hits", [
    ("top.mem[0] == 10", [0]),          # a signal's whole name, indices included
    ("top.mem[1][0] == 1", [0]),        # ... and a bit select after it
    ("top.a$b[1] && !top.a$b[0]", [0]),
    ("top.bus[3:2] == 3", [0]),         # no signal is named so: a bit field
    ("top.bus[2] == 1", [0]),
    ('top.s == "\u00e9t\u00e9"', [0]),   # a string keeps what was typed
    ('top.s == "\\u00e9t\\u00e9"', [0]),  # ... and reads escapes
    ('top.s == "ete"', []),
], ids=lambda v: v if isinstance(v, str) else None)
def test_conditions_over_indexed_names_and_strings(text, hits):
    assert wavequery.find(NAMED, text) == hits


def test_conditions_nest_without_a_depth_limit(trace):
    # The parser keeps its own stacks: no RecursionError at any depth.
    want = wavequery.count(trace, "top.valid")
    assert wavequery.count(trace, "(" * 100_000 + "top.valid" + ")" * 100_000) == want
    assert wavequery.count(trace, "!" * 100_000 + "top.valid") == want
    assert wavequery.count(trace, "$past(" * 1000 + "top.valid" + ", 1)" * 1000) == \
        wavequery.count(trace, "$past(top.valid, 1000)")
    with pytest.raises(wavequery.ConditionError, match="expected '\\)'"):
        wavequery.compile(trace, "(" * 100_000 + "top.valid")


def test_unknown_indexed_name_is_reported_whole():
    with pytest.raises(wavequery.ConditionError, match=r"unknown signal 'top.mem\[2\]'; did you mean top.mem\[1\], top.mem\[0\]"):
        wavequery.compile(NAMED, "top.mem[2] == 1")


def run(*args):
    return subprocess.run([sys.executable, "-m", "wavequery", *args], capture_output=True, text=True)


def test_command_line():
    out = run("info", EXAMPLE)
    assert out.returncode == 0 and "format:  vcd" in out.stdout and "top:     top" in out.stdout
    out = run("find", EXAMPLE, "$rose(top.valid)", "--values", "top.count", "--json")
    assert out.returncode == 0 and json.loads(out.stdout)[0] == {"index": 37, "time": 175000, "unit": "ps",
                                                                 "values": {"top.count": 16}}
    assert "37     175000 ps" in run("find", EXAMPLE, "$rose(top.valid)").stdout
    assert "time:    0 ps .. 690000 ps" in run("info", EXAMPLE).stdout
    out = run("find", EXAMPLE, "top.clk", "--limit", "2")
    assert out.returncode == 0 and out.stdout.splitlines()[-1].startswith("... ")
    assert run("find", EXAMPLE, "top.count == 999").returncode == 1
    assert run("count", EXAMPLE, "top.count > 30").stdout.strip() == "74"
    assert json.loads(run("value", EXAMPLE, "top.count", "--index", "10", "--json").stdout)["value"] == 2
    assert "top.u_fsm.clk" in run("changes", EXAMPLE, "--index", "5", "--scope", "top.u_fsm").stdout
    assert json.loads(run("transitions", EXAMPLE, "top.valid", "--json").stdout)[1]["index"] == 37
    assert json.loads(run("stats", EXAMPLE, "top.count", "--json").stdout)["max"] == 63
    assert json.loads(run("snapshot", EXAMPLE, "--index", "3", "--scope", "top.u_fsm", "--json").stdout)["rst_n"] == 1
    assert run("signals", EXAMPLE, "--glob", "top.u_*.clk").stdout.split()[2:] == ["top.u_counter.clk", "1",
                                                                                   "top.u_fsm.clk", "1"]
    assert len(run("signals", EXAMPLE, "--grep", "VALID", "--json").stdout) > 10
    for args in [("find", EXAMPLE, "top.cnt"), ("value", EXAMPLE, "nope", "--index", "0"), ("info", "/nonexistent")]:
        out = run(*args)
        assert out.returncode == 2 and out.stdout == "" and len(out.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize("bits,radix,want", [
    ("00101100", "hex", "2c"), ("00101100", "dec", "44"), ("00101100", "bin", "00101100"),
    ("x0101100", "hex", "xc"), ("zzzz1100", "hex", "zc"), ("101", "hex", "5"), ("xx1", "hex", "x"),
    ("zz", "dec", "z"), ("z1", "dec", "x"), ("1" * 80, "dec", str(2**80 - 1)), ("z1010", "hex", "za"),
])
def test_radix_text(bits, radix, want):
    from wavequery.waves import radix_text
    assert radix_text(bits, radix) == want


def test_command_line_shows_x_and_z_in_every_radix():
    text = json.loads(run("value", EXAMPLE, "top.state", "--index", "0", "--json").stdout)
    assert text["value"] == "x"
    assert run("value", EXAMPLE, "top.bus", "--index", "0", "--radix", "bin").stdout.strip() == "z" * 16
    assert run("value", EXAMPLE, "top.bus", "--index", "0", "--radix", "hex").stdout.strip() == "zzzz"
    rows = run("transitions", EXAMPLE, "top.state").stdout.splitlines()
    assert rows[1].split() == ["1", "5000", "ps", "x", "0"]
    snap = json.loads(run("snapshot", EXAMPLE, "--index", "0", "--scope", "top.u_fsm", "--json").stdout)
    assert snap["state"] == "x" and snap["clk"] == 0 and "None" not in run("snapshot", EXAMPLE, "--index", "0").stdout


def test_stub_lists_every_method():
    stub = ast.parse((ROOT / "python" / "wavequery" / "_core.pyi").read_text())
    classes = {c.name: {f.name for f in c.body if isinstance(f, ast.FunctionDef)}
               for c in stub.body if isinstance(c, ast.ClassDef)}
    for cls in (PyTrace, E):
        public = {n for n in dir(cls) if not n.startswith("_")}
        assert public <= classes[cls.__name__], public - classes[cls.__name__]
    assert (ROOT / "python" / "wavequery" / "py.typed").exists()


def test_readme_examples_run(monkeypatch):
    monkeypatch.chdir(ROOT)
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    for block in blocks:
        if "../shared/" in block and not CORPUS.is_dir():
            continue  # the real trace is not here
        exec(compile(block, "README.md", "exec"), {})


def test_a_checkout_without_the_shared_corpus_says_so_once(tmp_path):
    # The tests copied where no ../shared lies beside them.
    shutil.copytree(ROOT / "tests", tmp_path / "checkout" / "tests", ignore=shutil.ignore_patterns("__pycache__"))
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_corpus.py",
                          "test_format_pairs.py"], cwd=tmp_path / "checkout" / "tests", capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    [line] = re.findall(r"^.*shared.*$", out.stdout, re.M)
    assert re.fullmatch(r"\d+ skipped because \.\./shared \(the corpus of real traces\) is not next to this checkout",
                        line), out.stdout


def test_one_format_table_drives_detection_and_loading():
    from wavequery import _core, formats
    names = [row[0] for row in _core.formats()]
    assert set(names) == {"vcd", "fst", "fsdb", "vpd", "wlf", "shm", "ghw"}
    for name, title, extensions, streams in _core.formats():
        assert formats.LOADERS[name] is getattr(PyTrace, f"from_{name}") and title in formats.TITLES
        for ext in extensions:  # a file its first bytes do not tell is known by its extension
            assert _core.detect(b"\0" * 16, "run" + ext.upper()) == name
    assert _core.detect(b"\0" * 16, "run.txt") is None and _core.detect(b"  \n$date") == "vcd"
    assert formats.EXTENSIONS == tuple(e for row in _core.formats() for e in row[2])
