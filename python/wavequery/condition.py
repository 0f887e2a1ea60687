"""A condition language in the style of SystemVerilog assertions, compiled to
PyExpr trees over one trace's signals.

    wavequery.compile(trace, "top.valid && !top.ready")
    wavequery.find(trace, "$rose(top.clk) && top.count == 8'hFF")

Grammar (lowest precedence first; all binary operators are left-associative):

    condition := or
    or        := and ( "||" and )*
    and       := bitor ( "&&" bitor )*
    bitor     := bitxor ( "|" bitxor )*
    bitxor    := bitand ( "^" bitand )*
    bitand    := equality ( "&" equality )*
    equality  := relation ( ( "==" | "!=" ) relation )*
    relation  := sum ( ( "<" | ">" | "<=" | ">=" ) sum )*
    sum       := unary ( ( "+" | "-" ) unary )*
    unary     := "!" unary | postfix
    postfix   := primary ( "[" INT ( ":" INT )? "]" )*
    primary   := NAME | `QUOTED NAME` | NUMBER | REAL | "STRING"
               | FUNCTION "(" condition ( "," INT )? ")" | "(" condition ")"

NAME is a hierarchical signal name: letters, digits, _ and $, in parts joined
by "."; a name with blanks or other characters is written quoted,
`top.count [7:0]`. A name followed by indices that together spell a signal's
name (top.mem[3], top.bus[7:0]) reads that signal; other indices select bits.
A name that ends in a range, as FST files keep them, is also found without
it. STRING is text in double quotes with backslash escapes. NUMBER is
decimal, 0x hex, 0b binary, or sized Verilog (8'hFF, 4'b1010, 'd10; x and z
digits are not allowed). FUNCTION is one of $isx, $isz, $past (with an
optional number of indices back), $rose, $fell, $changed, $stable. x[3] is
bit 3, x[7:4] the field from bit 7 down to bit 4. Comparisons are unsigned;
values with x or z bits compare as unknown (false), as in the expression
engine; values wider than 64 bits take part with their lowest 64 bits, except
in == and !=, which compare every bit.
"""

import difflib
import re

from ._core import PyExpr

__all__ = ["ConditionError", "compile", "find", "count", "referenced_names"]


class ConditionError(ValueError):
    """A condition that does not parse, or names a signal the trace lacks."""

    def __init__(self, text, column, message):
        self.text, self.column = text, column
        super().__init__(f"{message} at column {column + 1}\n  {text}\n  {' ' * column}^")


