"""A window of a trace drawn as a picture: text for a terminal, SVG, or
WaveDrom JSON.

    print(wavequery.render(trace, ["top.clk", "top.count"], 100, 140))
    svg = wavequery.render(trace, "top.u_fsm.*", 100, 140, form="svg")
    json.dump(wavequery.render(trace, ["top.clk"], 100, 140, form="wavedrom"), out)

Every form draws the same thing: one row per signal over the time stamps
from `start` up to but not including `end`. A 1-bit signal is a low or high
line with its edges, anything else a row of boxes holding its value; x is
hatched and z a middle line. Where the text form has fewer columns than the
window has time stamps, stamps share a column, and a column in which a
signal changed more than once shows a mark instead of hiding the changes.
"""

import html
import math
import re
from dataclasses import dataclass
from fractions import Fraction

from .trace import EXPONENTS, UnknownSignalError, format_time, glob_names, index_at, unknown_signal, window

__all__ = ["render"]

DEFAULT_STAMPS = 40
MAX_SVG_COLUMNS = 1000
GLOB_CHARS = "*?["


RADIXES = ("hex", "dec", "bin", "ascii")


def radix_text(bits, radix):
    """Bits of 0, 1, x and z in a radix: a hex digit with an x bit is x, else
    with a z bit z; in decimal a value with x or z bits is x (z when all are z);
    in ascii each byte a character (text a register holds), leading NUL bytes
    left out, a byte that is no printable character or has x or z bits a "."."""
    if radix == "bin" or not set(bits) <= set("01xz"):
        return bits  # std_logic letters (UU01, HLZ-) show as VHDL writes them
    if radix == "ascii":
        bits = "0" * (-len(bits) % 8) + bits
        chars = []
        for k in range(0, len(bits), 8):
            byte = bits[k:k + 8]
            code = int(byte, 2) if set(byte) <= {"0", "1"} else -1
            if code == 0 and not chars:
                continue
            chars.append(chr(code) if 32 <= code < 127 else ".")
        return "".join(chars)
    if radix == "dec" or not bits:
        if set(bits) <= {"0", "1"}:
            return str(int(bits or "0", 2))
        return "z" if set(bits) == {"z"} else "x"
    pad = bits[0] if bits[0] in "xz" else "0"
    bits = pad * (-len(bits) % 4) + bits
    digits = []
    for k in range(0, len(bits), 4):
        group = bits[k:k + 4]
        digits.append("x" if "x" in group else "z" if "z" in group else "0123456789abcdef"[int(group, 2)])
    return "".join(digits)


def resolve_signals(trace, patterns):
    """Names and globs to the signal names they stand for, in the order given,
    each once. An unknown name or a glob matching nothing is an
    UnknownSignalError (a ValueError)."""
    if isinstance(patterns, str):
        patterns = [patterns]
    names = []
    for pattern in patterns:
        if trace.signal_id(pattern) is not None:
            found = [pattern]
        elif any(c in pattern for c in GLOB_CHARS):
            found = glob_names(trace.signal_names(), pattern)
            if not found:
                raise UnknownSignalError(f"no signal matches {pattern!r}")
        else:
            raise unknown_signal(trace, pattern)
        names += [n for n in found if n not in names]
    return names


class Times:
    """Time stamps in the trace's unit: "175000 ps" as text, a number and a
    unit in JSON; raw numbers where the file gives no unit."""

    def __init__(self, trace):
        self.trace = trace
        scale = trace.timescale()
        self.magnitude, self.unit = scale if scale else (1, None)

    def number(self, index):
        return self.trace.timestamp(index) * self.magnitude

    def text(self, index):
        return f"{self.number(index)} {self.unit}" if self.unit else str(self.number(index))

    @property
    def head(self):
        """The time axis's label."""
        return f"time ({self.unit})" if self.unit else "time"

    def seconds(self, index):
        """The time of an index as a Fraction of a second (None: no unit)."""
        if self.unit is None:
            return None
        return Fraction(self.trace.timestamp(index) * self.magnitude) * Fraction(10) ** EXPONENTS[self.unit]


