"""Slow references written straight from the rules, to check the native code
against: a VCD reader with a dense grid (values carried forward per index), and
an expression evaluator that works index by index.

Values: int (Int and Wide), float (Real), ("L", codes) (Logic), ("M",) (Missing),
("T", text) (Text).
"""

import math


def _u(text, limit):
    text = text[1:] if text.startswith("+") else text
    return int(text) if text.isdigit() and text.isascii() and int(text) <= limit else None


def _single_index(token):
    inner = token[1:-1].removeprefix("-")
    return len(token) >= 3 and token[0] == "[" and token[-1] == "]" and inner.isdigit() and inner.isascii()


def _timescale(text):
    compact = "".join(text.split())
    digits = len(compact) - len(compact.lstrip("0123456789"))
    magnitude, unit = compact[:digits], compact[digits:].lower()
    if not magnitude or int(magnitude) == 0 or int(magnitude) >= 2**32:
        return None
    return (int(magnitude), unit) if unit in ("zs", "as", "fs", "ps", "ns", "us", "ms", "s") else None


def _names(decls):
    """Full names of the declarations (scope, reference, select, id, width):
    cut at the first "[" unless several ids share that name, then with the
    selects kept; names that still meet get #2, #3, ... in declaration order."""
    def full(scope, ref):
        return f"{scope}.{ref}" if scope is not None else ref

    plain = [full(scope, ref.split("[")[0]) for scope, ref, _, _, _ in decls]
    ids = {}
    for name, (_, _, _, ident, _) in zip(plain, decls):
        ids.setdefault(name, set()).add(ident)
    names, vars_, suffixed, next_suffix = [], {}, {}, {}
    for name, (scope, ref, select, ident, width) in zip(plain, decls):
        if len(ids[name]) > 1:
            name = full(scope, ref + select)
        if name in vars_ and vars_[name][0] != ident:
            if (name, ident) not in suffixed:
                k = next_suffix.get(name, 2)
                while f"{name}#{k}" in vars_:
                    k += 1
                suffixed[name, ident], next_suffix[name] = f"{name}#{k}", k + 1
            name = suffixed[name, ident]
        if name not in vars_:
            names.append(name)
        vars_[name] = (ident, width)
    return names, vars_


def reference_parse(text):
    """Returns names, scopes, timestamps, {name: (id, width)}, the grid and
    the time scale."""
    scopes, stamps, decls, codes, grid, widths = [], [], [], {}, {}, {}
    stack, t, timescale, in_timescale = [], 0, None, None
    for raw in text.split("\n"):
        line = raw.strip(" \t\r\n\v\f")
        if not line:
            continue
        if in_timescale is not None:
            end = line.find("$end")
            if end < 0 and line.startswith("$"):
                timescale, in_timescale = _timescale(in_timescale), None
            else:
                in_timescale += " " + (line if end < 0 else line[:end])
                lines_seen += 1
                if end >= 0 or lines_seen > 8:
                    timescale, in_timescale = _timescale(in_timescale), None
                continue
        if line.startswith("$scope"):
            tok = line.split()
            if len(tok) >= 3:
                stack.append(tok[2])
                path = ".".join(stack)
                if path not in scopes:
                    scopes.append(path)
        elif line.startswith("$upscope"):
            if stack:
                stack.pop()
        elif line.startswith("$var"):
            tok = line.split()
            if len(tok) < 5:
                continue
            width = _u(tok[2], 2**32 - 1)
            ident = codes.setdefault(tok[3], len(codes))
            widths[tok[3]] = 1 if width is None else width
            select = tok[5] if len(tok) > 5 and _single_index(tok[5]) else ""
            decls.append((".".join(stack) if stack else None, tok[4], select, ident, 1 if width is None else width))
        elif line.startswith("$timescale") and timescale is None:
            in_timescale, lines_seen = "", 1
            rest = line[len("$timescale"):]
            end = rest.find("$end")
            if end >= 0:
                timescale, in_timescale = _timescale(rest[:end]), None
            else:
                in_timescale, lines_seen = rest, 2
        elif line.startswith("$"):
            continue
        elif line[0] == "#":
            stamps.append(_u(line[1:].strip(), 2**64 - 1) or 0)
            t = len(stamps) - 1
            if t > 0:  # forward fill: carry every non-Missing value
                for col in grid.values():
                    if len(col) == t and col[t - 1] != ("M",):
                        col.append(col[t - 1])
        elif line[0] in "01xXzZbBrRsS":  # before the first "#": at index 0
            c = line[0]
            if c in "bBrRsS":
                if " " not in line:
                    continue
                first, code = line.split(" ", 1)
                code = code.strip()
                if c in "bB":
                    digits = first[1:]
                    if not digits:
                        value = ("M",)
                    elif any(ch in "xXzZ" for ch in digits):
                        # Written short, extended to the width: by its first digit if x or z, else by 0.
                        fill = digits[0] if digits[0] in "xXzZ" else "0"
                        digits = fill * (widths.get(code, 0) - len(digits)) + digits
                        value = ("L", tuple(0 if ch == "0" else 1 if ch == "1" else 3 if ch in "zZ" else 2 for ch in digits))
                    else:
                        value = int("".join("1" if ch == "1" else "0" for ch in digits), 2)
                elif c in "sS":
                    value = ("T", first[1:])
                else:
                    try:
                        value = float(first[1:])
                    except ValueError:
                        value = 0.0
            else:
                code = line[1:]
                value = int(c) if c in "01" else ("M",) if c in "xX" else ("L", (3,))
            if code in codes:
                col = grid.setdefault(codes[code], [])
                col.extend([("M",)] * (t + 1 - len(col)))
                col[t] = value
    if in_timescale is not None:
        timescale = _timescale(in_timescale)
    names, vars_ = _names(decls)
    # Nothing is read past the last time stamp, nor at all without one.
    grid = {ident: col[:len(stamps)] for ident, col in grid.items()}
    return names, scopes, stamps, vars_, grid, timescale


