"""Windows of a trace drawn as text, SVG and WaveDrom JSON, from Python and the command line."""

import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import wavequery
from conftest import ROOT

EXAMPLE = str(ROOT / "examples" / "counter_fsm.vcd")

# A clock, a bus that is x, then a value, then z, then a value with one x
# bit, a real and a string.
FIXTURE = """$timescale 1ns $end
$scope module top $end
$var wire 1 ! clk $end
$var wire 8 " bus [7:0] $end
$var real 64 # temp $end
$var string 1 $ state $end
$upscope $end
$enddefinitions $end
#0
0!
bxxxxxxxx "
r1.5 #
sIDLE $
#10
1!
b00111111 "
#20
0!
bzzzzzzzz "
#30
1!
b1000000 "
r2.25 #
sBUSY $
#40
0!
b0000x001 "
#50
1!
"""

DRAWING = """\
top.
time (ns) 0    10   20   30   40   50
clk       ▁▁▁▁▁╱▔▔▔▔╲▁▁▁▁╱▔▔▔▔╲▁▁▁▁╱▔▔▔▔
bus       ▒▒▒▒▒╳3f══╳────╳40══╳0x═══════
temp      1.5════════════╳2.25══════════
state     IDLE═══════════╳BUSY══════════"""


@pytest.fixture(scope="module")
def fixture():
    return wavequery.PyTrace.from_vcd_string(FIXTURE)


def test_text_drawing(fixture):
    assert wavequery.render(fixture, "top.*", 0, 6, width=40) == DRAWING
    coloured = wavequery.render(fixture, "top.*", 0, 6, width=40, color=True)
    assert "\x1b[" in coloured and re.sub(r"\x1b\[[0-9;]*m", "", coloured) == DRAWING
    marked = wavequery.render(fixture, ["top.clk"], 0, 6, width=40, at=3).splitlines()
    assert marked[1] == " " * 9 + "30 ns (index 3) ▼"


def test_merged_columns_are_marked_not_dropped(fixture):
    # Six stamps in five columns: the clock's last column holds two changes.
    lines = wavequery.render(fixture, ["top.clk", "top.bus"], 0, 6, width=14).splitlines()
    assert lines[2].endswith("▁╱╲╱║") and lines[3].endswith("▒╳╳╳╳")
    assert lines[-1] == "║ several changes within one column: 6 time stamps in 5 columns"
    trace = wavequery.open(EXAMPLE)
    text = wavequery.render(trace, ["top.clk"], 0, 141, width=60)
    assert text.splitlines()[1].count("║") > 30 and "141 time stamps in 50 columns" in text


def test_wavedrom(fixture):
    wave = wavequery.render(fixture, ["top.clk", "top.bus", "top.temp", "top.state"], 1, 6, form="wavedrom")
    assert wave["signal"] == [
        {"name": "top.clk", "wave": "10101"},
        {"name": "top.bus", "wave": "=z==.", "data": ["3f", "40", "0x"]},
        {"name": "top.temp", "wave": "=.=..", "data": ["1.5", "2.25"]},
        {"name": "top.state", "wave": "=.=..", "data": ["IDLE", "BUSY"]},
    ]
    trace = wavequery.open(EXAMPLE)
    names = trace.find_signals_glob("top.u_fsm.*")
    wave = json.loads(json.dumps(wavequery.render(trace, "top.u_fsm.*", 20, 60, form="wavedrom", radix="dec")))
    assert [s["name"] for s in wave["signal"]] == names
    for s in wave["signal"]:
        assert len(s["wave"]) == 40 and s["wave"][0] != "."
        assert len(s.get("data", [])) == s["wave"].count("=")


def svg_to_png(svg_path, png_path):
    if shutil.which("rsvg-convert"):
        subprocess.run(["rsvg-convert", str(svg_path), "-o", str(png_path)], check=True, capture_output=True)
        return
    cairosvg = pytest.importorskip("cairosvg", reason="neither rsvg-convert nor cairosvg is installed")
    cairosvg.svg2png(url=str(svg_path), write_to=str(png_path))


