"""A build that uses no system zlib or liblz4 (our own inflater and LZ4
decoder) gives the same answers as the normal build."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import wavequery
from conftest import ROOT

SEEDS = ROOT / "tests" / "fuzz"
# Every signal's changes of every seed trace (FST in each packing, gzip-wrapped
# FST, FSDB, SHM, GHW plain and gzip) and of the bundled example, as text.
PROBE = """
import glob, json, sys, wavequery
out = {}
for f in sorted(glob.glob(sys.argv[1] + "/*_seeds/*")) + [sys.argv[2]]:
    try:
        t = wavequery.open(f)
        out[f] = [(n, [list(c) for c in t.signal_changes(n)]) for n in t.signal_names()]
    except ValueError as err:
        out[f] = str(err)
print(json.dumps(out, default=str))
"""


@pytest.mark.skipif(not shutil.which("cmake"), reason="cmake is not installed")
def test_own_inflater_and_lz4_decoder_give_the_same_answers(tmp_path):
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DWQ_PYTHON=ON", "-DWQ_OWN_ZLIB=ON", "-DWQ_OWN_LZ4=ON",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    made = subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "_core"], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
    package = tmp_path / "pkg" / "wavequery"
    shutil.copytree(ROOT / "python" / "wavequery", package, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    for module in build.glob("_core*.so"):
        shutil.copy(module, package)
    linked = subprocess.run(["ldd", str(next(package.glob("_core*.so")))], capture_output=True, text=True).stdout
    assert "libz." not in linked and "liblz4" not in linked

    def answers(path):
        run = subprocess.run([sys.executable, "-c", PROBE, str(SEEDS), str(ROOT / "examples" / "counter_fsm.vcd")],
                             capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(path)})
        assert run.returncode == 0, run.stderr[-3000:]
        return json.loads(run.stdout)

    normal = answers(pathlib.Path(wavequery.__file__).resolve().parent.parent)
    own = answers(package.parent)
    assert own == normal and len(normal) > 10
