import os
import pathlib

import pytest

from wavequery import PyTrace

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT.parent / "shared" / "corpus"
DATA = pathlib.Path(__file__).resolve().parent / "data"
# The tests that read real traces skip without them, and the run says so once.
NO_SHARED = "../shared (the corpus of real traces) is not next to this checkout"
needs_shared = pytest.mark.skipif(not CORPUS.is_dir(), reason=NO_SHARED)


def vcd(body, header="$scope module top $end\n$var wire 1 ! a $end\n$upscope $end\n$enddefinitions $end\n"):
    """A trace from VCD text: a one-signal header (top.a, code !) unless given."""
    return PyTrace.from_vcd_string(header + body)


def values(trace, name, extra=2):
    """Every value of `name`, plus `extra` indices past the end."""
    return trace.signal_values_range(name, 0, trace.max_index() + 1 + extra)


@pytest.fixture
def corpus():
    if not CORPUS.is_dir():
        pytest.skip(NO_SHARED)
    return CORPUS


def pytest_terminal_summary(terminalreporter):
    skipped = [r for r in terminalreporter.stats.get("skipped", []) if NO_SHARED in str(r.longrepr)]
    if skipped:
        terminalreporter.write_line(f"{len(skipped)} skipped because {NO_SHARED}")