@pytest.mark.parametrize("start,end", [(0, 6), (0, 2)])
def test_svg_parses_and_converts(fixture, tmp_path, start, end):
    svg = wavequery.render(fixture, "top.*", start, end, form="svg", at=1)
    root = ET.fromstring(svg)
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    texts = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]
    assert {"clk", "bus", "temp", "state"} <= set(texts) and "IDLE" in texts
    assert "<script" not in svg and "@font-face" not in svg and "href" not in svg
    (tmp_path / "w.svg").write_text(svg)
    svg_to_png(tmp_path / "w.svg", tmp_path / "w.png")
    assert (tmp_path / "w.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_control_characters_stay_one_line_and_valid_xml():
    trace = wavequery.PyTrace.from_vcd_string(
        "$scope module top $end\n$var string 1 ! s\x02n $end\n$upscope $end\n$enddefinitions $end\n"
        "#0\ns\x01<a&b> !\n#1\nsok !\n")
    assert wavequery.render(trace, "top.s\x02n", 0, 2).splitlines()[1] == "top.s\ufffdn \ufffd<a&b>══╳ok═════"
    svg = ET.fromstring(wavequery.render(trace, "top.s\x02n", 0, 2, form="svg"))
    texts = [t.text or "" for t in svg.iter()]
    assert "top.s\ufffdn" in texts and any(t.startswith("\ufffd<") for t in texts)


@pytest.mark.parametrize("args,message", [
    ((["top.nope"], 0, 6), "unknown signal 'top.nope'"),
    ((["top.x*"], 0, 6), "no signal matches 'top.x\\*'"),
    ((["top.clk"], 6, 9), "holds no time stamps"),
    ((["top.clk"], 0, 6, "png"), "form must be"),
])
def test_render_errors(fixture, args, message):
    with pytest.raises(ValueError, match=message):
        wavequery.render(fixture, *args)


def run(*args, env=None):
    return subprocess.run([sys.executable, "-m", "wavequery", *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})


def test_show_command(tmp_path):
    out = run("show", EXAMPLE, "top.clk", "top.count", "--at", "37", "--width", "80")
    lines = out.stdout.splitlines()
    assert out.returncode == 0 and "\x1b" not in out.stdout  # piped: no colour
    # Labels without the scope they share, which heads the drawing; the axis in a unit that reads well.
    assert lines[0] == "top." and lines[1].startswith("time (ns)") and "▼ 175 ns (index 37)" in lines[2]
    assert lines[3].startswith("clk ") and "╱" in lines[3] and "╳10" in lines[4]
    assert run("show", EXAMPLE, "top.clk", "top.count", "--full-names").stdout.splitlines()[1].startswith("top.clk ")
    assert max(len(line) for line in lines) <= 80
    # --time picks the stamp in force; the files hold the same window.
    svg, wave = tmp_path / "w.svg", tmp_path / "w.json"
    out = run("show", EXAMPLE, "top.u_fsm.*", "--time", "0.176us", "--before", "3", "--after", "4",
              "--svg", str(svg), "--wavedrom", str(wave))
    assert out.returncode == 0 and "(index 37)" in out.stdout
    assert [len(s["wave"]) for s in json.loads(wave.read_text())["signal"]] == [8] * 6
    ET.parse(svg)
    assert json.loads(run("show", EXAMPLE, "top.valid", "--json", "--after", "9").stdout)["signal"][0]["wave"] == "x0........"
    for args in [("show", EXAMPLE, "top.clkk"), ("show", EXAMPLE, "top.clk", "--at", "999"),
                 ("show", EXAMPLE, "top.clk", "--time", "soon"), ("find", EXAMPLE, EXAMPLE, "top.clk", "--show")]:
        out = run(*args)
        assert out.returncode == 2 and out.stderr.count("\n") == 1, args


def test_find_show_draws_each_match():
    out = run("find", EXAMPLE, "$rose(top.valid)", "--show", "--values", "top.count", "--width", "70")
    assert out.returncode == 0
    drawings = [line for line in out.stdout.splitlines() if line.startswith("time (ns)")]
    assert len(drawings) == 3 and "▼ 175 ns (index 37)" in out.stdout and "top.count" in out.stdout
    out = run("find", EXAMPLE, "$rose(top.valid)", "--show", "--limit", "1")
    assert out.stdout.count("time (ns)") == 1 and out.stdout.rstrip().endswith("... more matches (--limit 1)")
    rows = json.loads(run("find", EXAMPLE, "$rose(top.valid)", "--show", "--json", "--limit", "1").stdout)
    assert len(rows) == 1 and rows[0]["wave"]["signal"][0]["name"] == "top.valid"


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("1", False)])
def test_show_colours_only_a_terminal(no_color, coloured):
    pty = pytest.importorskip("pty")
    main, child = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    if no_color:
        env["NO_COLOR"] = no_color
    proc = subprocess.run([sys.executable, "-m", "wavequery", "show", EXAMPLE, "top.clk", "--width", "60"],
                          stdout=child, stderr=subprocess.PIPE, env=env)
    os.close(child)
    out = os.read(main, 1 << 16).decode()
    os.close(main)
    assert proc.returncode == 0 and ("\x1b[" in out) == coloured and "top.clk" in out