def axis(window, fits):
    """The time axis: its head ("time (ns)") and labels as [(column, text)].
    Labels go at round times, steps of 1, 2 or 5 times a power of ten, on the
    first column at or after each, showing that column's time in one unit
    that reads well; the least step whose labels `fits(labels)` is taken."""
    times, columns = window.times, window.columns
    raw = times.unit is None
    at = [Fraction(times.number(first)) if raw else times.seconds(first) for first, _ in columns]
    span = at[-1] - at[0]
    # From about a thousandth of the span up.
    exponent = math.floor(math.log10(span)) - 3 if span else (0 if raw else -21)
    if raw:
        exponent = max(0, exponent)
    for k in range(exponent, exponent + 40):
        for m in (1, 2, 5):
            step = m * Fraction(10) ** k
            head, scale = ("time", Fraction(1)) if raw else _display_unit(step)
            labels, c = [], 0
            first = -(-at[0] // step)
            for n in range(first, at[-1] // step + 1):
                while c < len(at) and at[c] < n * step:
                    c += 1
                if c == len(at):
                    break
                text = _number(at[c] / scale)
                if labels and labels[-1][0] == c:
                    continue
                labels.append((c, text))
            if fits(labels):
                return head, labels
    return times.head, []


def _display_unit(step):
    """The unit a step of seconds reads best in: the largest it is at least one of."""
    for name in ("s", "ms", "us", "ns", "ps", "fs", "as"):
        if step >= Fraction(10) ** EXPONENTS[name]:
            return f"time ({name})", Fraction(10) ** EXPONENTS[name]
    return "time (zs)", Fraction(10) ** EXPONENTS["zs"]


def _number(value):
    """A Fraction as few digits as say it (up to 6 after the point)."""
    if value.denominator == 1:
        return str(value.numerator)
    return f"{float(value):.6f}".rstrip("0").rstrip(".")


@dataclass
class Cell:
    """One column of one signal's row: the value at the column's first time
    stamp as text (None: no value), whether the value changed on entering
    the column, and whether it changed within it (a merged column)."""
    value: str
    edge: bool
    merged: bool


@dataclass
class Row:
    name: str
    bit: bool      # a 1-bit signal drawn as a line, else boxes with values
    cells: list    # one Cell per column
    labels: list   # per time stamp of the window: the value as shown
    label: str = ""  # the name as drawn


@dataclass
class Window:
    start: int
    end: int
    columns: list  # (first, stop) time indices of each column, stop exclusive
    rows: list
    times: Times
    at: int        # the marked index, or None
    prefix: str = ""  # the scope every label is in, drawn once above them


def row_labels(names, full_names):
    """The names as rows show them, without the range an FST writes after a
    vector's name, and (unless `full_names`) without the scope all of
    several rows share, which is returned once: (prefix, labels)."""
    labels = [re.sub(r" \[\d+:\d+\]$", "", n) for n in names]
    if full_names or len(labels) < 2:
        return "", labels
    shared = labels[0].rsplit(".", 1)[0] + "." if "." in labels[0] else ""
    while shared and not all(label.startswith(shared) for label in labels):
        shared = shared[:-1].rsplit(".", 1)[0] + "." if "." in shared[:-1] else ""
    return shared, [label[len(shared):] for label in labels]


def columns_for(start, end, available):
    """Time stamps to columns: one per stamp where they fit, else stamps
    shared evenly among the columns."""
    n = end - start
    if n <= available:
        return [(i, i + 1) for i in range(start, end)]
    return [(start + c * n // available, start + (c + 1) * n // available) for c in range(available)]


def printable(text):
    """Text with U+FFFD for each unprintable character, which would break a
    line of text or an XML document."""
    return "".join(ch if ch.isprintable() else "\ufffd" for ch in text)


def shown_value(trace, name, index, radix):
    """A value as a row shows it: bits in the radix, a real as it is, a
    string with U+FFFD for its unprintable characters; None where there is
    no value."""
    text = trace.signal_text(name, index)
    if text is None:
        return None
    value = trace.signal_value(name, index)
    if isinstance(value, str) or (isinstance(value, int) and not is_bits(text)):
        return printable(text)  # text, or the name of an enumeration's value
    return text if isinstance(value, float) else radix_text(text, radix)


def is_bits(text):
    """Whether signal_text gave bits (0 1 x z, or the std_logic letters)
    rather than a name or text."""
    return set(text) <= set("01xzXZUWLH-")


def layout(trace, names, start, end, columns, radix, at, times, full_names=False):
    """The rows of a window: what each signal shows in each column."""
    rows = []
    prefix, shown_names = row_labels(names, full_names)
    for name in names:
        texts = [trace.signal_text(name, i) for i in range(start, end)]
        bit = trace.signal_width(name) == 1 and all(t in (None, "0", "1", "x", "z") for t in texts)
        labels, previous, label = [], object(), None
        for i, t in zip(range(start, end), texts):
            if t != previous:
                label = t if bit else shown_value(trace, name, i, radix)
                previous = t
            labels.append(label)
        cells = []
        for first, stop in columns:
            a, b = first - start, stop - start
            edge = a > 0 and texts[a] != texts[a - 1]
            merged = any(texts[k] != texts[k - 1] for k in range(a + 1, b))
            cells.append(Cell(labels[a], edge, merged))
        rows.append(Row(name, bit, cells, labels, shown_names[len(rows)]))
    return Window(start, end, columns, rows, times, at if at is not None and start <= at < end else None, prefix)


def value_class(value):
    """How a value is drawn: "none", "x" (every bit x), "z" (every bit z) or "value"."""
    if value is None:
        return "none"
    if value and set(value) == {"x"}:
        return "x"
    if value and set(value) == {"z"}:
        return "z"
    return "value"


def fit(text, room):
    """Text cut to a number of characters, with an ellipsis where cut."""
    if len(text) <= room:
        return text
    return "" if room <= 0 else text[:room - 1] + "…"


# Text drawing. Each character carries a style, for colour on a terminal.
BIT_LEVEL = {"1": "▔", "0": "▁", "x": "▒", "z": "─", None: " "}
BIT_EDGE = {"1": "╱", "0": "╲", "x": "▒", "z": "─", None: " "}
STYLES = {"bit": "32", "bus": "36", "x": "31", "z": "33", "merged": "1;35", "marker": "1;31", "axis": "2", "text": ""}
MERGED = "║"


def bit_chars(row, widths):
    out = []
    for cell, width in zip(row.cells, widths):
        if cell.merged:
            out += [(MERGED, "merged")] * width
            continue
        style = {"x": "x", "z": "z"}.get(cell.value, "bit")
        out.append(((BIT_EDGE if cell.edge else BIT_LEVEL)[cell.value], style))
        out += [(BIT_LEVEL[cell.value], style)] * (width - 1)
    return out


def bus_chars(row, widths):
    """Boxes: a crossing where the value changes, the value, then the
    box's two lines to the next change."""
    out = []
    for first, stop, cell in segments(row):
        room = sum(widths[first:stop])
        if cell.merged:
            out += [(MERGED, "merged")] * room
            continue
        if cell.edge:
            out.append(("╳", "bus"))
            room -= 1
        kind = value_class(cell.value)
        if kind == "x":
            out += [("▒", "x")] * room
        elif kind == "z":
            out += [("─", "z")] * room
        elif kind == "none":
            out += [(" ", "text")] * room
        else:
            label = fit(cell.value, room)
            out += [(ch, "text") for ch in label] + [("═", "bus")] * (room - len(label))
    return out


def styled(chars, color):
    """A line of styled characters, without trailing spaces; with ANSI
    colours when asked."""
    end = len(chars)
    while end and chars[end - 1][0] == " ":
        end -= 1
    chars = chars[:end]
    if not color:
        return "".join(ch for ch, _ in chars)
    out, current = [], ""
    for ch, style in chars:
        code = STYLES[style]
        if code != current:
            out.append(f"\x1b[0m\x1b[{code}m" if code else "\x1b[0m")
            current = code
        out.append(ch)
    if current:
        out.append("\x1b[0m")
    return "".join(out)


def short_name(name, width):
    """A name cut from the left to a width: its end tells signals apart."""
    return name if len(name) <= width else "…" + name[len(name) - width + 1:]


def label_width(names, width):
    return max(4, min(max(len(n) for n in names), max(8, width * 2 // 5)))


def draw_text(window, width, name_w, color):
    n = window.end - window.start
    per_stamp = max(1, min(8, (width - name_w - 1) // max(n, 1))) if len(window.columns) == n else 1
    widths = [per_stamp] * len(window.columns)
    total = sum(widths)
    lines = []

    def fits(labels):
        free = 0
        for c, label in labels:
            x = c * per_stamp
            if x < free or x + len(label) > total:
                return False
            free = x + len(label) + 2
        return True

    head, labels = axis(window, fits)
    line = [(" ", "axis")] * total
    for c, label in labels:
        line[c * per_stamp:c * per_stamp + len(label)] = [(ch, "axis") for ch in label]
    if window.prefix:
        lines.append(styled([(ch, "axis") for ch in window.prefix], color))
    lines.append(styled([(ch, "axis") for ch in short_name(head, name_w).ljust(name_w + 1)] + line, color))

    if window.at is not None:
        # A "▼" over the marked column, its time after it where that fits,
        # else before it (the marker's row has no label to keep clear).
        c = next(k for k, (first, stop) in enumerate(window.columns) if first <= window.at < stop)
        x = name_w + 1 + c * per_stamp
        note = f"{format_time(window.times.trace, window.times.trace.timestamp(window.at))} (index {window.at})"
        if x + 2 + len(note) <= name_w + 1 + total:
            text, x = f"▼ {note}", x
        elif x >= len(note) + 1:
            text, x = f"{note} ▼", x - len(note) - 1
        else:
            text = "▼"
        lines.append(styled([(" ", "text")] * x + [(ch, "marker") for ch in text], color))

    for row in window.rows:
        chars = (bit_chars if row.bit else bus_chars)(row, widths)
        label = [(ch, "text") for ch in short_name(printable(row.label), name_w).ljust(name_w + 1)]
        lines.append(styled(label + chars, color))
    if any(cell.merged for row in window.rows for cell in row.cells):
        lines.append(styled([(MERGED, "merged")], color) +
                     f" several changes within one column: {n} time stamps in {len(window.columns)} "
                     f"column{'s' if len(window.columns) > 1 else ''}")
    return "\n".join(lines)


# SVG drawing.
SVG_ROW = 28
SVG_WAVE = 18
SVG_CHAR = 7.2   # width of one character of the 12-pixel monospace font
SVG_COLOURS = {"bit": "#1a7f37", "bus": "#0969da", "bus_fill": "#ddf4ff", "z": "#bf8700", "x": "#cf222e",
               "merged": "#8250df", "axis": "#57606a", "marker": "#cf222e", "text": "#24292f"}


def draw_svg(window):
    names = [r.label for r in window.rows]
    name_px = 12 + SVG_CHAR * max(len(n) for n in names + [window.times.head])
    ncol = len(window.columns)
    col_px = max(2.0, min(32.0, 960.0 / max(ncol, 1)))
    wave_w = col_px * ncol
    width = name_px + wave_w + 16
    height = SVG_ROW * (len(window.rows) + 1) + 12
    x_of = lambda c: name_px + c * col_px  # noqa: E731
    c = SVG_COLOURS
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height}" '
           f'viewBox="0 0 {width:.0f} {height}" font-family="monospace" font-size="12">',
           '<defs><pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" '
           'patternTransform="rotate(45)"><rect width="6" height="6" fill="#ffebe9"/>'
           f'<line x1="0" y1="0" x2="0" y2="6" stroke="{c["x"]}" stroke-width="2"/></pattern></defs>',
           f'<rect width="{width:.0f}" height="{height}" fill="white"/>']
    esc = html.escape

    def fits(labels):
        free = 0.0
        for k, label in labels:
            x = x_of(k)
            if x < free or x + SVG_CHAR * len(label) > width - 4:
                return False
            free = x + SVG_CHAR * (len(label) + 2)
        return True

    head, labels = axis(window, fits)
    out.append(f'<text x="6" y="{SVG_ROW - 10}" fill="{c["axis"]}">{esc(head)}</text>')
    if window.prefix:
        out.append(f'<title>{esc(window.prefix)}</title>')
    for k, label in labels:
        x = x_of(k)
        out.append(f'<line x1="{x:.1f}" y1="{SVG_ROW - 6}" x2="{x:.1f}" y2="{height - 6}" stroke="#eaeef2"/>')
        out.append(f'<text x="{x + 2:.1f}" y="{SVG_ROW - 10}" fill="{c["axis"]}">{esc(label)}</text>')
    for r, row in enumerate(window.rows):
        top = SVG_ROW * (r + 1) + 5
        bottom, middle = top + SVG_WAVE, top + SVG_WAVE / 2
        out.append(f'<text x="6" y="{middle + 4:.1f}" fill="{c["text"]}">{esc(printable(row.label))}</text>')
        for first, stop, cell in segments(row):
            x0, x1 = x_of(first), x_of(stop)
            if cell.merged:
                out.append(f'<rect x="{x0:.1f}" y="{top}" width="{max(x1 - x0, 1.5):.1f}" height="{SVG_WAVE}" '
                           f'fill="{c["merged"]}"><title>several changes</title></rect>')
                continue
            kind = value_class(cell.value)
            if kind == "none":
                continue
            if kind == "z":
                out.append(f'<line x1="{x0:.1f}" y1="{middle}" x2="{x1:.1f}" y2="{middle}" stroke="{c["z"]}" '
                           'stroke-width="1.5"/>')
            elif row.bit and kind == "value":
                y = top if cell.value == "1" else bottom
                out.append(f'<line x1="{x0:.1f}" y1="{y}" x2="{x1:.1f}" y2="{y}" stroke="{c["bit"]}" '
                           'stroke-width="1.5"/>')
            else:
                d = min(3.0, (x1 - x0) / 2)
                fill = "url(#hatch)" if kind == "x" else c["bus_fill"]
                stroke = c["x"] if kind == "x" else c["bus"]
                out.append(f'<polygon points="{x0:.1f},{middle} {x0 + d:.1f},{top} {x1 - d:.1f},{top} {x1:.1f},'
                           f'{middle} {x1 - d:.1f},{bottom} {x0 + d:.1f},{bottom}" fill="{fill}" '
                           f'stroke="{stroke}"/>')
                label = fit(cell.value, int((x1 - x0 - 2 * d - 2) / SVG_CHAR)) if kind == "value" else ""
                if label:
                    out.append(f'<text x="{(x0 + x1) / 2:.1f}" y="{middle + 4:.1f}" text-anchor="middle" '
                               f'fill="{c["text"]}">{esc(label)}</text>')
        if row.bit:
            # The edges: vertical strokes where a 1-bit signal changes level.
            for k, cell in enumerate(row.cells):
                if k and not cell.merged and not row.cells[k - 1].merged and cell.edge and \
                        {cell.value, row.cells[k - 1].value} == {"0", "1"}:
                    out.append(f'<line x1="{x_of(k):.1f}" y1="{top}" x2="{x_of(k):.1f}" y2="{bottom}" '
                               f'stroke="{c["bit"]}" stroke-width="1.5"/>')
    if window.at is not None:
        # On the marked stamp's edge: the start of its share of its column.
        k, (first, stop) = next((k, col) for k, col in enumerate(window.columns) if col[0] <= window.at < col[1])
        x = x_of(k) + col_px * (window.at - first) / (stop - first)
        out.append(f'<line x1="{x:.1f}" y1="{SVG_ROW - 4}" x2="{x:.1f}" y2="{height - 4}" stroke="{c["marker"]}" '
                   'stroke-dasharray="4 3"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def segments(row):
    """Runs of columns that show one value, each merged column a run of its
    own: [first column, stop column, its first cell]."""
    runs = []
    for k, cell in enumerate(row.cells):
        if runs and not cell.edge and not cell.merged and not runs[-1][2].merged:
            runs[-1][1] = k + 1
        else:
            runs.append([k, k + 1, cell])
    return runs


def draw_wavedrom(window):
    """WaveDrom's JSON: one wave character per time stamp of the window."""
    signals = []
    for row in window.rows:
        wave, data, previous = [], [], object()
        for label in row.labels:
            kind = value_class(label)
            if label == previous:
                wave.append(".")
            elif kind in ("x", "none"):
                wave.append("x")
            elif kind == "z":
                wave.append("z")
            elif row.bit:
                wave.append(label)
            else:
                wave.append("=")
                data.append(label)
            previous = label
        entry = {"name": row.name, "wave": "".join(wave)}
        if data:
            entry["data"] = data
        signals.append(entry)
    first, last = window.start, window.end - 1
    head = {"text": f"{window.times.text(first)} .. {window.times.text(last)}", "tick": first}
    return {"signal": signals, "head": head}


class TextDrawing(str):
    """A drawing for a terminal: the text itself, shown as such in a notebook."""

    def _repr_html_(self):
        return "<pre>" + html.escape(re.sub(r"\x1b\[[0-9;]*m", "", self)) + "</pre>"


class SvgDrawing(str):
    """An SVG document: the text itself, shown as the picture in a notebook."""

    def _repr_svg_(self):
        return str(self)


def render(trace, signals, start=None, end=None, form="text", radix="hex", width=100, at=None, color=False,
           full_names=False):
    """A window of a trace as a picture: `signals` (names or globs) over the
    time indices from `start` up to but not including `end` (by default 40
    time stamps from `start`, which defaults to 0, or centred on `at`).

    form="text" gives a drawing for a terminal `width` characters wide
    (`color` adds ANSI colours); "svg" an SVG document; both are str (a
    notebook shows them as a picture); "wavedrom" WaveDrom's JSON as a dict.
    Bits show in `radix` ("hex", "dec", "bin" or "ascii"); `at` marks an
    index. Rows are labelled without the scope they all share, unless
    `full_names`. Indices may be given as times ("1.5us")."""
    if form not in ("text", "svg", "wavedrom"):
        raise ValueError(f"form must be 'text', 'svg' or 'wavedrom', not {form!r}")
    if radix not in RADIXES:
        raise ValueError(f"radix must be 'hex', 'dec', 'bin' or 'ascii', not {radix!r}")
    names = resolve_signals(trace, signals)
    count = trace.timestamp_count()
    at = index_at(trace, at) if isinstance(at, str) else at
    centred = start is None and end is None and at is not None
    start, end = window(trace, start, end)
    if centred:
        start = max(0, at - DEFAULT_STAMPS // 2)
    end = start + DEFAULT_STAMPS if end is None else end
    start, end = max(0, min(start, count)), max(0, min(end, count))
    if start >= end:
        raise ValueError(f"the window [{start}, {end}) holds no time stamps (the trace has {count})")
    times = Times(trace)
    if form == "text":
        prefix, labels = row_labels(names, full_names)
        name_w = label_width(labels + [times.head], width)
        columns = columns_for(start, end, max(1, width - name_w - 1))
    elif form == "svg":
        columns = columns_for(start, end, MAX_SVG_COLUMNS)
    else:
        columns = columns_for(start, end, end - start)
    window_ = layout(trace, names, start, end, columns, radix, at, times, full_names or form == "wavedrom")
    if form == "text":
        return TextDrawing(draw_text(window_, width, name_w, color))
    if form == "svg":
        return SvgDrawing(draw_svg(window_))
    return draw_wavedrom(window_)
