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


# The letters that read as an unknown bit: x and VHDL's u, w, l, h and '-'.
X_LETTERS = "xXuUwWlLhH-"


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
        elif line[0] in "01zZbBrRsS" + X_LETTERS:  # before the first "#": at index 0
            c = line[0]
            if c in "bBrRsS":
                if " " not in line:
                    continue
                first, code = line.split(" ", 1)
                code = code.strip()
                if c in "bB":
                    digits = first[1:]
                    width = widths.get(code, 0)
                    if width and len(digits) > width:  # longer than declared: the low digits
                        digits = digits[-width:]
                    if not digits or (width == 1 and digits in X_LETTERS):  # a 1-bit x is the scalar x
                        value = ("M",)
                    elif any(ch in X_LETTERS + "zZ" for ch in digits):
                        # Written short, extended to the width: by its first digit if x or z, else by 0.
                        fill = digits[0] if digits[0] in X_LETTERS + "zZ" else "0"
                        digits = fill * (width - len(digits)) + digits
                        value = ("L", tuple(0 if ch == "0" else 1 if ch == "1" else 3 if ch in "zZ"
                                            else 2 if ch in X_LETTERS else 0 for ch in digits))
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
                value = int(c) if c in "01" else ("M",) if c in X_LETTERS else ("L", (3,))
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


def canonical(codes):
    """Logic codes without the leading ones extension gives back (x before x,
    z before z, 0 before 0 or 1): a vector written short is the same value."""
    codes = list(codes)
    while len(codes) > 1 and (codes[0] == codes[1] != 1 or (codes[0] == 0 and codes[1] == 1)):
        codes.pop(0)
    return tuple(codes)


def same(a, b):
    """SignalValue equality: same variant and content, Real by IEEE rules
    (float ==, so NaN is unequal to itself), Logic whatever width it was written at."""
    if isinstance(a, tuple) and isinstance(b, tuple) and a[0] == b[0] == "L":
        return canonical(a[1]) == canonical(b[1])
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


def evaluate(tree, grid, index, max_index, widths=None, used=None):
    """Value of a tuple tree at one index; grid maps id -> list of values,
    widths id -> declared width. Vector operators (named by their PyExpr
    builders) compute at their type (see sv_self_type) and `used` is the
    type the parent uses the value at."""
    kind = tree[0]
    if kind in SV_KINDS:
        return _sv_evaluate(tree, grid, index, max_index, widths or {}, used)
    if kind == "bits":
        return _from_vec(_bits_vec(tree[1]))
    if kind == "fill":
        return _from_vec(_bits_vec(tree[1]))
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
        return evaluate(tree[1], grid, target, max_index, widths)
    if kind in ("not", "slice", "signed", "is_x", "is_z"):
        v = evaluate(tree[1], grid, index, max_index, widths)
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
    a = evaluate(tree[1], grid, index, max_index, widths)
    b = evaluate(tree[2], grid, index, max_index, widths)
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


# --- vector operators (IEEE 1800 §11), on (width, value bits, unknown bits) ----------
#
# A bit is (a, b): (0, 0) is 0, (1, 0) 1, (0, 1) z, (1, 1) x.

CONTEXT_KINDS = {"bit_not", "negate", "mul", "div", "mod", "plus", "minus", "vec_and", "vec_or", "vec_xor",
                 "vec_xnor", "shl", "shr", "ashl", "ashr", "cond"}
COMPARISONS = {"less", "less_eq", "greater", "greater_eq", "logic_eq", "logic_neq", "case_eq", "case_neq", "wild_eq",
               "wild_neq"}
REDUCTIONS = {"reduce_and", "reduce_nand", "reduce_or", "reduce_nor", "reduce_xor", "reduce_xnor"}
SV_KINDS = CONTEXT_KINDS | COMPARISONS | REDUCTIONS | {"concat", "replicate", "select", "count_ones", "one_hot",
                                                        "one_hot0", "is_unknown", "as_signed", "as_unsigned"}
MAX_BITS = 1 << 20


def _mask(w):
    return (1 << w) - 1


