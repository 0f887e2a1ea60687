"""Builds and runs the C++ tests of the value model, the store and its compact columns."""

import shutil
import subprocess

import pytest

from conftest import ROOT


@pytest.mark.parametrize("target", ["value_tests", "column_tests"])
def test_native(target):
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed")
    build = ROOT / "build" / "native-tests"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DWQ_NATIVE_TESTS=ON",
                    "-DCMAKE_BUILD_TYPE=Debug"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", target], check=True, capture_output=True)
    run = subprocess.run([str(build / target)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
