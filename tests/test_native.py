"""Builds and runs the C++ tests of the value model, the store, its compact
columns and the searches: with the default compiler in Debug, and with clang
under the undefined-behaviour sanitizer, since the two compilers differ in
what undefined code happens to do."""

import os
import shutil
import subprocess

import pytest

from conftest import CORPUS, ROOT

TARGETS = ["value_tests", "column_tests", "search_tests", "codec_tests", "vcd_chunk_tests"]
BUILDS = {
    "debug": ([], {}),
    "clang-ubsan": (["-DWQ_UBSAN=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], {"CXX": "clang++"}),
}


@pytest.fixture(scope="module", params=list(BUILDS))
def build(request):
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed")
    flags, env = BUILDS[request.param]
    if env.get("CXX") and not shutil.which(env["CXX"]):
        pytest.skip(f"{env['CXX']} is not installed")
    build = ROOT / "build" / f"native-tests-{request.param}"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DWQ_NATIVE_TESTS=ON",
                    "-DCMAKE_BUILD_TYPE=Debug", *flags], check=True, capture_output=True,
                   env={**os.environ, **env})
    run = subprocess.run(["cmake", "--build", str(build), "-j2", "--target", *TARGETS],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    return build


@pytest.mark.parametrize("target", TARGETS)
def test_native(build, target):
    # The VCD reader's chunked parse is held to the serial one on every VCD at hand.
    files = sorted(map(str, [*CORPUS.rglob("*.vcd"), *(ROOT / "tests").rglob("*.vcd"), *(ROOT / "examples").glob("*.vcd")]))
    run = subprocess.run([str(build / target), *(files if target == "vcd_chunk_tests" else [])],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
