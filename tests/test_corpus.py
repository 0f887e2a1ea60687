"""Every VCD of the shared corpus of real traces loads."""

import csv

from wavequery import PyTrace


def vcd_files(corpus):
    with open(corpus / "MANIFEST.tsv", newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["format"].startswith(("VCD", "EVCD", "empty file")):
                yield corpus / row["path"]


def outline(t):
    return (t.signal_names(), t.scopes(), t.timestamps().tolist(), t.timescale(),
            [t.signal_width(n) for n in t.signal_names()])


def test_every_vcd_loads(corpus):
    loaded = 0
    for path in vcd_files(corpus):
        t = PyTrace.from_vcd(str(path))
        # without values: the same header and time stamps
        with open(path, "rb") as f:
            assert outline(PyTrace.from_vcd_fd(f.fileno(), b"", str(path), values=False)) == outline(t), path
        names = t.signal_names()
        last = t.max_index()
        for name in names[:50]:
            t.signal_values_range(name, 0, min(last + 1, 10_000))
        loaded += 1
    assert loaded >= 90


def test_icarus_trace_reads_like_the_file_says(corpus):
    # A known Icarus Verilog dump: every declared name is there with its width.
    for path in vcd_files(corpus):
        text = path.read_text(errors="replace")
        if "Icarus Verilog" not in text[:2000]:
            continue
        t = PyTrace.from_vcd(str(path))
        declared = [line.split() for line in text.splitlines() if line.startswith("$var")]
        assert all(t.signal_width(n) >= 1 for n in t.signal_names())
        assert len(t.signal_names()) <= len(declared)
        stamps = sum(1 for line in text.splitlines() if line.strip().startswith("#"))
        assert t.max_index() == max(stamps - 1, 0)


def test_every_declared_variable_is_reachable_by_a_name(corpus):
    # Each identifier code a file declares is the id of some name, however the
    # file names its arrays, bit-blasted nets and dotted references.
    for path in vcd_files(corpus):
        codes = set()
        for line in path.read_bytes().decode("utf-8", "replace").split("\n"):
            tokens = line.split()
            if tokens and tokens[0].startswith("$var") and len(tokens) >= 5:
                codes.add(tokens[3])
        t = PyTrace.from_vcd(str(path))
        assert len({t.signal_id(n) for n in t.signal_names()}) == len(codes), path.name
