"""Signals on demand: what a user who wants a few signals of a large trace
waits for and holds, each measured in a fresh process, side by side.

    python bench/lazy_bench.py --fst FILE.fst [--fst ...] [--vcd FILE.vcd] [--repeat 3]

- open an FST and read one signal's changes: wavequery (from_fst, then
  signal_changes) against pywellen (Waveform, then that variable's signal);
- the command line's `value` and `count` on each FST, against a full load
  (every signal decoded);
- a VCD loaded whole and with signals= keeping 10 signals: peak RSS.

pywellen comes from PyPI (pip install pywellen); without it its rows are skipped.
"""

import argparse
import os
import subprocess
import sys
import time

# Peak RSS from VmHWM: ru_maxrss would start from the parent's at fork, and
# the parent here has loaded traces itself.
HARNESS = """
import sys, time
PATH, NAME = sys.argv[1], sys.argv[2]
start = time.perf_counter()
{body}
elapsed = time.perf_counter() - start
with open("/proc/self/status") as f:
    print(elapsed, next(line.split()[1] for line in f if line.startswith("VmHWM:")))
"""

BODIES = {
    "wavequery one signal": """
from wavequery import PyTrace
t = PyTrace.from_fst(PATH)
changes = t.signal_changes(NAME)
""",
    "pywellen one signal": """
import pywellen
w = pywellen.Waveform(PATH)
signal = next(v for v in w.all_vars() if v.full_name == NAME.split(" [")[0]).signal  # its names lack ranges
""",
    "wavequery full load": """
from wavequery import PyTrace
t = PyTrace.from_fst(PATH) if PATH.endswith(".fst") else PyTrace.from_vcd(PATH)
t.snapshot(0)  # decodes every signal
""",
    "wavequery 10 signals": """
from wavequery import PyTrace
t = PyTrace.from_vcd(PATH, signals=NAME.split(","))
""",
}


def run(body, path, name):
    code = HARNESS.format(body=BODIES[body])
    out = subprocess.run([sys.executable, "-c", code, path, name], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "failed")
    seconds, kib = out.stdout.split()
    return float(seconds), int(kib) / 1024


def best(repeat, fn):
    runs = [fn() for _ in range(repeat)]
    return min(runs, key=lambda r: r[0])


def wall(cmd, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(cmd, capture_output=True, check=False)
        times.append(time.perf_counter() - start)
    return min(times)


def names_of(path, count):
    from wavequery import PyTrace
    t = PyTrace.from_fst(path) if path.endswith(".fst") else PyTrace.from_vcd(path)
    names = t.signal_names()
    step = max(1, len(names) // count)
    return names[::step][:count]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fst", action="append", default=[])
    p.add_argument("--vcd")
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    try:
        import pywellen  # noqa: F401
        peer = True
    except ImportError:
        peer = False

    for path in a.fst:
        if not os.path.isfile(path):
            print(f"\n{path}: no such file, skipped")
            continue
        mb = os.path.getsize(path) / 1e6
        name = names_of(path, 1)[0]
        print(f"\n{os.path.basename(path)} ({mb:.0f} MB), signal {name}")
        ours = best(a.repeat, lambda: run("wavequery one signal", path, name))
        print(f"  open + one signal   wavequery {ours[0] * 1e3:9.1f} ms {ours[1]:8.0f} MB", end="")
        if peer:
            theirs = best(a.repeat, lambda: run("pywellen one signal", path, name))
            print(f"   pywellen {theirs[0] * 1e3:9.1f} ms {theirs[1]:8.0f} MB   time {ours[0] / theirs[0]:.2f}x "
                  f"pywellen's")
        else:
            print()
        cli = [sys.executable, "-m", "wavequery"]
        full = wall([sys.executable, "-c", "import sys, wavequery; wavequery.open(sys.argv[1]).snapshot(0)", path],
                    a.repeat)
        value = wall(cli + ["value", path, name, "--index", "0"], a.repeat)
        count = wall(cli + ["count", path, f"`{name}`"], a.repeat)
        print(f"  command line, wall: value {value:.2f} s, count {count:.2f} s; a full load {full:.2f} s "
              f"(value {value / full:.2f}x, count {count / full:.2f}x)")

    if a.vcd and not os.path.isfile(a.vcd):
        print(f"\n{a.vcd}: no such file, skipped")
    elif a.vcd:
        mb = os.path.getsize(a.vcd) / 1e6
        names = ",".join(names_of(a.vcd, 10))
        whole = best(a.repeat, lambda: run("wavequery full load", a.vcd, ""))
        some = best(a.repeat, lambda: run("wavequery 10 signals", a.vcd, names))
        print(f"\n{os.path.basename(a.vcd)} ({mb:.0f} MB): whole {whole[0]:.2f} s {whole[1]:.0f} MB peak; "
              f"10 signals {some[0]:.2f} s {some[1]:.0f} MB peak ({some[1] / whole[1]:.2f}x the peak RSS)")


if __name__ == "__main__":
    main()
