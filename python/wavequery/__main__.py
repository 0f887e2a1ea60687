"""The wavequery command line: ask a trace questions from the shell.

    wavequery info FILE
    wavequery signals FILE [--glob PATTERN | --grep TEXT]
    wavequery value FILE SIGNAL --index I
    wavequery find FILE CONDITION [--values SIG,...] [--limit N] [--clock EDGE]
    wavequery count FILE CONDITION [--clock EDGE]
    wavequery check FILE PROPERTY... [-f CHECKS] [--clock EDGE] [--limit N] [--show]
    wavequery changes FILE --index I [--scope S]
    wavequery transitions FILE SIGNAL
    wavequery stats FILE SIGNAL
    wavequery snapshot FILE --index I [--scope S]
    wavequery show FILE SIGNAL... [--at I | --time T] [--before N] [--after N]

FILE is a trace file, an SHM directory, a pipe, or - for standard input.
in the radix --radix chooses (dec by default, hex, bin or ascii), reals and strings
in the radix --radix chooses (dec by default, hex or bin), reals and strings
as they are, "-" where a signal has no value. Times print in the trace's time
unit; JSON gives them as numbers with a "unit" field. find prints matches as
it finds them. Exit status: 0, 1 when find matches nothing or check finds a
failure, 2 on an error (one line on stderr), 130 on Ctrl-C. `wavequery FILE`
is `wavequery info FILE`.
"""

import argparse
import dataclasses
import json
import math
import os
import re
import shutil
import sys
import threading
import time

from . import __version__, _core, condition, formats, regress, waves
from .diff import diff as compare_traces
from .diff import length_text, where_text
from .trace import index_at, unknown_signal
from .trace import window as index_window
from .waves import Times, radix_text

COMMANDS = ["diff", "info", "signals", "value", "find", "count", "check", "changes", "transitions", "stats", "snapshot",
            "show"]
SHOWN_FAILURES = 5  # failures check prints per property without --limit
SHOWN_SIGNALS = 8
SHOWN_MATCHES = 3  # windows find --show draws without --limit
SHOWN_DIFFERENCES = 4  # signals diff --show draws


