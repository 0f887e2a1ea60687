"""One run written as VCD and as FST answers alike, method by method."""

import re
import shutil
import subprocess

import pytest

import wavequery
from conftest import CORPUS, needs_shared

# Extended VCD holds port directions and strengths that its FST stores as text;
# the two files are not one run in one value model.
NOT_ONE_MODEL = {"evcd.vcd"}


def corpus_pairs():
    if not CORPUS.is_dir():
        return [pytest.param(None, None, marks=needs_shared)]
    return sorted((fst.with_suffix(".vcd"), fst) for fst in CORPUS.rglob("*.fst")
                  if fst.with_suffix(".vcd").exists() and fst.with_suffix(".vcd").name not in NOT_ONE_MODEL)


def as_list(seq):
    return seq.tolist() if hasattr(seq, "tolist") else list(seq)


def assert_same_answers(v, f, indices):
    """Every name is the FST's, with its range: the VCD finds it without one."""
    assert as_list(v.timestamps()) == as_list(f.timestamps())
    for name in f.signal_names():
        where = f"{name} in {v.path}"
        a, b = v.signal_changes(name), f.signal_changes(name)
        assert (type(a[0]), type(a[1])) == (type(b[0]), type(b[1])), where
        assert (as_list(a[0]), as_list(a[1])) == (as_list(b[0]), as_list(b[1])), where
        assert v.transitions(name) == f.transitions(name), where
        assert v.signal_stats(name) == f.signal_stats(name), where
        first = as_list(a[0])[0] if len(a[0]) else None
        for i in indices:
            got = (v.signal_text(name, i), f.signal_text(name, i))
            # An FST holds a value for every signal from its first stamp; a VCD
            # may leave one unwritten until its first change. Both mean unknown.
            if got == (None, "x") and (first is None or i < first):
                continue
            assert got[0] == got[1], (where, i)


def unranged(snapshot):
    """Snapshot keys are each format's names: without a trailing range, and
    without the blank an FST writes before a bit select."""
    return {re.sub(r" ?\[\d+:\d+\]$", "", name).replace(" [", "["): value for name, value in snapshot.items()}


@pytest.mark.parametrize("vcd_path,fst_path", corpus_pairs(), ids=lambda p: p.name if p else "")
def test_corpus_pairs_answer_alike(vcd_path, fst_path):
    v, f = wavequery.open(vcd_path), wavequery.open(fst_path)
    assert_same_answers(v, f, range(v.max_index() + 1))
    for i in range(v.max_index() + 1):
        assert unranged(v.snapshot(i)) == unranged(f.snapshot(i)), (vcd_path, i)


PICORV32 = CORPUS / "real" / "picorv32_firmware.fst"


@needs_shared
@pytest.mark.skipif(shutil.which("fst2vcd") is None, reason="GTKWave's fst2vcd is not installed")
def test_picorv32_as_vcd_answers_like_its_fst(tmp_path):
    vcd_path = tmp_path / "picorv32.vcd"
    subprocess.run(["fst2vcd", str(PICORV32), "-o", str(vcd_path)], check=True, capture_output=True)
    v, f = wavequery.open(vcd_path), wavequery.open(PICORV32)
    last = v.max_index()
    assert_same_answers(v, f, [0, 1, 2, last // 3, last // 2, last])
    for i in (0, 1000, last):
        assert unranged(v.snapshot(i)) == unranged(f.snapshot(i)), i
