"""VHDL traces: GHW files, the nine std_logic values and enumeration names,
against GHDL's own VCD and FST of the same run and against pywellen."""

import glob
import gzip
import shutil
import subprocess

import pytest

import wavequery
from conftest import CORPUS, DATA, ROOT, needs_shared

needs_ghdl = pytest.mark.skipif(shutil.which("ghdl") is None, reason="GHDL is not installed")
SEEDS = ROOT / "tests" / "fuzz" / "ghw_seeds"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """tests/data/vhdl_design.vhd simulated by GHDL, written as GHW, VCD and FST."""
    if shutil.which("ghdl") is None:
        pytest.skip("GHDL is not installed")
    work = tmp_path_factory.mktemp("ghdl")
    shutil.copy(DATA / "vhdl_design.vhd", work / "design.vhd")
    for step in (["-a", "--std=08", "design.vhd"], ["-e", "--std=08", "design"],
                 ["-r", "--std=08", "design", "--stop-time=200ns", "--wave=d.ghw", "--vcd=d.vcd", "--fst=d.fst"]):
        subprocess.run(["ghdl", *step], cwd=work, check=True, capture_output=True)
    return {fmt: wavequery.open(work / f"d.{fmt}") for fmt in ("ghw", "vcd", "fst")}


def texts(trace, name):
    return [trace.signal_text(name, i) for i in range(trace.timestamp_count())]


def test_the_three_formats_agree(run):
    ghw, vcd, fst = run["ghw"], run["vcd"], run["fst"]
    assert ghw.timescale() == vcd.timescale() == fst.timescale() == (1, "fs")
    assert ghw.timestamps().tolist() == vcd.timestamps().tolist() == fst.timestamps().tolist()
    for name in vcd.signal_names():  # the VCD writes what it can carry, ranges left out
        assert texts(ghw, name) == texts(vcd, name), name
    # GHDL's FST has no scopes, its integers are one bit wide (only the LSB
    # is kept) and its reals no reader decodes (GTKWave's fst2vcd shows none).
    for name in fst.signal_names():
        base = "design." + name.split("[")[0]
        if base not in ("design.count", "design.ratio"):
            assert texts(ghw, base) == texts(fst, name), name
    # What only GHW carries: records as scopes, arrays element by element, enums, physical values.
    assert {"design.pair", "design.pairs[1]"} <= set(ghw.scopes())
    assert {"design.pair.data [3:0]", "design.pairs[0].valid", "design.ints[2]", "design.state",
            "design.delay", "design.bus_up [0:3]"} <= set(ghw.signal_names())
    last = ghw.max_index()
    count = ghw.signal_value("design.count", last)
    assert ghw.signal_value("design.ints[2]", last) == (-(count - 1)) % 2**32  # two's complement of -count
    assert ghw.signal_value("design.delay", last) > 10**6  # femtoseconds
    compared = wavequery.diff(ghw, vcd)
    assert compared.same and compared.compared == len(vcd.signal_names()) and not compared.only_in_b


def test_nine_values_and_enum_names(run):
    ghw = run["ghw"]
    assert ghw.signal_text("design.rst", 0) == "U" and ghw.signal_value("design.rst", 0) is None
    assert (ghw.signal_text("design.bus_up", 0), ghw.signal_value("design.bus_up", 0)) == ("HL01", 9)
    assert {"UUUUUUUU", "ZZZZ-WLH", "01XUWLH-"} == set(texts(ghw, "design.letters [7:0]"))
    assert wavequery.count(ghw, "$isx(design.letters)") == ghw.timestamp_count()  # U, W, X or - in each
    assert wavequery.count(ghw, "$isz(design.letters)") == wavequery.count(ghw, 'design.letters === 8\'bzzzzxx01')
    assert wavequery.count(ghw, "design.weak == 1") > 0  # H reads as 1
    assert ghw.enum_names("design.state") == {0: "idle", 1: "load", 2: "run", 3: "done"}
    running = wavequery.count(ghw, 'design.state == "RUN"')
    assert running == wavequery.count(ghw, "design.state == 2") > 0
    assert set(texts(ghw, "design.state")) == {"idle", "load", "run", "done"}


def test_gzip_and_what_is_not_read(tmp_path):
    plain = wavequery.open(SEEDS / "design.ghw")
    packed = tmp_path / "d.ghw.gz"
    packed.write_bytes(gzip.compress((SEEDS / "design.ghw").read_bytes()))
    zipped = wavequery.open(packed)
    assert zipped.signal_names() == plain.signal_names()
    assert [texts(zipped, n) for n in zipped.signal_names()] == [texts(plain, n) for n in plain.signal_names()]
    (tmp_path / "d.ghw.bz2").write_bytes(b"BZh91AY&SY" + bytes(40))
    with pytest.raises(ValueError, match="bzip2"):
        wavequery.PyTrace.from_ghw(str(tmp_path / "d.ghw.bz2"))


def test_damaged_files_give_errors(tmp_path):
    data = (SEEDS / "design.ghw").read_bytes()
    for cut in range(0, len(data) - 1, 7):  # every prefix loads or says what is wrong
        try:
            wavequery.PyTrace.from_bytes(data[:cut], "ghw")
        except ValueError as err:
            assert str(err).startswith("GHW: "), err
    with pytest.raises(ValueError, match="GHW: not a GHW file"):
        wavequery.PyTrace.from_bytes(b"GHDLwavX" + bytes(20), "ghw")


# The corpus's GHW files against pywellen, name by name and stamp by stamp.
PEER_CANNOT = {"ghdl_issue_538.ghw"}  # multi-dimensional arrays: pywellen stops, we say why
# Where pywellen's values are not the file's: flip-flop outputs (state0_inst.q,
# ...) that pywellen keeps at 0 after a clock edge that samples d = 1; their
# names and every other value agree.
PEER_WRONG = {"wellen_issue_12.ghw": {"ext_data", "z_reg", "q"}}


def peer_value(v):
    """pywellen's value as signal_text writes it."""
    return None if v is None else str(v).upper() if isinstance(v, str) else v


@needs_shared
def test_corpus_ghw_files_match_pywellen():
    pywellen = pytest.importorskip("pywellen")
    files = sorted(glob.glob(str(CORPUS / "**" / "*.ghw"), recursive=True))
    assert len(files) == 16
    for path in files:
        if path.endswith(tuple(PEER_CANNOT)):
            with pytest.raises(ValueError, match="element bounds"):
                wavequery.open(path)
            continue
        ours = wavequery.open(path)
        peer = pywellen.Waveform(path)
        stamps = ours.timestamps().tolist()
        # pywellen names an array's elements as a scope's children ("ea.[0]")
        peer_names = {v.full_name.replace(".[", "["): v for v in peer.all_vars()}
        assert {n.split(" [")[0] for n in ours.signal_names()} == set(peer_names), path
        wrong = next((leaves for file, leaves in PEER_WRONG.items() if path.endswith(file)), set())
        for name in ours.signal_names():
            plain = name.split(" [")[0]
            var = peer_names.get(plain)
            if plain.rsplit(".", 1)[-1] in wrong:
                continue
            for i, t in enumerate(stamps):
                want, text = peer_value(var.signal.value_at(t)), ours.signal_text(name, i)
                if isinstance(want, int) and text is not None and set(text) <= set("01"):
                    assert int(text, 2) == want, (path, name, t)
                elif isinstance(want, str):
                    assert text.upper() == want, (path, name, t)