def bar(progress, seconds):
    """One line saying how far a load has come: a bar and a percentage when
    the size is known, and the rate."""
    done, total = progress.done, progress.total
    rate = f"{done / max(seconds, 1e-9) / 1e6:.0f} MB/s"
    if not total:
        return f"{done / 1e6:.0f} MB  {rate}"
    filled = min(30, 30 * done // total)
    return f"[{'#' * filled}{'.' * (30 - filled)}] {100 * done // total:3d}%  {rate}"


def load(path, signals=None, quiet=False, values=True):
    """Loads a trace and tells its format; on a terminal, a load over a
    second shows how far it has come."""
    progress = _core.Progress()
    done = threading.Event()

    def show():
        start = time.monotonic()
        if done.wait(1.0):
            return
        width = 0
        while not done.wait(0.25):
            line = f"loading {path}  {bar(progress, time.monotonic() - start)}"
            width = max(width, len(line))
            sys.stderr.write("\r" + line.ljust(width))
            sys.stderr.flush()
        sys.stderr.write("\r" + " " * width + "\r")

    watcher = None if quiet or not sys.stderr.isatty() else threading.Thread(target=show, daemon=True)
    if watcher:
        watcher.start()
    try:
        return formats.open_with_format(path, signals, progress, values=values)
    finally:
        done.set()
        if watcher:
            watcher.join()


def plain(value):
    """A value as JSON can hold it (NaN and infinities as text)."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return value


def shown(trace, name, index, radix, as_json=False):
    """A signal's value at an index as the command line shows it: None only
    where there is no value. In JSON a number stays a number in decimal."""
    text = trace.signal_text(name, index)
    value = trace.signal_value(name, index)
    if text is None or isinstance(value, (float, str)):
        return plain(value) if as_json else text
    if not waves.is_bits(text):  # the name of an enumeration's value
        return text
    if as_json and radix == "dec" and isinstance(value, int):
        return value
    return radix_text(text, radix)


def table(rows, headers):
    """Rows of cells as aligned text columns; a row may have fewer cells than
    there are headers (an error in place of the rest)."""
    cells = [[str(h) for h in headers]] + [["-" if c is None else str(c) for c in row] for row in rows]
    # A short row's last cell (an error) may spill over the columns it lacks.
    widths = [max(len(r[k]) for r in cells if k < len(r) - (len(r) < len(headers))) for k in range(len(headers))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in cells)


def cmd_info(trace, args):
    names = trace.signal_names()
    last = trace.max_index()
    times = Times(trace)
    stamps = trace.timestamp_count()
    info = {"file": args.file, "format": args.format, "signals": len(names),
            "scopes": len(trace.scopes()), "time_stamps": stamps, "first_time": times.number(0) if stamps else None,
            "last_time": times.number(last) if stamps else None, "unit": times.unit,
            "top_scopes": trace.local_scopes(""),
            "first_signals": [{"name": n, "width": trace.signal_width(n)} for n in names[:SHOWN_SIGNALS]]}
    if args.json:
        return info
    lines = [f"format:  {info['format']}", f"signals: {info['signals']}", f"scopes:  {info['scopes']}",
             f"time:    {f'{times.text(0)} .. {times.text(last)}' if stamps else 'none'} ({stamps} time stamps)",
             f"top:     {', '.join(info['top_scopes']) or '-'}"]
    if names:
        rows = [(s["name"], s["width"]) for s in info["first_signals"]]
        lines += ["", table(rows, ["signal", "width"])]
        if len(names) > SHOWN_SIGNALS:
            lines.append(f"... and {len(names) - SHOWN_SIGNALS} more")
    return "\n".join(lines)


def cmd_signals(trace, args):
    if args.glob is not None:
        names = trace.find_signals_glob(args.glob)
    elif args.grep is not None:
        names = trace.find_signals_containing(args.grep)
    else:
        names = trace.signal_names()
    rows = [(n, trace.signal_width(n)) for n in names]
    if args.json:
        return [{"name": n, "width": w} for n, w in rows]
    return table(rows, ["signal", "width"]) if rows else ""


def need_signal(trace, name):
    if trace.signal_id(name) is None:
        raise unknown_signal(trace, name)


def cmd_value(trace, args):
    need_signal(trace, args.signal)
    times = Times(trace)
    if args.json:
        return {"signal": args.signal, "index": args.index, "time": times.number(args.index), "unit": times.unit,
                "value": shown(trace, args.signal, args.index, args.radix, True)}
    value = shown(trace, args.signal, args.index, args.radix)
    return "-" if value is None else value


def matches(trace, expr, start=0, end=None):
    """The indices in [start, end) where `expr` holds, ascending, searched
    window by window on all cores: memory follows the matches of one
    window, and the first matches come at once."""
    end, window = trace.max_index() + 1 if end is None else min(end, trace.max_index() + 1), 1 << 16
    while start < end:
        runs = trace.find_runs(expr, start, min(end, start + window)).tolist()
        for begin, stop in runs:
            yield from range(begin, stop)
        start += window
        if len(runs) < 1 << 14:
            window = min(window * 4, 1 << 26)


def cmd_find(trace, args):
    """Prints the matches as they are found; True when there was none."""
    expr = condition.compile(trace, args.condition, args.clock)
    names = [n for n in (args.values or "").split(",") if n]
    for n in names:
        need_signal(trace, n)
    times = Times(trace)
    found = matches(trace, expr, *searched(trace, args))
    shown_count = 0
    more = False  # matches past the limit
    out = sys.stdout
    drawn = []
    if args.show:
        if args.limit is None:
            args.limit = SHOWN_MATCHES
        drawn = [n for n in condition.referenced_names(args.condition) or [] if trace.signal_id(n) is not None]
        drawn = list(dict.fromkeys(drawn + names))
    if args.json:
        out.write("[")
        for i in found:
            if shown_count == args.limit:
                more = True
                break
            row = {"index": i, "time": times.number(i), "unit": times.unit}
            if names:
                row["values"] = {n: shown(trace, n, i, args.radix, True) for n in names}
            if drawn:
                start, end = window(trace, drawn, i, args)
                row["wave"] = waves.render(trace, drawn, start, end, form="wavedrom", radix=args.radix, at=i)
            out.write(("\n  " if shown_count == 0 else ",\n  ") + json.dumps(row))
            shown_count += 1
            if shown_count in (1, 1000) or shown_count % 100_000 == 0:
                out.flush()
        out.write("\n]\n" if shown_count else "]\n")
        return shown_count == 0 and not more
    last = trace.max_index()
    widths = [max(5, len(str(last))), max(4, len(times.text(last)))] + [max(8, len(n)) for n in names]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()  # noqa: E731
    for i in found:
        if shown_count == args.limit:
            out.write(f"... more matches (--limit {args.limit})\n")
            more = True
            break
        if shown_count == 0:
            out.write(line(["index", "time", *names]) + "\n")
        values = [shown(trace, n, i, args.radix) for n in names]
        out.write(line([str(i), times.text(i), *["-" if v is None else v for v in values]]) + "\n")
        if drawn:
            out.write("\n" + draw(trace, drawn, i, args) + "\n\n")
        shown_count += 1
        if shown_count in (1, 1000) or shown_count % 100_000 == 0:
            out.flush()
    if shown_count == 0 and not more:
        out.write("no match\n")
    return shown_count == 0 and not more


def cmd_count(trace, args):
    n = condition.count(trace, args.condition, clock=args.clock, start=args.since, end=args.until)
    return {"condition": args.condition, "count": n} if args.json else str(n)


def cmd_check(trace, args):
    """Checks each property; prints a row each and its first failures. True
    when something failed."""
    limit = SHOWN_FAILURES if args.limit is None else args.limit
    times = Times(trace)
    results = [(name, condition.check(trace, text, clock=args.clock, limit=limit, start=args.since, end=args.until))
               for name, text in checks_of(args)]
    if args.json:
        print(json.dumps([{"name": name, "property": r.property, "attempts": r.attempts, "passed": r.passed,
                           "vacuous": r.vacuous, "failed": r.failed, "disabled": r.disabled, "pending": r.pending,
                           "unit": times.unit,
                           "failures": [{"start": f.start, "end": f.end, "start_time": times.number(f.start),
                                         "end_time": times.number(f.end)} for f in r.failures]}
                          for name, r in results], indent=2))
        return any(not r for _, r in results)
    heads = ["property", "attempts", "passed", "vacuous", "failed", "disabled", "pending"]
    print(table([[name, r.attempts, r.passed, r.vacuous, r.failed, r.disabled, r.pending] for name, r in results],
                heads))
    for name, r in results:
        for f in r.failures:
            print(f"{name}: failed from index {f.start} ({times.text(f.start)}) to index {f.end} ({times.text(f.end)})")
            if args.show:
                names = [n for n in condition.referenced_names(r.property) or [] if trace.signal_id(n) is not None]
                names = list(dict.fromkeys(names))
                start, end = window(trace, names, f.start, args)
                end = max(end, min(trace.timestamp_count(), f.end + 2))
                print("\n" + waves.render(trace, names, start, end, radix=args.radix, width=drawing_width(args),
                                          at=f.end, color=use_color(), full_names=args.full_names) + "\n")
    return any(not r for _, r in results)


def cmd_changes(trace, args):
    i = args.index
    changes = trace.changed_at_scope(i, args.scope) if args.scope else trace.changed_at(i)
    rows = [(n, shown(trace, n, i - 1, args.radix, args.json), shown(trace, n, i, args.radix, args.json))
            for n, _, _ in changes]
    if args.json:
        return [{"signal": n, "old": a, "new": b} for n, a, b in rows]
    return table(rows, ["signal", "old", "new"]) if rows else "no change"


def cmd_transitions(trace, args):
    name = args.signal
    need_signal(trace, name)
    times = Times(trace)
    rows = [(i, shown(trace, name, i - 1, args.radix, args.json), shown(trace, name, i, args.radix, args.json))
            for i, _, _ in trace.transitions(name)]
    if args.json:
        return [{"index": i, "time": times.number(i), "unit": times.unit, "old": a, "new": b} for i, a, b in rows]
    return table([(i, times.text(i), a, b) for i, a, b in rows], ["index", "time", "old", "new"]) if rows else ""


def cmd_stats(trace, args):
    need_signal(trace, args.signal)
    keys = ["min", "max", "sum", "count", "transitions", "num_x", "num_z"]
    stats = dict(zip(keys, trace.signal_stats(args.signal)))
    return stats if args.json else table([list(stats.values())], keys)


def cmd_snapshot(trace, args):
    snap = trace.snapshot_scope(args.index, args.scope) if args.scope else trace.snapshot(args.index)
    prefix = f"{args.scope}." if args.scope else ""
    rows = {k: shown(trace, prefix + k, args.index, args.radix, args.json) for k in snap}
    if args.json:
        return rows
    return table(list(rows.items()), ["signal", "value"]) if rows else ""


def use_color():
    """Colour on a terminal, unless NO_COLOR asks for none."""
    return sys.stdout.isatty() and not os.environ.get("NO_COLOR")


def drawing_width(args):
    return args.width or shutil.get_terminal_size((100, 24)).columns


def window(trace, names, at, args):
    """The time indices [start, end) drawn around `at` (index 0 when None):
    --before and --after stamps, by default about 40 stamps fitted to the
    drawing's width."""
    before, after = args.before, args.after
    if before is None and after is None:
        room = drawing_width(args) - waves.label_width(names + [Times(trace).head], drawing_width(args)) - 1
        stamps = max(8, min(waves.DEFAULT_STAMPS, room // 2))
        before = stamps // 2 if at is not None else 0
        after = stamps - before - 1
    anchor = 0 if at is None else at
    before = (waves.DEFAULT_STAMPS // 2 if at is not None else 0) if before is None else before
    after = waves.DEFAULT_STAMPS // 2 if after is None else after
    return max(0, anchor - before), min(trace.timestamp_count(), anchor + after + 1)


def draw(trace, names, at, args):
    start, end = window(trace, names, at, args)
    return waves.render(trace, names, start, end, radix=args.radix, width=drawing_width(args), at=at,
                         color=use_color(), full_names=args.full_names)


def cmd_show(trace, args):
    names = waves.resolve_signals(trace, args.signals)
    at = args.at
    if args.time is not None:
        at = index_at(trace, args.time)
    if at is not None:
        in_trace(trace, at)
    start, end = window(trace, names, at, args)
    for path, form in ((args.svg, "svg"), (args.wavedrom, "wavedrom")):
        if path:
            picture = waves.render(trace, names, start, end, form=form, radix=args.radix, at=at)
            with open(path, "w", encoding="utf-8") as out:
                out.write(picture if form == "svg" else json.dumps(picture, indent=1) + "\n")
    if args.json:
        return waves.render(trace, names, start, end, form="wavedrom", radix=args.radix, at=at)
    return draw(trace, names, at, args)


def diff_value(text, radix):
    """A value of a diff in the radix: bits converted, text and reals as they are."""
    if text is None or not set(text) <= set("01xz"):
        return text
    return radix_text(text, radix)


def cmd_diff(args):
    """Prints where the two traces part; 0 when they are the same, 1 when they differ."""
    mapping = {}
    for item in args.map:
        old, sep, new = item.partition("=")
        if not sep or not old or not new:
            raise ValueError(f"--map takes OLD=NEW, not {item!r}")
        mapping[old] = new
    clock = None
    if args.clock:
        if len(args.clock) > 2:
            raise ValueError("--clock is given once, or twice (A's clock, then B's)")
        clock = args.clock[0] if len(args.clock) == 1 else tuple(args.clock)
    a, _ = load(args.file, quiet=args.json)
    b, _ = load(args.file_b, quiet=args.json)
    result = compare_traces(a, b, signals=args.signals, map=mapping, clock=clock, start=args.start, end=args.end,
                             ignore_xz=args.ignore_xz, tolerance=args.tolerance or 0, epsilon=args.epsilon,
                             limit=max(args.limit, 1))
    if args.json:
        rows = [{"signal": s.name, "signal_b": s.name_b, "first": s.first.start, "index_a": s.first.index_a,
                 "index_b": s.first.index_b, "value_a": diff_value(s.first.value_a, args.radix),
                 "value_b": diff_value(s.first.value_b, args.radix), "stretches": s.stretches, "total": s.total,
                 "differences": [dataclasses.asdict(d) for d in s.differences]} for s in result.signals]
        print(json.dumps({"same": result.same, "unit": result.unit, "cycles": result.cycles,
                          "compared": result.compared, "signals": rows, "only_in_a": result.only_in_a,
                          "only_in_b": result.only_in_b}, indent=2))
        return 0 if result.same else 1
    rows = [[s.name if s.name == s.name_b else f"{s.name} / {s.name_b}", where_text(result, s.first),
             diff_value(s.first.value_a, args.radix), diff_value(s.first.value_b, args.radix), s.stretches,
             length_text(result, s.total)] for s in result.signals]
    if rows:
        print(table(rows, ["signal", "first", "a", "b", "stretches" if not result.cycles else "runs",
                           "differing"]))
    for side, names in (("a", result.only_in_a), ("b", result.only_in_b)):
        if names:
            print(f"only in {side} ({len(names)}): {', '.join(names[:20])}{' ...' if len(names) > 20 else ''}")
    cycles = f" over {min(result.cycles)} cycles" if result.cycles else ""
    print(f"same: {result.compared} signals compared{cycles}" if result.same else
          f"{len(result.signals)} of {result.compared} signals differ{cycles}")
    if args.show and result.signals:
        shown_signals, first = result.signals[:SHOWN_DIFFERENCES], result.signals[0].first
        for label, trace, path, index in (("a", a, args.file, first.index_a), ("b", b, args.file_b, first.index_b)):
            names = []
            for s in shown_signals:
                name = s.name if label == "a" else s.name_b
                # a bus one trace dumps bit by bit is drawn as its bits
                names += [name] if trace.signal_id(name) is not None else waves.resolve_signals(
                    trace, [name.rsplit("[", 1)[0] + "[*]"])
            print(f"\n{label}: {path}")
            print(draw(trace, names, index, args))
    return 0 if result.same else 1


class Parser(argparse.ArgumentParser):
    """Reports a wrong command line in one line on stderr, exit status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def count_arg(text):
    n = int(text)
    if n < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return n


def index_arg(text):
    try:
        return count_arg(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a time index: {text}") from None


def parser():
    p = Parser(prog="wavequery", description="Ask a waveform trace questions.",
               epilog=f"FILE is a trace ({formats.TITLES} directory), a pipe, or - for standard input.")
    p.add_argument("--version", action="version", version=f"wavequery {__version__}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)

    def command(name, help_text, *extra, many=False):
        c = sub.add_parser(name, help=help_text)
        if many:
            c.add_argument("files", metavar="FILE", nargs="+",
                           help="trace files, directories or glob patterns; several give one row per file")
        else:
            c.add_argument("file", metavar="FILE")
        for args, kwargs in extra:
            c.add_argument(*args, **kwargs)
        c.add_argument("--json", action="store_true", help="print JSON instead of a table")
        return c

    index = (("--index",), {"type": index_arg, "help": "time index"})
    at_time = (("--time",), {"help": "the time: a number in the trace's unit, or with its own (1.5us); "
                                     "the index in force then"})
    radix = (("--radix",), {"choices": waves.RADIXES, "default": "dec",
                            "help": "how bit values print (default dec); x and z show in every radix"})
    scope = (("--scope",), {"help": "only signals below this scope"})
    signal = (("signal",), {"metavar": "SIGNAL"})
    cond = (("condition",), {"metavar": "CONDITION", "help": "e.g. \"top.valid && !top.ready\""})
    clock = (("--clock",), {"metavar": "EDGE", "help": "the clock of a condition without one, e.g. 'posedge top.clk'"})
    since = (("--from",), {"dest": "since", "metavar": "T", "help": "search from the time stamp in force at T "
                           "(a number in the trace's unit, or with its own: 1.5us)"})
    until = (("--to",), {"dest": "until", "metavar": "T", "help": "search the time stamps before T"})
    command("info", "format, counts, time span, top scopes")
    c = command("signals", "list signal names and widths")
    group = c.add_mutually_exclusive_group()
    group.add_argument("--glob", help="whole-name glob, e.g. 'top.*.clk'")
    group.add_argument("--grep", help="case-insensitive substring")
    command("value", "a signal's value at an index or a time", signal, index, at_time, radix)
    jobs = (("--jobs",), {"type": count_arg, "help": "files searched at once, on threads (default: one per core)"})
    scheduler = (("--scheduler",), {"metavar": "ADDRESS", "help": "run several files on this Dask scheduler"})
    before = (("--before",), {"type": count_arg, "help": "time stamps drawn before the index"})
    after = (("--after",), {"type": count_arg, "help": "time stamps drawn after the index"})
    width = (("--width",), {"type": count_arg, "help": "width of the drawing (default: the terminal's)"})
    full_names = (("--full-names",), {"action": "store_true",
                                      "help": "label drawn rows with whole names (default: without their shared scope)"})
    command("find", "time indices where a condition holds, printed as they are found", cond, clock,
            (("--values",), {"help": "comma-separated signals to show at each match"}),
            (("--limit",), {"type": count_arg, "help": "show at most N matches (of each file)"}), radix, since, until, jobs,
            scheduler, (("--show",), {"action": "store_true", "help": "draw the waves around each match shown "
                                      f"(the first {SHOWN_MATCHES} unless --limit)"}), before, after, width, full_names,
            many=True)
    command("count", "how many time indices a condition holds at", cond, jobs, scheduler, clock, since, until,
            many=True)
    c = command("check", "check properties at every tick of their clock, as assertions over the whole trace",
                (("properties",), {"metavar": "PROPERTY", "nargs": "*",
                                   "help": "e.g. \"@(posedge top.clk) top.req |-> ##[1:4] top.ack\""}),
                (("-f", "--checks"), {"metavar": "CHECKS", "help": "a file of named properties, "
                                      "one `name: property;` each, // comments"}), clock,
                (("--limit",), {"type": count_arg, "help": f"failures shown per property (default {SHOWN_FAILURES})"}),
                since, until,
                (("--show",), {"action": "store_true", "help": "draw the waves around each failure shown"}),
                before, after, width, jobs,
                (("--radix",), {"choices": waves.RADIXES, "default": "hex", "help": "how --show draws buses"}),
                full_names)
    command("changes", "signals that changed at an index or a time", index, at_time, scope, radix)
    command("transitions", "every change of a signal", signal, radix)
    command("stats", "min, max, sum, count, transitions, x and z counts of a signal", signal)
    command("snapshot", "every signal's value at an index or a time", index, at_time, scope, radix)
    c = command("show", "draw signals' waves around an index, in the terminal, as SVG or as WaveDrom JSON",
                (("signals",), {"metavar": "SIGNAL", "nargs": "+", "help": "names or globs"}),
                (("--radix",), {"choices": waves.RADIXES, "default": "hex",
                                "help": "how bus values print (default hex)"}), before, after, width, full_names,
                (("--svg",), {"metavar": "FILE", "help": "also write the window as an SVG picture"}),
                (("--wavedrom",), {"metavar": "FILE", "help": "also write the window as WaveDrom JSON"}))
    group = c.add_mutually_exclusive_group()
    group.add_argument("--at", type=index_arg, help="the time index to mark and centre on")
    c = sub.add_parser("diff", help="where two traces part, signal by signal, by time or by clock cycle")
    c.add_argument("file", metavar="A")
    c.add_argument("file_b", metavar="B")
    c.add_argument("--signals", metavar="GLOB", nargs="+", help="only these signals (names or globs)")
    c.add_argument("--map", metavar="OLD=NEW", action="append", default=[],
                   help="read names starting with OLD as starting with NEW (either trace); repeatable")
    c.add_argument("--clock", metavar="EDGE", action="append",
                   help="compare cycle by cycle at this clock's ticks, e.g. 'posedge top.clk'; twice: B's own clock")
    c.add_argument("--ignore-xz", action="store_true", help="an x or z bit on either side matches anything")
    c.add_argument("--tolerance", metavar="T",
                   help="a change moved by at most T (A's unit, or with its own: 2ns) is the same change")
    c.add_argument("--epsilon", type=float, default=0.0, help="reals this close are equal")
    c.add_argument("--start", metavar="T", help="compare from time T (A's unit, or with its own)")
    c.add_argument("--end", metavar="T", help="compare up to time T")
    c.add_argument("--limit", type=count_arg, default=100, help="differences kept per signal (default 100)")
    c.add_argument("--radix", choices=waves.RADIXES, default="hex", help="how bit values print (default hex)")
    c.add_argument("--show", action="store_true", help=f"draw both traces around the first divergence "
                   f"of the first {SHOWN_DIFFERENCES} differing signals, A's above B's")
    for args, kwargs in (before, after, width, full_names):
        c.add_argument(*args, **kwargs)
    c.add_argument("--json", action="store_true", help="print JSON instead of a table")
    group.add_argument("--time", help="the time to mark: a number in the trace's unit, or with its own (1.5us)")
    return p


def needed_signals(args):
    """The signals a command reads, when it reads only some: loading just
    those is quicker and leaner on a large trace. None: every signal."""
    if args.command in ("value", "transitions", "stats"):
        return [args.signal]
    if args.command == "show":
        return args.signals
    if args.command in ("find", "count", "check"):
        texts = [args.condition] if args.command != "check" else [text for _, text in checks_of(args)]
        texts.append(getattr(args, "clock", None) or "")
        names = [condition.referenced_names(text) for text in texts]
        if any(n is None for n in names):
            return None
        return [n for group in names for n in group] + [n for n in (getattr(args, "values", None) or "").split(",")
                                                        if n]
    return None


def checks_of(args):
    """The properties to check, as (name, text): those given, then those of
    the -f file (`name: property;`, // comments)."""
    found = [(text, text) for text in args.properties]
    if args.checks:
        with open(args.checks, encoding="utf-8") as f:
            body = "\n".join(line.split("//", 1)[0] for line in f.read().splitlines())
        for k, part in enumerate(p.strip() for p in body.split(";")):
            if not part:
                continue
            named = re.match(r"([A-Za-z_][A-Za-z0-9_.$]*)\s*:(?![\d$])\s*(.*)\Z", part, re.S)
            name, text = (named.group(1), named.group(2)) if named else (f"check{k + 1}", part)
            found.append((name, " ".join(text.split())))
    if not found:
        raise ValueError("no property to check: give one, or -f CHECKS")
    return found


def run(args, signals):
    """Loads what the command needs and runs it; the result to print, or for
    find, which prints as it finds, whether it matched nothing."""
    # info prints the header and the time span: a VCD's values are not read
    trace, args.format = load(args.file, signals, quiet=args.json, values=args.command != "info")
    if args.command in ("value", "changes", "snapshot"):
        if (args.index is None) == (args.time is None):
            raise ValueError(f"{args.command} takes --index or --time")
        args.index = in_trace(trace, args.index if args.time is None else index_at(trace, args.time))
    return globals()[f"cmd_{args.command}"](trace, args)


def in_trace(trace, index):
    """The index, when the trace has it; else a ValueError that gives its range."""
    if index >= trace.timestamp_count():
        held = f"indices 0..{trace.max_index()}" if trace.timestamp_count() else "no time stamps"
        raise ValueError(f"index {index} is past the trace's last time stamp (it has {held})")
    return index


def searched(trace, args):
    """The indices [start, end) --from and --to give, end None for all."""
    return index_window(trace, args.since, args.until)


def several(args):
    """Whether find, count or check was given several traces (files, globs,
    or a directory of traces) rather than one."""
    if args.command == "check":
        only = args.file
        return (os.path.isdir(only) and not regress._is_shm_database(only)) or regress._is_glob(only)
    files = getattr(args, "files", None)
    if files is None:
        return False
    if len(files) == 1:
        only = files[0]
        if not (os.path.isdir(only) and not regress._is_shm_database(only)) and not regress._is_glob(only):
            args.file = only
            return False
    return True


def scan_files(args):
    """find or count over several traces: one row per file, in the order of
    the paths. Exit status 0 when any file matched, 1 when none did, 2 when
    any failed."""
    values = [n for n in (getattr(args, "values", None) or "").split(",") if n]
    limit = 0 if args.command == "count" else (1 if args.limit is None else args.limit)
    results = regress.scan(args.files, args.condition, values=values, limit=limit, jobs=args.jobs,
                           client=args.scheduler)
    if args.json:
        for r in results:
            row = {"path": r.path, "count": r.count, "error": r.error}
            if args.command == "find":
                unit = f"{r.timescale[0]} {r.timescale[1]}" if r.timescale else None
                row["unit"] = unit
                row["matches"] = [{"index": m.index, "time": m.time, "values": {k: plain(v) for k, v in m.values.items()}}
                                  for m in r.matches]
            print(json.dumps(row))
    else:
        heads = ["file", "count"] + (["first", "time", *values] if args.command == "find" else [])
        rows = []
        for r in results:
            if r.error:
                rows.append([r.path, f"error: {r.error}"])
            elif args.command == "find" and r.matches:
                m = r.matches[0]
                time_text = f"{m.time * r.timescale[0]} {r.timescale[1]}" if r.timescale else str(m.time)
                rows.append([r.path, r.count, m.index, time_text, *[m.values[n] for n in values]])
            else:
                rows.append([r.path, r.count])
        print(table(rows, heads))
    if any(r.error for r in results):
        return 2
    return 0 if any(r.count for r in results) else 1


def check_files(args):
    """check over several traces: a row per file and property. Exit status
    0 when nothing failed, 1 when something did, 2 when a file failed to
    load or check."""
    limit = 1 if args.limit is None else args.limit
    rows, out = [], []
    for name, text in checks_of(args):
        for r in regress.scan([args.file], text, limit=limit, jobs=args.jobs, clock=args.clock):
            c = r.check
            # A CheckResult is false when something failed: tested against None.
            out.append({"path": r.path, "name": name, "error": r.error,
                        "attempts": None if c is None else c.attempts, "failed": None if c is None else c.failed,
                        "failures": [] if c is None else [{"start": f.start, "end": f.end} for f in c.failures]})
            if r.error:
                rows.append([r.path, name, f"error: {r.error}"])
            else:
                first = f"{c.failures[0].start}..{c.failures[0].end}" if c.failures else "-"
                rows.append([r.path, name, c.attempts, c.failed, first])
    if args.json:
        for row in out:
            print(json.dumps(row))
    else:
        print(table(rows, ["file", "property", "attempts", "failed", "first failure"]))
    if any(row["error"] for row in out):
        return 2
    return 1 if any(row["failed"] for row in out) else 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] not in COMMANDS and (argv[0] == "-" or not argv[0].startswith("-")):
        argv.insert(0, "info")  # `wavequery FILE`
    args = parser().parse_args(argv)
    try:
        if args.command == "diff":
            return cmd_diff(args)
        if several(args):
            if getattr(args, "show", False):
                raise ValueError("--show draws the matches of one trace, not of several")
            if args.since is not None or args.until is not None:
                raise ValueError("--from and --to search one trace, not several")
            return scan_files(args) if args.command != "check" else check_files(args)
        signals = needed_signals(args)
        try:
            result = run(args, signals)
        except ValueError as err:
            # A name the kept signals lack: load them all, for the closest names.
            if signals is None or not str(err).startswith("unknown signal") or not os.path.isfile(args.file):
                raise
            result = run(args, None)
        if args.command in ("find", "check"):
            return 1 if result else 0  # printed as found
        out = json.dumps(result, indent=2) if args.json else result
        if out != "":
            print(out)
        sys.stdout.flush()
    except KeyboardInterrupt:
        print("wavequery: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of our output went away (e.g. `| head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # no second error at exit
        return 0
    except (Exception, RecursionError) as err:  # noqa: BLE001 - every error is one line, never a traceback
        text = str(err).splitlines()[0] if str(err) else type(err).__name__
        if isinstance(err, MemoryError):
            text = "out of memory" + (f": {text}" if str(err) else "")
        print(f"wavequery: {text}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
