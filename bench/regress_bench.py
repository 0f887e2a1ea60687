"""One condition over a regression: 60 traces of about 5 MB and 2,000 of a
few kB, each set searched one file after the other (jobs=1), on two threads
(jobs=2), and the large set on a local Dask cluster of two single-threaded
workers, in one run.

    python bench/regress_bench.py bench/data/regress [--files 60] [--small 2000]

The traces are generated on the first run (bench/gen_vcd.py, eight distinct
ones copied to make the count). Dask comes from PyPI:
pip install "dask[distributed]"; without it its row is skipped.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

import wavequery

CONDITION = "top.unit0.core.sig0 && top.unit1.core.sig10 != 0"


def generate(directory, files, steps):
    os.makedirs(directory, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    distinct = []
    for k in range(8):
        path = os.path.join(directory, f"source{k}.vcd")
        if not os.path.exists(path):
            subprocess.run([sys.executable, os.path.join(here, "gen_vcd.py"), path, "--signals", "200", "--steps",
                            str(steps), "--changes", "20", "--seed", str(k)], check=True, capture_output=True)
        distinct.append(path)
    for k in range(files):
        path = os.path.join(directory, f"run{k:04}.vcd")
        if not os.path.exists(path):
            shutil.copyfile(distinct[k % 8], path)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def compare(directory, files, steps):
    """jobs=1 against jobs=2 over one set of files; the pattern of the set."""
    generate(directory, files, steps)
    paths = [os.path.join(directory, "run*.vcd")]
    found = wavequery.regress.expand_paths(paths)
    size = sum(os.path.getsize(f) for f in found) / 1e6
    print(f"{len(found)} traces, {size:.1f} MB, condition {CONDITION!r}")
    wavequery.scan(paths, CONDITION, jobs=1)  # the page cache holds the files for every engine
    one, want = timed(lambda: wavequery.scan(paths, CONDITION, jobs=1))
    two, got = timed(lambda: wavequery.scan(paths, CONDITION, jobs=2))
    assert got == want
    print(f"  jobs=1      {one:7.2f} s  {one / len(found) * 1e3:6.2f} ms per file")
    print(f"  jobs=2      {two:7.2f} s  {two / len(found) * 1e3:6.2f} ms per file  speedup {one / two:.2f}x")
    return paths, want, two


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("directory")
    p.add_argument("--files", type=int, default=60)
    p.add_argument("--small", type=int, default=2000)
    a = p.parse_args()
    paths, want, two = compare(a.directory, a.files, 20000)
    compare(os.path.join(a.directory, "small"), a.small, 20)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("dask.distributed is not installed: no cluster row")
        return
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.run(lambda: __import__("wavequery"))  # workers import once, as a long-lived cluster would have
        dask_time, got = timed(lambda: wavequery.scan(paths, CONDITION, client=client))
    assert got == want
    files = len(want)
    print(f"  dask, 2     {dask_time:7.2f} s  {dask_time / files * 1e3:6.2f} ms per file; "
          f"going through Dask costs {(dask_time - two) / files * 1e3:+.1f} ms per file against jobs=2")


if __name__ == "__main__":
    main()
