"""Long work and hard limits: running out of memory raises MemoryError and
leaves the interpreter usable, Ctrl-C stops loads and searches at once,
streams are read once, the command line streams its matches and reports
every failure in one line."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import wavequery
from conftest import ROOT

EXAMPLE = str(ROOT / "examples" / "counter_fsm.vcd")
HEADER = b"$scope module top $end\n$var wire 1 ! a $end\n$var wire 8 \" b $end\n$upscope $end\n$enddefinitions $end\n"


@pytest.fixture(scope="module")
def big_vcd(tmp_path_factory):
    """A 280 MB VCD with 20,000,000 time stamps, written in a blink."""
    path = tmp_path_factory.mktemp("big") / "big.vcd"
    with open(path, "wb") as f:
        f.write(HEADER)
        block = b"#1\n1!\nb1010 \"\n#2\n0!\nb0101 \"\n" * 100_000
        for _ in range(100):
            f.write(block)
    return path


@pytest.fixture(scope="module")
def big_fst(tmp_path_factory):
    """An FST whose one 1-bit signal changes at each of 40,000,000 time
    stamps, in one raw stream: a column that takes about half a second to
    decode."""
    sys.path.insert(0, str(ROOT / "tests"))
    import fstbuild as fb
    n = 40_000_000
    stream = bytes([2]) + bytes([4, 6]) * ((n - 1) // 2) + bytes([4]) * ((n - 1) % 2)
    table = fb.svarint(1 << 1 | 1)
    time_data = b"\x00" + b"\x01" * (n - 1)
    payload = (struct.pack(">QQQ", 0, n - 1, 0) + fb.varint(0) * 3 + fb.varint(1) + b"Z" + fb.varint(0) + stream
               + table + struct.pack(">Q", len(table)) + time_data
               + struct.pack(">QQQ", len(time_data), len(time_data), n))
    path = tmp_path_factory.mktemp("bigfst") / "big.fst"
    path.write_bytes(fb.fst_file(fb.scope("top") + fb.var("a", 1) + fb.UPSCOPE, [1], [fb.block(8, payload)]))
    return path


def python(code, *args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


@pytest.mark.parametrize("what", ["deep", "big"])
def test_running_out_of_memory_raises_and_the_interpreter_lives_on(tmp_path, big_vcd, what):
    deep = tmp_path / "deep.vcd"
    deep.write_text("$scope module m $end\n" * 1_000_000 + "$var wire 1 ! a $end\n#0\n1!\n")
    code = """
        import resource, sys, wavequery
        cap = 300 << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            wavequery.PyTrace.from_vcd(sys.argv[1])
            print("loaded")
        except (MemoryError, ValueError) as e:
            print(type(e).__name__, e)
        t = wavequery.PyTrace.from_vcd_string("$var wire 1 ! a $end\\n#0\\n1!\\n")
        print("alive", t.signal_value("a", 0))
    """
    out = subprocess.run(python(code, deep if what == "deep" else big_vcd), capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    want = "ValueError VCD scopes nest deeper than 1000 levels" if what == "deep" else "MemoryError"
    assert lines[0].startswith(want) and lines[1] == "alive 1"


def interrupt(cmd, delay, sent_at=None):
    """Starts `cmd`, waits for its first output line, sends SIGINT after
    `delay` seconds; returns (exit status, seconds from signal to exit,
    stdout, stderr). `sent_at` gets the monotonic time of the signal."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = p.stdout.readline()
    time.sleep(delay)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    if sent_at is not None:
        sent_at.append(sent)
    out, err = p.communicate(timeout=60)
    return p.returncode, time.monotonic() - sent, first + out, err


LONG_SEARCH = """
    import sys, time, wavequery
    from wavequery import PyExpr as E
    t = wavequery.PyTrace.from_vcd(sys.argv[1])
    e = E.signal(0)
    for k in range(1000):  # a tree of 3,000 nodes over 20,000,000 indices: seconds of work
        e = e.add(E.signal(1)).bit_xor(E.const_int(k))
    print("go", flush=True)
    try:
        getattr(t, sys.argv[2])(e)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
"""

LONG_LOAD = """
    import sys, wavequery
    print("go", flush=True)
    try:
        wavequery.PyTrace.from_vcd(sys.argv[1])
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
"""


@pytest.mark.parametrize("code,method", [(LONG_LOAD, "-"), (LONG_SEARCH, "parallel_count"), (LONG_SEARCH, "find")],
                         ids=["load", "parallel_count", "find"])
def test_ctrl_c_stops_long_work(big_vcd, code, method):
    status, seconds, out, err = interrupt(python(code, big_vcd, method), 0.3)
    assert status == 0 and out.split() == ["go", "interrupted"], err
    assert seconds < 1.0  # 20 ms of polling; the rest is the interpreter's exit


FIRST_READ = """
    import sys, time, wavequery
    t = wavequery.PyTrace.from_fst(sys.argv[1])
    method, args = sys.argv[2], [eval(a) for a in sys.argv[3:]]
    print("go", flush=True)
    try:
        getattr(t, method)("top.a", *args)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic())
    # The column stopped half-way is decoded again in full.
    print(t.signal_value("top.a", 39_999_999), t.signal_stats("top.a")[4])
"""


@pytest.mark.parametrize("method,args", [("signal_value", [5]), ("signal_text", [5]), ("signal_changes", []),
                                         ("transitions", []), ("signal_values_range", [0, 2]),
                                         ("signal_stats", [])], ids=lambda v: v if isinstance(v, str) else "")