_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<real>\d+\.\d*(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+)
  | (?P<sized>\d*'[sS]?[hHdDbBoO][0-9a-fA-F_]+)
  | (?P<number>0[xX][0-9a-fA-F_]+|0[bB][01_]+|\d[\d_]*)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<quoted>`[^`]*`)
  | (?P<function>\$[a-z]+)
  | (?P<name>[A-Za-z_][A-Za-z0-9_$]*(?:\.[A-Za-z_][A-Za-z0-9_$]*)*)
  | (?P<op>\|\||&&|==|!=|<=|>=|[!<>+\-&|^()\[\]:,])
""", re.VERBOSE)

_FUNCTIONS = {"$isx": 1, "$isz": 1, "$past": 2, "$rose": 1, "$fell": 1, "$changed": 1, "$stable": 1}
_BASES = {"h": 16, "d": 10, "b": 2, "o": 8}
_LEVELS = [["||"], ["&&"], ["|"], ["^"], ["&"], ["==", "!="], ["<", ">", "<=", ">="], ["+", "-"]]
_LEVEL_OF = {op: level for level, ops in enumerate(_LEVELS) for op in ops}
_BUILDERS = {"||": "or_", "&&": "and_", "|": "bit_or", "^": "bit_xor", "&": "bit_and", "==": "eq_", "!=": "neq",
             "<": "lt_", ">": "gt_", "<=": "lte", ">=": "gte", "+": "add", "-": "sub"}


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


def _integer(kind, word, text, column):
    digits = word.replace("_", "")
    try:
        if kind == "sized":
            size, _, rest = digits.partition("'")
            rest = rest.lstrip("sS")
            value = int(rest[1:], _BASES[rest[0].lower()])
            if size and int(size) < 64:
                value &= (1 << int(size)) - 1
        else:
            value = int(digits, 0) if digits[:2].lower() in ("0x", "0b") else int(digits, 10)
    except ValueError:
        raise ConditionError(text, column, f"bad number {word!r}") from None
    if value >= 1 << 64:
        raise ConditionError(text, column, f"number {word!r} does not fit in 64 bits")
    return value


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
    stack, operators and open parentheses or function calls on the other."""

    def __init__(self, trace, text):
        self.trace, self.text = trace, text
        self.toks = _tokens(text)
        self.i = 0
        self.operands = []
        self.operators = []  # ("!",), ("binary", level, op), ("(", tok), ("call", tok)

    def peek(self):
        return self.toks[self.i]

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
            if word == "!":
                self.operators.append(("!",))
            elif word == "(":
                self.operators.append(("(", tok))
            elif kind == "function":
                if word not in _FUNCTIONS:
                    self.fail(tok, f"unknown function {word}; known: {', '.join(sorted(_FUNCTIONS))}")
                self.expect("(")
                self.operators.append(("call", tok))
            else:
                self.operands.append(self.primary(tok))
                self.selects()
                return

    def operator(self):
        """Reads what follows an operand: a binary operator (False), or
        closings up to one (False), or the end (True)."""
        while True:
            tok = self.peek()
            kind, word, col = tok
            if kind == "op" and word in _LEVEL_OF:
                self.take()
                level = _LEVEL_OF[word]
                self.reduce(lambda top: top[0] == "!" or (top[0] == "binary" and top[1] >= level))
                self.operators.append(("binary", level, word))
                return False
            if word in (")", ","):
                self.take()
                self.reduce(lambda top: top[0] in ("!", "binary"))
                opening = self.operators.pop() if self.operators else None
                if opening is None or (word == "," and (opening[0] != "call" or _FUNCTIONS[opening[1][1]] != 2)):
                    self.fail(tok, f"unexpected {word!r}")
                if opening[0] == "call":
                    back = 1
                    if word == ",":
                        back = self.small_int()
                        if back >= 1 << 63:
                            self.fail(opening[1], "$past distance too large")
                        self.expect(")")
                    self.operands.append(self.function(opening[1][1], self.operands.pop(), back))
                self.selects()
                continue
            if kind == "end":
                self.reduce(lambda top: top[0] in ("!", "binary"))
                if self.operators:
                    self.fail(tok, "expected ')', found the end")
                return True
            self.fail(tok, f"unexpected {word!r}")

    def reduce(self, applies):
        """Applies the operators on top of the stack while `applies` says so."""
        while self.operators and applies(self.operators[-1]):
            top = self.operators.pop()
            if top[0] == "!":
                self.operands.append(self.operands.pop().not_())
            else:
                right = self.operands.pop()
                left = self.operands.pop()
                self.operands.append(getattr(left, _BUILDERS[top[2]])(right))

    def small_int(self):
        tok = self.take()
        if tok[0] not in ("number", "sized"):
            self.fail(tok, f"expected a number, found {tok[1] or 'the end'!r}")
        return _integer(tok[0], tok[1], self.text, tok[2])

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
            self.operands[-1] = self.operands[-1].slice(high, low)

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
            return PyExpr.const_int(_integer(kind, word, self.text, col))
        if kind == "real":
            return PyExpr.const_float(float(word))
        if kind == "string":
            # Backslash escapes are read; every other character stays as typed.
            return PyExpr.const_str(word[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape"))
        self.fail(tok, f"expected a signal, a number or '(', found {word or 'the end'!r}")

    @staticmethod
    def function(name, arg, back):
        past = arg.rel_eval(-back)
        if name == "$isx":
            return arg.is_x()
        if name == "$isz":
            return arg.is_z()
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