MISSING = ("M",)


def to_u64(v):
    if isinstance(v, bool):
        v = int(v)
    if isinstance(v, int):
        return v % 2**64  # a Wide gives its lowest 64 bits
    if isinstance(v, float):
        if not v > 0:
            return 0
        return 2**64 - 1 if v >= 2.0**64 else int(v)
    if v[0] == "L":
        if any(c >= 2 for c in v[1]):
            return None
        n = 0
        for c in v[1][-64:]:
            n = n * 2 + c
        return n
    if v[0] == "T":
        t = v[1][1:] if v[1].startswith("+") else v[1]
        return int(t) if t and t.isascii() and t.isdigit() and int(t) < 2**64 else None
    return None


def same(a, b):
    """SignalValue equality: same variant and content, Real by IEEE rules
    (float ==, so NaN is unequal to itself)."""
    return type(a) is type(b) and a == b


def truthy(v):
    if isinstance(v, int):
        return v != 0
    if isinstance(v, float):
        return v != 0.0
    if v[0] == "L":
        return 1 in v[1]
    if v[0] == "T":
        return v[1] != ""
    return False


def evaluate(tree, grid, index, max_index):
    """Value of a tuple tree at one index; grid maps id -> list of values."""
    kind = tree[0]
    if kind == "signal":
        col = grid.get(tree[1], [])
        return col[index] if index < len(col) else MISSING
    if kind == "const":
        return tree[1]
    if kind == "true":
        return 1
    if kind == "rel":
        target = index + tree[2]
        if target < 0 or target > max_index:
            return MISSING
        return evaluate(tree[1], grid, target, max_index)
    if kind in ("not", "slice", "signed", "is_x", "is_z"):
        v = evaluate(tree[1], grid, index, max_index)
        if kind == "not":
            return int(not truthy(v))
        if kind == "is_x":
            return int(v == MISSING or (v[0] == "L" if isinstance(v, tuple) else False) and 2 in v[1])
        if kind == "is_z":
            return int(isinstance(v, tuple) and v[0] == "L" and 3 in v[1])
        n = to_u64(v)
        if n is None:
            return MISSING
        if kind == "signed":
            return n
        high, low = tree[2], tree[3]
        if high < low:
            return 0
        width = (high - low + 1) % 2**32
        r = n >> (low % 64)
        return r & ((1 << width) - 1) if width < 64 else r
    a = evaluate(tree[1], grid, index, max_index)
    b = evaluate(tree[2], grid, index, max_index)
    if kind == "and":
        return int(truthy(a) and truthy(b))
    if kind == "or":
        return int(truthy(a) or truthy(b))
    x, y = to_u64(a), to_u64(b)
    wide = any(isinstance(v, int) and v >= 2**64 for v in (a, b))  # equal only word for word
    equal = same(a, b) or (not wide and x is not None and y is not None and x == y)
    if kind == "eq":
        return int(equal)
    if kind == "neq":
        return int(not equal)
    if x is None or y is None:
        return MISSING
    ops = {"gt": lambda: int(x > y), "lt": lambda: int(x < y), "gte": lambda: int(x >= y),
           "lte": lambda: int(x <= y), "add": lambda: (x + y) % 2**64, "sub": lambda: (x - y) % 2**64,
           "bit_and": lambda: x & y, "bit_or": lambda: x | y, "bit_xor": lambda: x ^ y}
    return ops[kind]()


def as_py(v):
    """signal_value_to_py of a reference value."""
    if isinstance(v, (int, float)):
        return v
    if v[0] == "T":
        return v[1]
    return None