def _bits_vec(bits):
    """(width, a, b) of a digit string, most significant first."""
    a = b = 0
    for ch in bits.lower():
        a = a << 1 | (ch in "1x")
        b = b << 1 | (ch in "xz")
    return (len(bits), a, b)


def _cap(w):
    return max(1, min(w, MAX_BITS))


def signal_width(ident, grid, widths):
    """A signal's width as the vector operators take it: declared, or 64 for
    a real, a string or an unknown id."""
    col = grid.get(ident, [])
    if any(isinstance(v, float) or (isinstance(v, tuple) and v[0] == "T") for v in col):
        return 64
    return _cap(widths.get(ident, 0)) if widths.get(ident, 0) else 64


def sv_self_type(tree, grid, widths):
    """(width, signed) of a node as its operands make it."""
    kind = tree[0]
    sub = lambda k: sv_self_type(tree[k], grid, widths)  # noqa: E731
    if kind == "signal":
        return (signal_width(tree[1], grid, widths), False)
    if kind == "bits":
        return (_cap(len(tree[1])), tree[2])
    if kind == "fill":
        return (1, False)
    if kind == "const":
        v = tree[1]
        if isinstance(v, tuple) and v[0] == "T":
            return (_cap(8 * max(len(v[1].encode()), 1)), False)
        return (64, False)
    if kind == "rel":
        return sub(1)
    if kind in ("not", "and", "or", "eq", "neq", "gt", "lt", "gte", "lte", "is_x", "is_z", "true", "one_hot",
                "one_hot0", "is_unknown") or kind in COMPARISONS or kind in REDUCTIONS:
        return (1, False)
    if kind in ("add", "sub", "bit_and", "bit_or", "bit_xor", "signed"):
        return (64, False)
    if kind == "slice":
        return (1 if tree[2] < tree[3] else min(tree[2] - tree[3] + 1, 64), False)
    if kind == "select":
        return (1 if tree[2] < tree[3] else _cap(tree[2] - tree[3] + 1), False)
    if kind in ("bit_not", "negate", "shl", "shr", "ashl", "ashr"):
        return sub(1)
    if kind in ("mul", "div", "mod", "plus", "minus", "vec_and", "vec_or", "vec_xor", "vec_xnor"):
        (wa, sa), (wb, sb) = sub(1), sub(2)
        return (max(wa, wb), sa and sb)
    if kind == "cond":
        (wa, sa), (wb, sb) = sub(2), sub(3)
        return (max(wa, wb), sa and sb)
    if kind == "concat":
        return (_cap(sub(1)[0] + sub(2)[0]), False)
    if kind == "replicate":
        return (_cap(sub(1)[0] * tree[2]), False)
    if kind == "count_ones":
        return (32, True)
    if kind == "as_signed":
        return (sub(1)[0], True)
    if kind == "as_unsigned":
        return (sub(1)[0], False)
    raise ValueError(kind)


def _to_vec(v, w, text_bits=False):
    m = _mask(w)
    if isinstance(v, bool):
        v = int(v)
    if isinstance(v, int):
        return (w, v & m, 0)
    if isinstance(v, float) or (v[0] == "T" and not text_bits):
        n = to_u64(v)
        return (w, m, m) if n is None else (w, n & m, 0)
    if v[0] == "T":
        return (w, int.from_bytes(v[1].encode(), "big") & m, 0)
    if v[0] == "M":
        return (w, m, m)
    codes = v[1]
    fill = codes[0] if codes and codes[0] in (2, 3) else 0
    a = b = 0
    for k in range(w):
        c = codes[len(codes) - 1 - k] if k < len(codes) else fill
        a |= (c in (1, 2)) << k
        b |= (c in (2, 3)) << k
    return (w, a, b)


def _resize(vec, w, signed):
    ow, a, b = vec
    if w <= ow:
        return (w, a & _mask(w), b & _mask(w))
    if signed:
        top = _mask(w) & ~_mask(ow)
        if a >> (ow - 1) & 1:
            a |= top
        if b >> (ow - 1) & 1:
            b |= top
    return (w, a, b)


def _from_vec(vec):
    w, a, b = vec
    if b == 0:
        return a
    if a & b == _mask(w):  # every bit x: no value
        return MISSING
    codes = tuple((2 if a >> k & 1 else 3) if b >> k & 1 else (a >> k & 1) for k in reversed(range(w)))
    return ("L", canonical(codes))