def test_ctrl_c_stops_the_first_decode_of_a_column(big_fst, method, args):
    sent = []
    status, _, out, err = interrupt(python(FIRST_READ, big_fst, method, *map(repr, args)), 0.1, sent)
    words = out.split()
    assert status == 0 and words[:2] == ["go", "interrupted"] and words[3:] == ["0", "39999999"], err
    assert float(words[2]) - sent[0] < 0.2


@pytest.mark.parametrize("files", [1, 2], ids=["one file", "two files on threads"])
def test_ctrl_c_on_the_command_line(big_vcd, tmp_path, files):
    paths = [big_vcd]
    if files == 2:
        paths.append(tmp_path / "copy.vcd")
        shutil.copyfile(big_vcd, paths[1])
    cmd = [sys.executable, "-c", "import sys, wavequery.__main__ as m; print('go', flush=True); sys.exit(m.main())",
           "count", *map(str, paths), "top.a", "--jobs", "2"]
    status, seconds, out, err = interrupt(cmd, 0.2)
    # Both threads stop too: the process does not wait for their files.
    assert status == 130 and err == "wavequery: interrupted\n" and seconds < 1.0


@pytest.mark.parametrize("fmt,path", [("vcd", EXAMPLE), ("fst", ROOT / "tests" / "fuzz" / "fst_seeds" / "mixed_Z.fst")])
def test_streams_are_read_once(tmp_path, fmt, path):
    want = wavequery.open(path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"cat '{path}' > '{fifo}'"])
    got = wavequery.open(fifo)
    writer.wait()
    assert got.signal_names() == want.signal_names() and got.max_index() == want.max_index()
    name = want.signal_names()[0]
    assert got.signal_values_range(name, 0, 50) == want.signal_values_range(name, 0, 50)
    # Standard input, on the command line.
    with open(path, "rb") as f:
        out = subprocess.run([sys.executable, "-m", "wavequery", "info", "-", "--json"], stdin=f,
                             capture_output=True, text=True)
    info = json.loads(out.stdout)
    assert info["format"] == fmt and info["signals"] == len(want.signal_names())


def test_from_bytes_and_its_errors():
    with open(EXAMPLE, "rb") as f:
        data = f.read()
    assert wavequery.PyTrace.from_bytes(data, "vcd").signal_names() == wavequery.open(EXAMPLE).signal_names()
    with pytest.raises(ValueError, match="cannot read format 'shm'"):
        wavequery.PyTrace.from_bytes(data, "shm")
    with pytest.raises(TypeError):
        wavequery.PyTrace.from_bytes("text", "vcd")


def cli(*args, **kw):
    return subprocess.run([sys.executable, "-m", "wavequery", *map(str, args)], capture_output=True, text=True, **kw)


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) >> 10 for line in f if line.startswith("VmRSS:"))


def test_find_streams_its_matches(big_vcd):
    # 10,000,000 matches: the first come as soon as the trace is loaded, and
    # memory does not grow while they are printed.
    p = subprocess.Popen([sys.executable, "-m", "wavequery", "find", str(big_vcd), "top.a"], stdout=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline().split() == ["index", "time"]
        assert p.stdout.readline().split()[0] == "0"
        early = resident_mb(p.pid)
        for _ in range(2_000_000):
            p.stdout.readline()
        assert resident_mb(p.pid) < early + 100  # no list of every match
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("args,status,message", [
    (("find", EXAMPLE, "top.clk", "--limit", "-1"), 2, "must not be negative"),
    (("value", EXAMPLE, "top.clk", "--index", "-3"), 2, "must not be negative"),
    (("find", EXAMPLE, "(" * 5000 + "top.clk" + ")" * 4999), 2, "expected ')'"),
    (("find", EXAMPLE, "!" * 5000 + "top.clk"), 0, None),
    (("count", "/nonexistent", "x"), 2, "Failed to read /nonexistent"),
    (("info", "/dev/null"), 2, "Unknown trace format"),
    (("frobnicate", EXAMPLE), 2, "unrecognized arguments"),
], ids=["negative limit", "negative index", "unclosed", "deep not", "missing file", "empty stream", "bad command"])
def test_command_line_errors_are_one_line(args, status, message):
    out = cli(*args)
    assert out.returncode == status
    if message:
        assert len(out.stderr.splitlines()) == 1 and message in out.stderr and "Traceback" not in out.stderr


def test_limit_costs_what_its_matches_cost():
    out = cli("find", EXAMPLE, "top.clk", "--limit", "2")
    assert out.stdout.splitlines()[1:] == ["1      5000 ps", "4      15000 ps", "... more matches (--limit 2)"]
    out = cli("find", EXAMPLE, "top.clk", "--limit", "0", "--json")
    assert json.loads(out.stdout) == [] and out.returncode == 0  # none shown, but it matched
    out = cli("find", EXAMPLE, "top.clk", "--limit", "0")
    assert out.stdout == "... more matches (--limit 0)\n" and out.returncode == 0
    out = cli("find", EXAMPLE, "top.count > 1000", "--limit", "0")
    assert out.stdout == "no match\n" and out.returncode == 1


def test_info_counts_no_time_stamps_in_an_empty_trace(tmp_path):
    empty = tmp_path / "empty.vcd"
    empty.write_bytes(b"")
    info = json.loads(cli("info", empty, "--json").stdout)
    assert info["time_stamps"] == 0 and info["first_time"] is None
    assert "none (0 time stamps)" in cli("info", empty).stdout
