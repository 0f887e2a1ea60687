"""One condition over many traces: sequential, local processes and a Dask
cluster give the same results, a file that fails says why while the others
go on, and a worker lost mid-run loses nothing."""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import wavequery
from wavequery import scan

HEADER = ("$timescale 1ns $end\n$scope module top $end\n$var wire 1 ! valid $end\n$var wire 4 \" level $end\n"
          "$var wire 1 # ready $end\n$upscope $end\n$enddefinitions $end\n")


def write_trace(path, seed, steps, with_ready=True):
    rng = random.Random(seed)
    header = HEADER if with_ready else HEADER.replace("$var wire 1 # ready $end\n", "")
    lines = [header]
    for t in range(steps):
        lines.append(f"#{t * 10}\n{rng.getrandbits(1)}!\nb{rng.getrandbits(4):b} \"\n")
        if with_ready:
            lines.append(f"{rng.getrandbits(1)}#\n")
    path.write_text("".join(lines))


@pytest.fixture(scope="module")
def regression(tmp_path_factory):
    """A directory of traces: ordinary runs, one corrupt file, one without
    the condition's `ready`, and a nested directory."""
    root = tmp_path_factory.mktemp("regress")
    (root / "nested").mkdir()
    for k in range(6):
        write_trace(root / ("nested" if k % 2 else ".") / f"run{k}.vcd", k, 2000 + 500 * k)
    write_trace(root / "no_ready.vcd", 99, 500, with_ready=False)
    (root / "corrupt.fst").write_bytes(b"\x00" + (329).to_bytes(8, "big") + os.urandom(400))
    return root


CONDITION = "top.valid && top.ready && top.level > 12"


def plain(results):
    return [r.to_dict() for r in results]


def test_engines_agree_and_failures_say_why(regression):
    paths = [str(regression), str(regression / "nested" / "*.vcd")]
    sequential = scan(paths, CONDITION, values=["top.level"], limit=3, jobs=1)
    # The pattern's files were reached through the directory already: each file is scanned once.
    assert [os.path.basename(r.path) for r in sequential] == [
        "corrupt.fst", "run1.vcd", "run3.vcd", "run5.vcd", "no_ready.vcd", "run0.vcd", "run2.vcd", "run4.vcd"]
    by_name = {os.path.basename(r.path): r for r in sequential}
    assert by_name["corrupt.fst"].error.startswith("FST ") and by_name["corrupt.fst"].count is None
    assert by_name["no_ready.vcd"].error.startswith("unknown signal 'top.ready'")
    run0 = by_name["run0.vcd"]
    trace = wavequery.open(run0.path)
    want = wavequery.find(trace, CONDITION)
    assert run0.count == len(want) and [m.index for m in run0.matches] == want[:3]
    assert all(m.values == {"top.level": trace.signal_value("top.level", m.index)} and m.time == m.index * 10
               for m in run0.matches)
    assert plain(scan(paths, CONDITION, values=["top.level"], limit=3, jobs=2)) == plain(sequential)
    # limit=None keeps every match, the first 10 by default; limit=0 only counts.
    assert [m.index for m in scan([run0.path], CONDITION, limit=None, jobs=1)[0].matches] == want
    assert [m.index for m in scan([run0.path], CONDITION)[0].matches] == want[:10] and len(want) > 10
    assert scan([run0.path], CONDITION, limit=0, jobs=1)[0].matches == []


def test_command_line_over_many_files(regression):
    run = lambda *a: subprocess.run([sys.executable, "-m", "wavequery", *map(str, a)], capture_output=True, text=True)
    out = run("count", regression / "run0.vcd", regression / "nested" / "*.vcd", CONDITION, "--jobs", "2", "--json")
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    assert out.returncode == 0 and [os.path.basename(r["path"]) for r in rows] == ["run0.vcd", "run1.vcd",
                                                                                  "run3.vcd", "run5.vcd"]
    assert all(r["error"] is None and r["count"] > 0 for r in rows)
    out = run("find", regression, CONDITION, "--values", "top.level")
    assert out.returncode == 2 and "error: unknown signal 'top.ready'" in out.stdout
    assert out.stdout.splitlines()[0].split() == ["file", "count", "first", "time", "top.level"]
    out = run("count", regression / "run0.vcd", regression / "run2.vcd", "top.level > 15")
    assert out.returncode == 1 and out.stdout.split()[2:] == [str(regression / "run0.vcd"), "0",
                                                             str(regression / "run2.vcd"), "0"]


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as c, distributed.Client(c) as client:
        yield c, client


def test_dask_cluster_gives_the_same_results(regression, cluster):
    c, client = cluster
    paths = [str(regression)]
    sequential = scan(paths, CONDITION, values=["top.level"], limit=3, jobs=1)
    assert plain(scan(paths, CONDITION, values=["top.level"], limit=3, client=client)) == plain(sequential)
    assert plain(scan(paths, CONDITION, values=["top.level"], limit=3, client=c.scheduler_address)) == \
        plain(sequential)