def _one(t):  # 1, 0 or None (x) as a 1-bit vector
    return (1, 1, 1) if t is None else (1, int(t), 0)


def _truth(vec):
    w, a, b = vec
    if a & ~b:
        return 1
    return 0 if b == 0 else None


def _signed_value(a, w):
    return a - (1 << w) if a >> (w - 1) & 1 else a


def _sv_op(kind, ops, here, node, operands_signed):
    """The vector operator `kind` over operand vectors already at the widths it uses."""
    w, signed = here
    m = _mask(w)
    x = ops[0]
    known = all(o[2] == 0 for o in ops)
    all_x = (w, m, m)
    if kind == "bit_not":
        return (w, (~x[1] | x[2]) & m, x[2])
    if kind == "negate":
        return (w, -x[1] & m, 0) if known else all_x
    if kind in REDUCTIONS:
        xw, a, b = x
        base = {"reduce_and": "and", "reduce_nand": "and", "reduce_or": "or", "reduce_nor": "or"}.get(kind, "xor")
        if base == "and":
            t = 0 if (~a & ~b & _mask(xw)) else (1 if b == 0 else None)
        elif base == "or":
            t = _truth(x)
        else:
            t = None if b else bin(a).count("1") % 2
        if kind in ("reduce_nand", "reduce_nor", "reduce_xnor") and t is not None:
            t ^= 1
        return _one(t)
    if kind in ("plus", "minus", "mul", "div", "mod"):
        if not known:
            return all_x
        p, q = ops[0][1], ops[1][1]
        if kind == "plus":
            return (w, (p + q) & m, 0)
        if kind == "minus":
            return (w, (p - q) & m, 0)
        p, q = p & _mask(64), q & _mask(64)
        if kind == "mul":
            return (w, (p * q) & m, 0)
        if q == 0:
            return all_x
        if signed and w <= 64:
            sp, sq = _signed_value(p, w), _signed_value(q, w)
            quotient = abs(sp) // abs(sq) * (1 if (sp < 0) == (sq < 0) else -1)
            r = quotient if kind == "div" else sp - quotient * sq
            return (w, r & m, 0)
        return (w, (p // q if kind == "div" else p % q) & m, 0)
    if kind in ("shl", "ashl", "shr", "ashr"):
        amount = ops[1]
        if amount[2]:
            return all_x
        n = amount[1]
        _, a, b = x
        if kind in ("shl", "ashl"):
            return (w, (a << n) & m, (b << n) & m) if n < w else (w, 0, 0)
        fill = kind == "ashr" and signed
        sa, sb = (a >> (w - 1) & 1, b >> (w - 1) & 1) if fill else (0, 0)
        n = min(n, w)
        top = m & ~_mask(w - n)
        return (w, (a >> n) | (top if sa else 0), (b >> n) | (top if sb else 0))
    if kind in ("less", "less_eq", "greater", "greater_eq"):
        if not known:
            return _one(None)
        p, q = ops[0][1], ops[1][1]
        if operands_signed:
            p, q = _signed_value(p, ops[0][0]), _signed_value(q, ops[0][0])
        return _one({"less": p < q, "less_eq": p <= q, "greater": p > q, "greater_eq": p >= q}[kind])
    if kind in ("logic_eq", "logic_neq"):
        (_, a, b), (_, c, d) = ops
        t = 0 if (a ^ c) & ~b & ~d else (None if b | d else 1)
        return _one(t if kind == "logic_eq" or t is None else t ^ 1)
    if kind in ("case_eq", "case_neq"):
        t = int(ops[0][1:] == ops[1][1:])
        return _one(t if kind == "case_eq" else t ^ 1)
    if kind in ("wild_eq", "wild_neq"):
        (_, a, b), (_, c, d) = ops
        care = ~d
        t = 0 if care & ~b & (a ^ c) else (None if care & b else 1)
        return _one(t if kind == "wild_eq" or t is None else t ^ 1)
    if kind in ("vec_and", "vec_or"):
        (_, a, b), (_, c, d) = ops
        zero_x, one_x, zero_y, one_y = ~a & ~b, a & ~b, ~c & ~d, c & ~d
        if kind == "vec_and":
            zero, one = zero_x | zero_y, one_x & one_y
        else:
            zero, one = zero_x & zero_y, one_x | one_y
        unknown = ~(zero | one) & m
        return (w, (one | unknown) & m, unknown)
    if kind in ("vec_xor", "vec_xnor"):
        (_, a, b), (_, c, d) = ops
        unknown = b | d
        value = a ^ c if kind == "vec_xor" else ~(a ^ c)
        return (w, (value | unknown) & m, unknown & m)
    if kind == "cond":
        c, y, z = ops
        t = _truth(c)
        if t is not None:
            return y if t else z
        same_bits = ~(y[1] ^ z[1]) & ~y[2] & ~z[2] & m
        return (w, (y[1] & same_bits) | (~same_bits & m), ~same_bits & m)
    if kind == "concat":
        (wh, ah, bh), (wl, al, bl) = ops
        return _resize((wh + wl, ah << wl | al, bh << wl | bl), w, False)
    if kind == "replicate":
        xw, a, b = x
        ra = rb = 0
        for _ in range(node[2]):
            ra, rb = ra << xw | a, rb << xw | b
        return _resize((xw * node[2], ra, rb), w, False)
    if kind == "select":
        xw, a, b = x
        high, low = node[2], node[3]
        if high < low:
            return (1, 1, 1)
        width = _cap(high - low + 1)
        ra, rb = (a >> low) & _mask(width), (b >> low) & _mask(width)
        past = _mask(width) & ~_mask(max(xw - low, 0))  # bits beyond the operand: x
        return (width, ra | past, rb | past)
    if kind in ("count_ones", "one_hot", "one_hot0"):
        ones = bin(x[1] & ~x[2]).count("1")
        if kind == "count_ones":
            return (32, ones, 0)
        return _one(ones == 1 if kind == "one_hot" else ones <= 1)
    if kind == "is_unknown":
        return _one(x[2] != 0)
    if kind in ("as_signed", "as_unsigned"):
        return x
    raise ValueError(kind)


def _operand_types(tree, grid, widths, here):
    """The type each operand of a vector node is used at."""
    kind = tree[0]
    children = [c for c in tree[1:] if isinstance(c, tuple)]
    selfs = [sv_self_type(c, grid, widths) for c in children]
    if kind in CONTEXT_KINDS:
        used = [here] * len(children)
        if kind in ("shl", "shr", "ashl", "ashr"):
            used[1] = selfs[1]
        if kind == "cond":
            used[0] = selfs[0]
        return children, used
    if kind in COMPARISONS:
        both = (max(selfs[0][0], selfs[1][0]), selfs[0][1] and selfs[1][1])
        return children, [both, both]
    return children, selfs


def _evaluated_type(tree, grid, widths, used):
    if tree[0] in CONTEXT_KINDS and used is not None:
        return used
    return sv_self_type(tree, grid, widths)


def _sv_evaluate(tree, grid, index, max_index, widths, used):
    kind = tree[0]
    here = _evaluated_type(tree, grid, widths, used)
    children, child_used = _operand_types(tree, grid, widths, here)
    values = [evaluate(c, grid, index, max_index, widths, u) for c, u in zip(children, child_used)]
    if kind in ("logic_eq", "logic_neq", "case_eq", "case_neq") and all(
            isinstance(v, tuple) and v[0] == "T" for v in values):
        equal = values[0][1] == values[1][1]
        return int(equal == (kind in ("logic_eq", "case_eq")))
    ops = []
    for c, u, v in zip(children, child_used, values):
        if c[0] == "fill":
            ops.append((u[0], _mask(u[0]) if c[1] in "1x" else 0, _mask(u[0]) if c[1] in "xz" else 0))
            continue
        text_bits = c[0] == "const" and isinstance(c[1], tuple) and c[1][0] == "T"
        ops.append(_resize(_to_vec(v, _evaluated_type(c, grid, widths, u)[0], text_bits), u[0], u[1]))
    return _from_vec(_sv_op(kind, ops, here, tree, bool(child_used) and child_used[0][1]))
