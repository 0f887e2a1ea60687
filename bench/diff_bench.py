"""Comparing two runs: wavequery.diff, loads included, against loading the
VCD alone, and against the compare command of vcd-tools (Rust, PyPI) on two
VCDs. Each measurement runs in a fresh process, from the page cache (each
file is read once first); the fastest of --repeat runs is kept.

    python bench/diff_bench.py [--fst ../shared/corpus/real/picorv32_firmware.fst] [--repeat 3]

The VCD is the FST through GTKWave's fst2vcd, made once in bench/data/; its
copy with one value changed half-way is the second VCD (VCD2), so that every tool
walks both files to their end and finds one difference.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"

PROGRAMS = {
    "load VCD": "import wavequery; wavequery.open(A)",
    "diff VCD FST": "import wavequery; r = wavequery.diff(A, FST); assert r.same, r",
    "diff VCD VCD2": "import wavequery; r = wavequery.diff(A, B); assert len(r.signals) >= 1, r",
    "vcd-tools VCD VCD2": "import vcd_tools; r = vcd_tools.compare(A, B, max_mismatches=100); "
                                  "assert not r['passed']",
}

HARNESS = """
import sys, time
A, B, FST = sys.argv[1:4]
start = time.perf_counter()
{body}
print(time.perf_counter() - start)
"""


def prepare(fst):
    DATA.mkdir(exist_ok=True)
    vcd = DATA / "picorv32.vcd"
    changed = DATA / "picorv32_changed.vcd"
    if not vcd.exists():
        subprocess.run(["fst2vcd", str(fst), "-o", str(vcd)], check=True, capture_output=True)
    if not changed.exists():
        data = bytearray(vcd.read_bytes())
        # the first scalar 0 after the middle becomes a 1: one value differs
        at = data.index(b"\n0", len(data) // 2) + 1
        data[at:at + 1] = b"1"
        changed.write_bytes(bytes(data))
    return vcd, changed


def run(body, a, b, fst):
    out = subprocess.run([sys.executable, "-c", HARNESS.format(body=body), str(a), str(b), str(fst)],
                         capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "failed")
    return float(out.stdout.split()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fst", default=str(HERE.parent.parent / "shared" / "corpus" / "real" / "picorv32_firmware.fst"))
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    if not os.path.exists(a.fst):
        raise SystemExit(f"no FST at {a.fst}: give one with --fst (the picorv32 trace lies in ../shared/corpus/real "
                         "where that folder is beside the checkout)")
    if shutil.which("fst2vcd") is None and not (DATA / "picorv32.vcd").exists():
        raise SystemExit("GTKWave's fst2vcd is not installed (apt-get install gtkwave)")
    vcd, changed = prepare(a.fst)
    for path in (vcd, changed, a.fst):  # into the page cache
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
    times = {}
    for name, body in PROGRAMS.items():
        try:
            times[name] = min(run(body, vcd, changed, a.fst) for _ in range(a.repeat))
        except RuntimeError as err:
            print(f"{name}: {err}", file=sys.stderr)
    print(f"VCD {os.path.getsize(vcd) / 1e6:.0f} MB, FST {os.path.getsize(a.fst) / 1e6:.0f} MB")
    for name, seconds in times.items():
        print(f"{name:<28}{seconds:8.3f} s")
    if "load VCD" in times and "diff VCD FST" in times:
        print(f"diff VCD FST / load VCD: {times['diff VCD FST'] / times['load VCD']:.2f}x")
    if "vcd-tools VCD VCD2" in times and "diff VCD VCD2" in times:
        print(f"diff VCD VCD2 / vcd-tools compare: {times['diff VCD VCD2'] / times['vcd-tools VCD VCD2']:.2f}x")


if __name__ == "__main__":
    main()