def test_a_worker_lost_mid_run_loses_nothing(tmp_path, cluster):
    c, client = cluster
    for k in range(24):
        write_trace(tmp_path / f"big{k:02}.vcd", k, 40_000)
    paths = [str(tmp_path / "*.vcd")]
    want = plain(scan(paths, CONDITION, limit=2, jobs=1))
    pids = client.run(os.getpid)
    got = []
    runner = threading.Thread(target=lambda: got.extend(plain(scan(paths, CONDITION, limit=2, client=client))))
    runner.start()
    killed = None
    deadline = time.monotonic() + 30
    while killed is None and runner.is_alive() and time.monotonic() < deadline:
        busy = [addr for addr, tasks in client.processing().items() if tasks and addr in pids]
        if busy:  # a worker in the middle of a file
            killed = busy[0]
            os.kill(pids[killed], signal.SIGKILL)
        time.sleep(0.005)
    runner.join()
    assert killed is not None
    assert got == want  # its files ran again elsewhere: every file once, in order


def test_without_dask_a_cluster_says_what_to_install(monkeypatch, regression):
    import builtins
    real_import = builtins.__import__

    def no_dask(name, *args, **kwargs):
        if name.startswith("dask"):
            raise ImportError("no dask here")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_dask)
    with pytest.raises(ImportError, match=r"pip install 'wavequery\[dask\]'"):
        scan([str(regression)], CONDITION, client="tcp://127.0.0.1:1")


def names(results):
    return [(os.path.relpath(r.path), r.error) for r in results]


def test_walks_take_each_file_once_and_never_wait_on_a_fifo(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("d/sub")
    write_trace(tmp_path / "d" / "run.vcd", 1, 50)
    write_trace(tmp_path / "d" / "sub" / "deep.vcd", 2, 50)
    os.mkfifo("d/waiting.vcd")  # opening it would wait for a writer forever
    for loop in ("d/l1", "d/l2", "d/sub/up"):
        os.symlink(os.path.abspath("d"), loop)
    want = [("d/run.vcd", None), ("d/sub/deep.vcd", None)]
    for jobs in (1, 2):
        assert names(scan(["d"], CONDITION, jobs=jobs)) == want
    assert names(scan(["d/**/*.vcd"], CONDITION)) == want
    assert names(scan(["d/**"], CONDITION)) == want
    assert names(scan(["d/*/*.vcd", "d", "d/l1/run.vcd"], CONDITION)) == [("d/l1/run.vcd", None),
                                                                           ("d/sub/deep.vcd", None)]
    out = subprocess.run([sys.executable, "-m", "wavequery", "count", "d", "top.valid"], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0 and [line.split()[0] for line in out.stdout.splitlines()] == ["file", "d/run.vcd",
                                                                                             "d/sub/deep.vcd"]


def test_a_fifo_named_is_read_as_a_stream(tmp_path):
    fifo = tmp_path / "named.vcd"
    os.mkfifo(fifo)
    write_trace(tmp_path / "source.vcd", 3, 100)
    writer = subprocess.Popen(["sh", "-c", f"cat '{tmp_path / 'source.vcd'}' > '{fifo}'"])
    got = scan([str(fifo)], CONDITION, jobs=1)
    writer.wait()
    assert got[0].error is None and got[0].count == scan([str(tmp_path / "source.vcd")], CONDITION)[0].count


def test_nothing_to_scan_is_an_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("empty")
    os.makedirs("locked")
    real_scandir = os.scandir

    def scandir(path="."):
        if os.path.basename(os.fspath(path)) == "locked":
            raise PermissionError(13, "Permission denied")
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    assert names(scan(["nothing/*.vcd", "empty", "locked"], CONDITION)) == [
        ("nothing/*.vcd", "no file matches this pattern"), ("empty", "no trace files in this directory"),
        ("locked", "cannot read directory: Permission denied")]
    out = subprocess.run([sys.executable, "-m", "wavequery", "count", "nothing/*.vcd", "top.valid"],
                         capture_output=True, text=True)
    assert out.returncode == 2 and "error: no file matches this pattern" in out.stdout


def test_threads_give_what_one_thread_gives(tmp_path):
    for k in range(12):
        write_trace(tmp_path / f"r{k:02}.vcd", k, 3000)
    write_trace(tmp_path / "no_ready.vcd", 99, 100, with_ready=False)
    paths = [str(tmp_path)]
    one = plain(scan(paths, CONDITION, values=["top.level"], limit=None, jobs=1))
    assert plain(scan(paths, CONDITION, values=["top.level"], limit=None, jobs=4)) == one