def test_axis_marker_radix_and_names_as_a_reader_wants_them(fixture, tmp_path):
    # 5 ms of 1 ns stamps: labels at round steps in a unit that reads well.
    long = wavequery.PyTrace.from_vcd_string(
        "$timescale 1ns $end\n$var wire 1 ! a $end\n$enddefinitions $end\n" +
        "".join(f"#{k * 250_000}\n{k % 2}!\n" for k in range(21)))
    head = wavequery.render(long, "a", width=60).splitlines()[0].split()
    assert head[:2] == ["time", "(ms)"] and [float(x) for x in head[2:]] == [0, 1, 2, 3, 4, 5]
    # The SVG marker on its stamp's edge, where the clock's edge is drawn.
    svg = ET.fromstring(wavequery.render(fixture, ["top.clk"], 0, 6, form="svg", at=3))
    lines = [(ln.get("x1"), ln.get("stroke-dasharray")) for ln in svg.iter("{http://www.w3.org/2000/svg}line")]
    marker = next(x for x, dash in lines if dash)
    assert (marker, None) in lines  # a clock edge at the same x
    # Text in a register, in ascii.
    text = wavequery.PyTrace.from_vcd_string(
        "$var reg 64 ! state $end\n$enddefinitions $end\n#0\nb" + "".join(f"{ord(c):08b}" for c in "trap") + " !\n")
    assert "trap" in wavequery.render(text, "state", radix="ascii")
    path = tmp_path / "s.vcd"
    path.write_text("$var reg 64 ! state $end\n$enddefinitions $end\n#0\nb" +
                    "".join(f"{ord(c):08b}" for c in "trap") + " !\n")
    assert run("value", str(path), "state", "--index", "0", "--radix", "ascii").stdout.strip() == "trap"
    # at= alone centres the window; drawings are str that a notebook shows as pictures.
    trace = wavequery.open(EXAMPLE)
    centred = wavequery.render(trace, ["top.clk"], at=100, form="wavedrom")
    assert centred["head"]["tick"] == 80
    picture = wavequery.render(trace, ["top.clk"], 0, 10, form="svg")
    drawing = wavequery.render(trace, ["top.clk"], 0, 10, color=True)
    assert isinstance(picture, str) and picture._repr_svg_().startswith("<svg")
    assert isinstance(drawing, str) and drawing._repr_html_().startswith("<pre>") and "\x1b" not in drawing._repr_html_()
    # An FST's range is not part of a label.
    assert wavequery.render(trace, ["top.count [7:0]"], 0, 4).splitlines()[1].startswith("top.count ")
