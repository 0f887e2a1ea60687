"""A condition language in SystemVerilog's expression syntax, compiled to
PyExpr trees over one trace's signals.

    wavequery.compile(trace, "top.valid && !top.ready")
    wavequery.find(trace, "$rose(top.clk) && top.count == 8'hFF")
    wavequery.count(trace, "top.op inside {3, [8:11]} && ^top.data === 1'b0")

The operators, their spellings, precedence and the PyExpr builders they
make come from the operator table of the native module (_core.operators()),
the one list of them. Operators bind as IEEE 1800 §11.3.2 orders them
(unary operators tightest, then * / %, + -, shifts, relations and inside,
equalities, &, ^ ~^, |, &&, ||, and ?: loosest); binary operators associate
left to right, ?: right to left. Widths and signedness follow §11.6 and
§11.8 (docs/conditions.md says how, and what x and z do).

NAME is a hierarchical signal name: letters, digits, _ and $, in parts joined
by "."; a name with blanks or other characters is written quoted,
`top.count [7:0]`. A name followed by indices that together spell a signal's
name (top.mem[3], top.bus[7:0]) reads that signal; other indices select bits.
A name that ends in a range, as FST files keep them, is also found without
it. STRING is text in double quotes with backslash escapes.
"""

import difflib
import re

from . import _core
from ._core import PyExpr

__all__ = ["ConditionError", "compile", "find", "count", "referenced_names"]


class ConditionError(ValueError):
    """A condition that does not parse, or names a signal the trace lacks."""

    def __init__(self, text, column, message):
        self.text, self.column = text, column
        super().__init__(f"{message} at column {column + 1}\n  {text}\n  {' ' * column}^")


# --- the operator table -------------------------------------------------------

def _table():
    """Prefix, infix and function spellings of the native operator table:
    token -> builder (infix: token -> (level, builder))."""
    prefix, infix, functions = {"+": None}, {}, {}  # unary + changes nothing
    for kind, operands, shape, tokens, level, builder, rule, mask in _core.operators():
        for token in tokens.split():
            if shape == "Prefix":
                prefix[token] = builder
            elif shape == "Infix":
                infix[token] = (level, builder)
            elif shape == "Function":
                functions[token] = builder
    return prefix, infix, functions


_PREFIX, _INFIX, _TABLE_FUNCTIONS = _table()
_INSIDE_LEVEL = _INFIX["<"][0]  # inside binds as the relations do
# Functions made from other operators, and how many arguments each takes.
_SUGAR = {"$past": 2, "$rose": 1, "$fell": 1, "$changed": 1, "$stable": 1}
_FUNCTIONS = {**{name: 1 for name in _TABLE_FUNCTIONS}, **_SUGAR}

# Operators SystemVerilog has that a condition cannot use; assignments and
# increments change variables, implications and delays belong to sequences.
_UNSUPPORTED = ["<<<=", ">>>=", "<->", "|->", "|=>", "<<=", ">>=", "->", "**", "++", "--", "+=", "-=", "*=",
                "/=", "%=", "&=", "|=", "^=", "##", ":=", ":/", "="]
_NEAR = {"=": "=="}

_OPERATORS = sorted({*_PREFIX, *_INFIX, *_UNSUPPORTED, "==?", "!=?", "&&", "||", "(", ")", "[", "]", "{", "}",
                     ":", ",", "?"}, key=len, reverse=True)

_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<real>\d+\.\d*(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+)
  | (?P<sized>(?:\d[\d_]*\s*)?'[sS]?[hHdDbBoO]\s*[0-9a-fA-FxXzZ?_]+)
  | (?P<fill>'[01xXzZ](?![0-9a-zA-Z_]))
  | (?P<number>0[xX][0-9a-fA-F_]+|0[bB][01_]+|\d[\d_]*)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<quoted>`[^`]*`)
  | (?P<function>\$[a-z][a-z0-9_]*)
  | (?P<name>[A-Za-z_][A-Za-z0-9_$]*(?:\.[A-Za-z_][A-Za-z0-9_$]*)*)
  | (?P<op>""" + "|".join(re.escape(op) for op in _OPERATORS) + r""")
""", re.VERBOSE)

_BASES = {"h": (16, 4), "d": (10, 0), "b": (2, 1), "o": (8, 3)}


def _tokens(text):
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise ConditionError(text, pos, f"unexpected character {text[pos]!r}")
        if m.lastgroup != "space":
            out.append((m.lastgroup, m.group(), pos))
        pos = m.end()
    out.append(("end", "", len(text)))
    return out


def _plain_integer(word, text, column):
    """A decimal, 0x or 0b number, or a sized literal without x or z: its value."""
    kind = "sized" if "'" in word else "number"
    bits, _ = _literal_bits(kind, word, text, column)
    if any(b in "xz" for b in bits):
        raise ConditionError(text, column, f"expected a number without x or z, found {word!r}")
    return int(bits, 2)


def _literal_bits(kind, word, text, column):
    """A number's bits as a string of 0, 1, x and z, most significant first,
    and whether it is signed (IEEE 1800 §5.7.1): a plain decimal is a signed
    32-bit number (wider where its value needs it), a based one unsigned and
    32 bits unless sized; a value is cut to its size, or extended by 0, or by
    its leading x or z."""
    digits = word.replace("_", "").replace(" ", "").replace("\t", "")
    try:
        if kind == "number":
            if digits[:2].lower() in ("0x", "0b"):
                value = int(digits, 0)
                return format(value, f"0{max(32, value.bit_length())}b"), False
            value = int(digits, 10)
            return format(value, f"0{max(32, value.bit_length() + 1)}b"), True
        size, _, rest = digits.partition("'")
        signed = rest[:1] in ("s", "S")
        rest = rest.lstrip("sS")
        base, per_digit = _BASES[rest[0].lower()]
        value_digits = rest[1:].lower().replace("?", "z")
        if not value_digits:
            raise ValueError
        if base == 10:
            if value_digits in ("x", "z"):
                bits = value_digits
            else:
                bits = format(int(value_digits, 10), "b")
        else:
            bits = "".join(d * per_digit if d in "xz" else format(int(d, base), f"0{per_digit}b")
                           for d in value_digits)
        width = int(size) if size else 32
        if width == 0 or width > 1 << 20:
            raise ConditionError(text, column, f"literal size {width} is not between 1 and 1048576")
        if len(bits) >= width:
            bits = bits[-width:]
        else:
            bits = (bits[0] if bits[0] in "xz" else "0") * (width - len(bits)) + bits
        return bits, signed
    except (ValueError, KeyError, IndexError):
        raise ConditionError(text, column, f"bad number {word!r}") from None


def _index_group(toks, i):
    """The text of "[n]" or "[n:m]" starting at token i, and the token after it."""
    kinds = [t[0] for t in toks[i:i + 5]]
    words = [t[1] for t in toks[i:i + 5]]
    if words[:1] != ["["] or kinds[1:2] != ["number"]:
        return None
    if words[2:3] == ["]"]:
        return f"[{words[1]}]", i + 3
    if words[2:3] == [":"] and kinds[3:4] == ["number"] and words[4:5] == ["]"]:
        return f"[{words[1]}:{words[3]}]", i + 5
    return None


def referenced_names(text):
    """Every name a condition may read a signal by (a name, and the name with
    each run of indices after it), for loading only those signals; None when
    the text does not even split into tokens."""
    try:
        toks = _tokens(text)
    except ConditionError:
        return None
    names = []
    for i, (kind, word, _) in enumerate(toks):
        if kind not in ("name", "quoted"):
            continue
        name = word if kind == "name" else word[1:-1]
        names.append(name)
        end = i + 1
        while group := _index_group(toks, end):
            name, end = name + group[0], group[1]
            names.append(name)
    return names


class _Parser:
    """An operator-precedence parser with explicit stacks, so that no depth
    of nesting can exhaust Python's recursion limit: operands wait on one
    stack, operators and openings (parentheses, calls, braces, ?:, inside
    sets) on the other. An opening remembers where its operands begin."""

    def __init__(self, trace, text):
        self.trace, self.text = trace, text
        self.toks = _tokens(text)
        self.i = 0
        self.operands = []
        # ("prefix", builder, tok), ("binary", level, builder, tok), ("(", tok),
        # ("call", tok, base), ("?", tok), (":", tok), ("{", tok, base, count),
        # ("inside", tok, base), ("range", tok, base)
        self.operators = []
        self.unsized = {}  # the unsized number literals made, by id (kept, so that no id is reused)

    def peek(self, ahead=0):
        return self.toks[min(self.i + ahead, len(self.toks) - 1)]

    def take(self):
        tok = self.toks[self.i]
        self.i += 1
        return tok

    def expect(self, word):
        kind, got, col = self.take()
        if got != word:
            raise ConditionError(self.text, col, f"expected {word!r}, found {got or 'the end'!r}")

    def fail(self, tok, message):
        raise ConditionError(self.text, tok[2], message)

    def unsupported(self, tok):
        word = tok[1]
        near = _NEAR.get(word)
        self.fail(tok, f"operator {word!r} is not supported" + (f"; did you mean {near!r}?" if near else ""))

    def parse(self):
        while True:
            self.operand()
            if self.operator():
                break
        return self.operands.pop()

    def operand(self):
        """Reads prefix operators and openings up to one operand, with the
        bit selects after it."""
        while True:
            tok = self.take()
            kind, word, col = tok
            if kind == "op" and word in _PREFIX:
                self.operators.append(("prefix", _PREFIX[word], tok))
            elif word == "(":
                self.operators.append(("(", tok))
            elif word == "{":
                self.brace(tok)
            elif word == "[" and self.in_set():
                self.operators.append(("range", tok, len(self.operands)))
            elif kind == "function":
                if word not in _FUNCTIONS:
                    self.fail(tok, f"unknown function {word}; known: {', '.join(sorted(_FUNCTIONS))}")
                self.expect("(")
                self.operators.append(("call", tok, len(self.operands)))
            elif kind == "op" and word in _UNSUPPORTED:
                self.unsupported(tok)
            else:
                self.operands.append(self.primary(tok))
                self.selects()
                return

    def brace(self, tok):
        """{a, b} or {n{a, b}}: a concatenation, or its replication n times."""
        count = None
        if self.peek()[0] in ("number", "sized") and self.peek(1)[1] == "{":
            count_tok = self.take()
            count = _plain_integer(count_tok[1], self.text, count_tok[2])
            if not 1 <= count <= 1 << 20:
                self.fail(count_tok, "a replication count must be between 1 and 1048576")
            self.take()
        self.operators.append(("{", tok, len(self.operands), count))

    def in_set(self):
        """Whether the innermost opening is the set of an inside."""
        for top in reversed(self.operators):
            if top[0] in ("prefix", "binary", "?", ":"):
                continue
            return top[0] == "inside"
        return False

    def operator(self):
        """Reads what follows an operand: a binary operator (False), or
        closings up to one (False), or the end (True)."""
        while True:
            tok = self.peek()
            kind, word, col = tok
            if kind == "op" and word in _INFIX:
                self.take()
                level, builder = _INFIX[word]
                self.reduce(lambda top: top[0] == "prefix" or (top[0] == "binary" and top[1] >= level))
                self.operators.append(("binary", level, builder, tok))
                return False
            if kind == "name" and word == "inside":
                self.take()
                self.reduce(lambda top: top[0] == "prefix" or (top[0] == "binary" and top[1] >= _INSIDE_LEVEL))
                self.expect("{")
                self.operators.append(("inside", tok, len(self.operands)))
                return False
            if word == "?":
                self.take()
                self.reduce(lambda top: top[0] in ("prefix", "binary"))
                self.operators.append(("?", tok))
                return False
            if word == ":":
                self.take()
                self.reduce(lambda top: top[0] in ("prefix", "binary", ":"))
                top = self.operators[-1] if self.operators else None
                if top and top[0] == "?":
                    self.operators[-1] = (":", top[1])
                elif top and top[0] == "range" and len(self.operands) == top[2] + 1:
                    self.operators[-1] = ("range:", top[1], top[2])
                else:
                    self.fail(tok, "unexpected ':'")
                return False
            if word in (")", ",", "}", "]"):
                self.take()
                self.close(tok)
                if word == ",":
                    return False  # an operand follows
                continue
            if kind == "end":
                self.reduce(lambda top: top[0] in ("prefix", "binary", ":"))
                if self.operators:
                    self.unclosed(self.operators[-1], tok)
                return True
            if kind == "op" and word in _UNSUPPORTED:
                self.unsupported(tok)
            self.fail(tok, f"unexpected {word!r}")

    def unclosed(self, opening, tok):
        what = {"(": "')'", "call": "')'", "{": "'}'", "inside": "'}'", "range": "':'", "range:": "']'"}
        if opening[0] == "?":
            self.fail(tok, f"expected ':' of the '?' at column {opening[1][2] + 1}, found {tok[1] or 'the end'!r}")
        self.fail(tok, f"expected {what[opening[0]]}, found {tok[1] or 'the end'!r}")

    def close(self, tok):
        """A ')', ',', '}' or ']': completes what the innermost opening holds."""
        word = tok[1]
        self.reduce(lambda top: top[0] in ("prefix", "binary", ":"))
        opening = self.operators[-1] if self.operators else None
        kind = opening[0] if opening else None
        fits = {")": ("(", "call"), ",": ("call", "{", "inside"), "}": ("{", "inside"), "]": ("range:",)}
        if kind not in fits[word]:
            if kind in ("?", "range", "range:") or (kind and word == "end"):
                self.unclosed(opening, tok)
            self.fail(tok, f"unexpected {word!r}")
        if word == ",":
            if kind == "call" and (_FUNCTIONS[opening[1][1]] != 2 or len(self.operands) - opening[2] != 1):
                self.fail(tok, f"unexpected {word!r}")
            return  # the item stays on the operand stack
        self.operators.pop()
        if kind == "(":
            self.selects()
        elif kind == "call":
            args = self.operands[opening[2]:]
            del self.operands[opening[2]:]
            self.operands.append(self.function(opening[1], args))
            self.selects()
        elif kind == "{":
            self.operands.append(self.concatenation(opening))
            self.selects()
        elif kind == "inside":
            self.operands.append(self.inside(opening, tok))
        else:  # the end of a range of an inside set
            hi = self.operands.pop()
            lo = self.operands.pop()
            self.operands.append(("range", lo, hi))

    def concatenation(self, opening):
        _, tok, base, count = opening
        parts = self.operands[base:]
        del self.operands[base:]
        if not parts:
            self.fail(tok, "an empty concatenation")
        if any(isinstance(p, tuple) for p in parts):
            self.fail(tok, "a range outside an inside set")
        if any(id(p) in self.unsized for p in parts):
            self.fail(tok, "a concatenation takes no unsized number; give it a size (8'd5)")
        joined = parts[0]
        for part in parts[1:]:
            joined = joined.concat(part)
        if count is not None:
            self.expect("}")
            joined = joined.replicate(count)
        return joined

    def inside(self, opening, tok):
        """a inside {b, [lo:hi]}: a matches some item (x and z of an item
        match anything), or lies within some range."""
        _, inside_tok, base = opening
        items = self.operands[base:]
        del self.operands[base:]
        if not items:
            self.fail(tok, "an empty inside set")
        value = self.operands.pop()
        found = None
        for item in items:
            if isinstance(item, tuple):
                test = value.greater_eq(item[1]).vec_and(value.less_eq(item[2]))
            else:
                test = value.wild_eq(item)
            found = test if found is None else found.vec_or(test)
        return found

    def reduce(self, applies):
        """Applies the operators on top of the stack while `applies` says so."""
        while self.operators and applies(self.operators[-1]):
            top = self.operators.pop()
            if top[0] == "prefix":
                if top[1] is not None:
                    self.operands.append(getattr(self.operands.pop(), top[1])())
            elif top[0] == ":":
                otherwise = self.operands.pop()
                then = self.operands.pop()
                self.operands.append(self.operands.pop().cond(then, otherwise))
            else:
                right = self.operands.pop()
                left = self.operands.pop()
                if isinstance(left, tuple) or isinstance(right, tuple):
                    self.fail(top[3], "a range outside an inside set")
                self.operands.append(getattr(left, top[2])(right))

    def small_int(self):
        tok = self.take()
        if tok[0] not in ("number", "sized"):
            self.fail(tok, f"expected a number, found {tok[1] or 'the end'!r}")
        return _plain_integer(tok[1], self.text, tok[2])

    def selects(self):
        """Bit selects [n] and fields [n:m] after an operand."""
        while self.peek()[1] == "[":
            self.take()
            high = self.small_int()
            low = high
            if self.peek()[1] == ":":
                self.take()
                low = self.small_int()
            self.expect("]")
            if high >= 1 << 32 or low >= 1 << 32:
                self.fail(self.peek(), "bit index too large")
            self.operands[-1] = self.operands[-1].select(high, low)

    def signal(self, name, tok):
        # An indexed name that is a signal's name (mem[3], bus[7:0]) reads that
        # signal; indices after the longest such name select bits.
        ident, text, at = self.trace.signal_id(name), name, self.i
        end = at
        while group := _index_group(self.toks, end):
            text, end = text + group[0], group[1]
            if (found := self.trace.signal_id(text)) is not None:
                ident, at = found, end
        if ident is None:
            close = difflib.get_close_matches(text, self.trace.signal_names(), n=3, cutoff=0.6)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            self.fail(tok, f"unknown signal {text!r}{hint}")
        self.i = at
        return PyExpr.signal(ident)

    def primary(self, tok):
        kind, word, col = tok
        if kind == "name":
            return self.signal(word, tok)
        if kind == "quoted":
            return self.signal(word[1:-1], tok)
        if kind in ("number", "sized"):
            bits, signed = _literal_bits(kind, word, self.text, col)
            literal = PyExpr.const_bits(bits, signed)
            if kind == "number" or word.startswith("'"):  # no size before the base
                self.unsized[id(literal)] = literal
            return literal
        if kind == "fill":
            literal = PyExpr.const_fill(word[1].lower())
            self.unsized[id(literal)] = literal
            return literal
        if kind == "real":
            return PyExpr.const_float(float(word))
        if kind == "string":
            # Backslash escapes are read; every other character stays as typed.
            return PyExpr.const_str(word[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape"))
        if kind == "op" and word in _INFIX:
            self.fail(tok, f"expected an operand before {word!r}")
        self.fail(tok, f"expected a signal, a number or '(', found {word or 'the end'!r}")

    def function(self, tok, args):
        name = tok[1]
        if len(args) != 1 and not (name == "$past" and len(args) == 2):
            self.fail(tok, f"{name} takes {'one or two arguments' if name == '$past' else 'one argument'}")
        arg = args[0]
        if isinstance(arg, tuple):
            self.fail(tok, "a range outside an inside set")
        if name in _TABLE_FUNCTIONS:
            return getattr(arg, _TABLE_FUNCTIONS[name])()
        back = 1
        if len(args) == 2:
            back = self.constant_int(args[1], tok)
        past = arg.rel_eval(-back)
        if name == "$past":
            return past
        if name == "$changed":
            return arg.neq(past)
        if name == "$stable":
            return arg.eq_(past)
        now_bit, before_bit = arg.slice(0, 0), past.slice(0, 0)
        if name == "$rose":
            return now_bit.and_(before_bit.not_())
        return now_bit.not_().and_(before_bit)  # $fell

    def constant_int(self, expr, tok):
        """The value of a constant argument: a tree without signals, evaluated
        on an empty trace."""
        value = _EMPTY.eval_expr(expr, 0)
        if not isinstance(value, int) or value < 1 or value >= 1 << 63:
            self.fail(tok, "$past distance must be a number from 1 up")
        return value


_EMPTY = _core.PyTrace.from_vcd_string("$enddefinitions $end\n#0\n")


def compile(trace, text):  # noqa: A001 - mirrors re.compile
    """The PyExpr tree of a condition over `trace`'s signals; ConditionError
    (a ValueError) with the column of the problem otherwise."""
    if not isinstance(text, str):
        raise TypeError(f"condition must be str, not {type(text).__name__}")
    return _Parser(trace, text).parse()


def find(trace, text, form="list"):
    """The time indices where the condition holds, searched on all cores: a
    list of ints (form="list"), an Array of every index (form="array"), or an
    Array of [begin, end) rows (form="runs"); numpy.asarray wraps an Array
    without a copy."""
    expr = compile(trace, text)
    if form == "list":
        return trace.parallel_find(expr)
    if form == "array":
        return trace.find_array(expr)
    if form == "runs":
        return trace.find_runs(expr)
    raise ValueError(f"form must be 'list', 'array' or 'runs', not {form!r}")


def count(trace, text):
    """How many time indices the condition holds at."""
    return trace.parallel_count(compile(trace, text))
