"""A condition language in SystemVerilog's expression syntax, with the
sequences and properties of its assertions, compiled to PyExpr trees over
one trace's signals.

    wavequery.compile(trace, "top.valid && !top.ready")
    wavequery.find(trace, "$rose(top.clk) && top.count == 8'hFF")
    wavequery.count(trace, "@(posedge top.clk) top.req ##[1:4] top.ack")
    wavequery.check(trace, "@(posedge top.clk) disable iff (top.rst) top.req |-> ##[1:4] top.ack")

The operators, their spellings, precedence and the PyExpr builders they
make come from the operator table of the native module (_core.operators()),
the one list of them. Operators bind as IEEE 1800 §11.3.2 orders them
(unary operators tightest, then * / %, + -, shifts, relations and inside,
equalities, &, ^ ~^, |, &&, ||, and ?: loosest), and the sequence and
property operators below them as §16.9 does ([* ] [= ] [-> ], ##,
throughout, within, intersect, not, and, or, |-> |=>); binary operators
associate left to right but for ?:, throughout and the implications.
Widths and signedness follow §11.6 and §11.8 (docs/conditions.md says how,
and what x and z do).

NAME is a hierarchical signal name: letters, digits, _ and $, in parts joined
by "."; a name with blanks or other characters is written quoted,
`top.count [7:0]`. A name followed by indices that together spell a signal's
name (top.mem[3], top.bus[7:0]) reads that signal; other indices select bits.
A name that ends in a range, as FST files keep them, is also found without
it. STRING is text in double quotes with backslash escapes.
"""

import dataclasses
import difflib
import re

from . import _core
from ._core import PyExpr, PyTrace
from .trace import window

__all__ = ["ConditionError", "CheckResult", "Failure", "compile", "find", "count", "check", "referenced_names"]


class ConditionError(ValueError):
    """A condition that does not parse, or names a signal the trace lacks."""

    def __init__(self, text, column, message):
        self.text, self.column = text, column
        super().__init__(f"{message} at column {column + 1}\n  {text}\n  {' ' * column}^")


# --- the operator table -------------------------------------------------------

def _table():
    """The condition language's spellings from the native operator table:
    prefix token -> (builder, level), infix token -> (level, builder, groups
    to the right), function name -> builder, and the other temporal
    spellings (##, repetitions, first_match, the implications) by token."""
    prefix, infix, functions, temporal = {"+": (None, 0)}, {}, {}, {}  # unary + changes nothing
    for kind, operands, shape, tokens, level, builder, rule, mask in _core.operators():
        for token in tokens.split():
            if shape == "Prefix":
                prefix[token] = (builder, level)
            elif shape in ("Infix", "InfixRight"):
                infix[token] = (level, builder, shape == "InfixRight")
            elif shape == "Function":
                functions[token] = builder
            elif rule == "Temporal":
                temporal[token] = (kind, level, builder)
    return prefix, infix, functions, temporal


_PREFIX, _INFIX, _TABLE_FUNCTIONS, _TEMPORAL = _table()
_INSIDE_LEVEL = _INFIX["<"][0]  # inside binds as the relations do
# Functions made from other operators, and how many arguments each takes.
_SUGAR = {"$past": 2, "$rose": 1, "$fell": 1, "$changed": 1, "$stable": 1, "$sampled": 1}
_FUNCTIONS = {**{name: 1 for name in _TABLE_FUNCTIONS if name.startswith("$")}, **_SUGAR}
# Words that are operators where an operator can stand (a bare name elsewhere).
_WORDS = {t for t in (*_INFIX, *_PREFIX) if t.isalpha()} | {"inside", "first_match", "disable"}
_BY_PROPERTY = {"seq_and": "prop_and", "seq_or": "prop_or"}  # `and`, `or` of properties

# Operators SystemVerilog has that a condition cannot use; assignments and
# increments change variables.
_UNSUPPORTED = ["<<<=", ">>>=", "<->", "<<=", ">>=", "->", "**", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=",
                "|=", "^=", "#-#", "#=#", ":=", ":/", "="]
_NEAR = {"=": "=="}
# Assertion constructs outside what a condition checks, by the word that starts them.
_UNSUPPORTED_WORDS = {
    **{w: f"{w} is not supported" for w in (
        "accept_on", "reject_on", "sync_accept_on", "sync_reject_on", "eventually", "s_eventually", "always",
        "s_always", "until", "s_until", "until_with", "s_until_with", "nexttime", "s_nexttime", "implies", "iff",
        "if", "case", "strong", "weak", "dist", "expect", "assert", "assume", "cover", "restrict")},
    "sequence": "sequence declarations are not supported", "endsequence": "sequence declarations are not supported",
    "property": "property declarations are not supported", "endproperty": "property declarations are not supported",
}

_OPERATORS = sorted({*(t for t in _PREFIX if not t.isalpha()), *(t for t in _INFIX if not t.isalpha()),
                     *_UNSUPPORTED, "==?", "!=?", "&&", "||", "(", ")", "[", "]", "{", "}", ":", ",", "?", "##",
                     "[*]", "[+]", "[*", "[->", "[=", "$", "@", "|->", "|=>"}, key=len, reverse=True)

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
# The comparisons in which a string may name an enumeration's value.
_EQUALITIES = {"logic_eq", "logic_neq", "case_eq", "case_neq"}


def _tokens(text):
    pos = 0
    out = []
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            # A declaration or statement (sequence ...; if ...;) says what it is.
            for kind, word, at in out:
                if kind == "name" and word in _UNSUPPORTED_WORDS:
                    raise ConditionError(text, at, _UNSUPPORTED_WORDS[word])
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


class _Temporal:
    """A sequence or a property while the parser builds it: its tree, and
    which it is (a boolean is a plain PyExpr)."""

    __slots__ = ("expr", "kind")

    def __init__(self, expr, kind):
        self.expr, self.kind = expr, kind


def _tree(x):
    return x.expr if isinstance(x, _Temporal) else x


def _is_property(x):
    return isinstance(x, _Temporal) and x.kind == "property"


class _Parser:
    """An operator-precedence parser with explicit stacks, so that no depth
    of nesting can exhaust Python's recursion limit: operands wait on one
    stack, operators and openings (parentheses, calls, braces, ?:, inside
    sets) on the other. An opening remembers where its operands begin.
    It reads the tokens [start, stop) of the text's."""

    def __init__(self, trace, text, toks, start=0, stop=None):
        self.trace, self.text = trace, text
        self.toks = toks[:len(toks) - 1 if stop is None else stop] + [("end", "", toks[stop][2] if stop is not None
                                                                        else len(text))]
        self.i = start
        self.operands = []
        # ("prefix", builder, tok, level), ("binary", level, builder, tok, extra), ("(", tok),
        # ("call", tok, base), ("?", tok), (":", tok), ("{", tok, base, count),
        # ("inside", tok, base), ("range", tok, base)
        self.operators = []
        self.unsized = {}  # the unsized number literals made, by id (kept, so that no id is reused)
        self.enums = {}  # signal leaves whose values have names: id -> (leaf, {value: name})
        self.strings = {}  # string literals: id -> (literal, text)
        self.first_temporal = None  # the first sequence or property operator's token

    def peek(self, ahead=0):
        return self.toks[min(self.i + ahead, len(self.toks) - 1)]

    def take(self):
        tok = self.toks[min(self.i, len(self.toks) - 1)]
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
        if tok[0] == "name" and word in _UNSUPPORTED_WORDS:
            self.fail(tok, _UNSUPPORTED_WORDS[word])
        if word == "@":
            self.fail(tok, "a clock belongs at the start of a condition; several clocks are not supported")
        near = _NEAR.get(word)
        self.fail(tok, f"operator {word!r} is not supported" + (f"; did you mean {near!r}?" if near else ""))

    def temporal(self, tok):
        if self.first_temporal is None:
            self.first_temporal = tok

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
            if (kind == "op" or (kind == "name" and word == "not")) and word in _PREFIX:
                builder, level = _PREFIX[word]
                if word == "not":
                    self.temporal(tok)
                self.operators.append(("prefix", builder, tok, level or 100))
            elif word == "(":
                self.operators.append(("(", tok))
            elif word == "{":
                self.brace(tok)
            elif word == "[" and self.in_set():
                self.operators.append(("range", tok, len(self.operands)))
            elif word == "##":
                # A sequence that begins with a delay: "##1 b" is "1 ##1 b".
                self.operands.append(PyExpr.const_bits("1"))
                self.i -= 1
                return
            elif kind == "function" or (kind == "name" and word == "first_match" and self.peek()[1] == "("):
                if word != "first_match" and word not in _FUNCTIONS:
                    self.fail(tok, f"unknown function {word}; known: {', '.join(sorted(_FUNCTIONS))}")
                if word == "first_match":
                    self.temporal(tok)
                self.expect("(")
                self.operators.append(("call", tok, len(self.operands)))
            elif (kind == "op" and word in _UNSUPPORTED) or word == "@" or \
                    (kind == "name" and word in _UNSUPPORTED_WORDS):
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

    def bounds(self, closing="]"):
        """m, m:n or m:$ up to `closing`, as (low, high), high None for $."""
        low = self.small_int()
        high = low
        if self.peek()[1] == ":":
            self.take()
            if self.peek()[1] == "$":
                self.take()
                high = None
            else:
                high = self.small_int()
        tok = self.peek()
        self.expect(closing)
        if high is not None and high < low:
            self.fail(tok, f"a range [{low}:{high}] ends below its start")
        return low, high

    def binary(self, tok, level, builder, right, extra=None):
        """Pushes a binary operator once those that bind at least as tightly are applied."""
        self.reduce(lambda top: (top[0] == "prefix" and top[3] >= level) or
                    (top[0] == "binary" and (top[1] > level or (top[1] == level and not right))))
        self.operators.append(("binary", level, builder, tok, extra))

    def operator(self):
        """Reads what follows an operand: a binary operator (False), or
        closings up to one (False), or the end (True)."""
        while True:
            tok = self.peek()
            kind, word, col = tok
            if word == "##":
                self.take()
                self.temporal(tok)
                if self.peek()[1] == "[":
                    self.take()
                    delay = self.bounds()
                elif self.peek()[1] in ("[*]", "[+]"):
                    delay = (0, None) if self.take()[1] == "[*]" else (1, None)
                else:
                    delay = (self.small_int(), None)
                    delay = (delay[0], delay[0])
                level = _TEMPORAL["##"][1]
                self.binary(tok, level, "delay", False, delay)
                return False
            if word in ("[*", "[->", "[=", "[*]", "[+]"):
                # A repetition of the boolean or sequence before it.
                self.take()
                self.temporal(tok)
                self.reduce(lambda top: (top[0] == "prefix" and top[3] >= 0) or (top[0] == "binary" and top[1] > 0))
                if word == "[*]":
                    low, high = 0, None
                elif word == "[+]":
                    low, high = 1, None
                else:
                    low, high = self.bounds()
                builder = _TEMPORAL["[*" if word in ("[*]", "[+]") else word][2]
                operand = self.operands.pop()
                if _is_property(operand) or (builder != "repeat" and isinstance(operand, _Temporal)):
                    self.fail(tok, f"{word} repeats a boolean" + (" or a sequence" if builder == "repeat" else ""))
                self.operands.append(_Temporal(getattr(_tree(operand), builder)(low, high), "sequence"))
                continue
            if (kind == "op" or (kind == "name" and word in _WORDS)) and word in _INFIX:
                self.take()
                level, builder, right = _INFIX[word]
                if level < 0:
                    self.temporal(tok)
                self.binary(tok, level, builder, right)
                return False
            if kind == "name" and word == "inside":
                self.take()
                self.reduce(lambda top: (top[0] == "prefix" and top[3] >= _INSIDE_LEVEL) or
                            (top[0] == "binary" and top[1] >= _INSIDE_LEVEL))
                self.expect("{")
                self.operators.append(("inside", tok, len(self.operands)))
                return False
            if word == "?":
                self.take()
                self.reduce(lambda top: (top[0] == "prefix" and top[3] >= 0) or (top[0] == "binary" and top[1] > 0))
                self.operators.append(("?", tok))
                return False
            if word == ":":
                self.take()
                self.reduce(lambda top: (top[0] == "prefix" and top[3] >= 0) or (top[0] == "binary" and top[1] > 0)
                            or top[0] == ":")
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
            if (kind == "op" and word in _UNSUPPORTED) or word == "@" or (kind == "name" and word in _UNSUPPORTED_WORDS):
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
            if kind == "(" and word == ",":
                self.fail(tok, "local variables in sequences are not supported")
            if kind in ("?", "range", "range:") or (kind and word == "end"):
                self.unclosed(opening, tok)
            self.fail(tok, f"unexpected {word!r}")
        if word == ",":
            name = opening[1][1] if kind == "call" else None
            if kind == "call" and (_FUNCTIONS.get(name) != 2 or len(self.operands) - opening[2] != 1):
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

    def boolean(self, x, tok, what):
        """A boolean operand: a sequence, a property or a range is refused."""
        if isinstance(x, tuple):
            self.fail(tok, "a range outside an inside set")
        if isinstance(x, _Temporal):
            self.fail(tok, f"a {x.kind} cannot be an operand of {what}")
        return x

    def concatenation(self, opening):
        _, tok, base, count = opening
        parts = self.operands[base:]
        del self.operands[base:]
        if not parts:
            self.fail(tok, "an empty concatenation")
        parts = [self.boolean(p, tok, "a concatenation") for p in parts]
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
        value = self.boolean(self.operands.pop(), inside_tok, "inside")
        found = None
        for item in items:
            if isinstance(item, tuple):
                lo = self.boolean(item[1], inside_tok, "inside")
                hi = self.boolean(item[2], inside_tok, "inside")
                test = value.greater_eq(lo).vec_and(value.less_eq(hi))
            else:
                test = value.wild_eq(self.boolean(item, inside_tok, "inside"))
            found = test if found is None else found.vec_or(test)
        return found

    def reduce(self, applies):
        """Applies the operators on top of the stack while `applies` says so."""
        while self.operators and applies(self.operators[-1]):
            top = self.operators.pop()
            if top[0] == "prefix":
                operand = self.operands.pop()
                if top[1] is None:
                    self.operands.append(operand)
                elif top[1] == "prop_not":
                    self.operands.append(_Temporal(_tree(operand).prop_not(), "property"))
                else:
                    self.operands.append(getattr(self.boolean(operand, top[2], repr(top[2][1])), top[1])())
            elif top[0] == ":":
                otherwise = self.boolean(self.operands.pop(), top[1], "'?:'")
                then = self.boolean(self.operands.pop(), top[1], "'?:'")
                self.operands.append(self.boolean(self.operands.pop(), top[1], "'?:'").cond(then, otherwise))
            else:
                right = self.operands.pop()
                left = self.operands.pop()
                self.operands.append(self.apply(top, left, right))

    def enum_literal(self, operand, other, tok):
        """A string compared with a signal whose values have names is the
        value of that name, matched without regard to case as VHDL
        identifiers are (state == "IDLE")."""
        if id(operand) not in self.strings or id(other) not in self.enums:
            return operand
        text = self.strings[id(operand)][1]
        names = self.enums[id(other)][1]
        found = [value for value, literal in names.items() if literal.lower() == text.lower()]
        if not found:
            self.fail(tok, f"{text!r} names no value of the signal (it has {', '.join(names.values())})")
        return PyExpr.const_int(found[0])

    def apply(self, top, left, right):
        """A binary operator over two operands, whichever kind each is."""
        _, level, builder, tok, extra = top
        if isinstance(left, tuple) or isinstance(right, tuple):
            self.fail(tok, "a range outside an inside set")
        if level > 0:  # an expression operator
            if builder in _EQUALITIES:
                left, right = self.enum_literal(left, right, tok), self.enum_literal(right, left, tok)
            return getattr(self.boolean(left, tok, repr(tok[1])), builder)(self.boolean(right, tok, repr(tok[1])))
        if builder in ("implies", "implies_next"):
            if _is_property(left):
                self.fail(tok, f"the left of {tok[1]} is a sequence, not a property")
            return _Temporal(getattr(_tree(left), builder)(_tree(right)), "property")
        if builder in _BY_PROPERTY and (_is_property(left) or _is_property(right)):
            return _Temporal(getattr(_tree(left), _BY_PROPERTY[builder])(_tree(right)), "property")
        if _is_property(left) or _is_property(right):
            self.fail(tok, f"{tok[1]} takes sequences, not properties")
        if builder == "throughout" and isinstance(left, _Temporal):
            self.fail(tok, "the left of throughout is a boolean")
        if builder == "delay":
            return _Temporal(_tree(left).delay(_tree(right), *extra), "sequence")
        return _Temporal(getattr(_tree(left), builder)(_tree(right)), "sequence")

    def small_int(self):
        tok = self.take()
        if tok[0] not in ("number", "sized"):
            self.fail(tok, f"expected a number, found {tok[1] or 'the end'!r}")
        return _plain_integer(tok[1], self.text, tok[2])

    def selects(self):
        """Bit selects [n] and fields [n:m] after an operand."""
        while self.peek()[1] == "[":
            tok = self.take()
            high = self.small_int()
            low = high
            if self.peek()[1] == ":":
                self.take()
                low = self.small_int()
            self.expect("]")
            if high >= 1 << 32 or low >= 1 << 32:
                self.fail(self.peek(), "bit index too large")
            self.operands[-1] = self.boolean(self.operands[-1], tok, "a bit select").select(high, low)

    def signal(self, name, tok):
        # An indexed name that is a signal's name (mem[3], bus[7:0]) reads that
        # signal; indices after the longest such name select bits.
        if name.endswith((".triggered", ".matched")):
            self.fail(tok, f"the {name[name.rindex('.'):]} method is not supported")
        ident, text, at = self.trace.signal_id(name), name, self.i
        end = at
        while group := _index_group(self.toks, end):
            # the names the file has, never one read as its whole range (d[1:1] selects a bit of d)
            text, end = text + group[0], group[1]
            if (found := PyTrace.signal_id(self.trace, text)) is not None:
                ident, at = found, end
        if ident is None:
            close = difflib.get_close_matches(text, self.trace.signal_names(), n=3, cutoff=0.6)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            self.fail(tok, f"unknown signal {text!r}{hint}")
        self.i = at
        leaf = PyExpr.signal(ident)
        if text == name and (names := PyTrace.enum_names(self.trace, name)):
            self.enums[id(leaf)] = (leaf, names)
        return leaf

    def primary(self, tok):
        kind, word, col = tok
        if kind == "name":
            if word in _UNSUPPORTED_WORDS:
                self.fail(tok, _UNSUPPORTED_WORDS[word])
            if word == "disable" and self.peek()[1] == "iff":
                self.fail(tok, "disable iff belongs at the start of a property")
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
            text = word[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
            literal = PyExpr.const_str(text)
            self.strings[id(literal)] = (literal, text)
            return literal
        if kind == "op" and word in _INFIX:
            self.fail(tok, f"expected an operand before {word!r}")
        self.fail(tok, f"expected a signal, a number or '(', found {word or 'the end'!r}")

    def function(self, tok, args):
        name = tok[1]
        if name == "first_match":
            if len(args) != 1 or _is_property(args[0]):
                self.fail(tok, "first_match takes one sequence")
            return _Temporal(_tree(args[0]).first_match(), "sequence")
        if len(args) != 1 and not (name == "$past" and len(args) == 2):
            self.fail(tok, f"{name} takes {'one or two arguments' if name == '$past' else 'one argument'}")
        arg = self.boolean(args[0], tok, name)
        if name in _TABLE_FUNCTIONS:
            return getattr(arg, _TABLE_FUNCTIONS[name])()
        if name == "$sampled":
            return arg  # under a clock every operand is sampled
        back = 1
        if len(args) == 2:
            back = self.constant_int(self.boolean(args[1], tok, name), tok)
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


_EDGES = {"posedge": "posedge", "negedge": "negedge", "edge": "edge"}


def _clock(trace, text, toks, start, stop):
    """The clocking event in toks[start:stop]: [posedge|negedge|edge] expr
    [iff expr], as (clock, edge, iff)."""
    edge = "any"
    if toks[start][0] == "name" and toks[start][1] in _EDGES:
        edge = _EDGES[toks[start][1]]
        start += 1
    iff_at = None
    depth = 0
    for k in range(start, stop):
        word = toks[k][1]
        depth += (word in ("(", "{", "[")) - (word in (")", "}", "]"))
        if depth == 0 and toks[k][0] == "name" and word == "iff":
            iff_at = k
            break
    if start >= (iff_at if iff_at is not None else stop):
        raise ConditionError(text, toks[start][2], "expected the clock's signal")
    clock = _Parser(trace, text, toks, start, iff_at if iff_at is not None else stop).parse()
    iff = _Parser(trace, text, toks, iff_at + 1, stop).parse() if iff_at is not None else None
    for part in (clock, iff):
        if isinstance(part, _Temporal):
            raise ConditionError(text, toks[start][2], "a clocking event is an expression")
    return clock, edge, iff


def _closing(text, toks, k):
    """The index of the ")" that closes the "(" at toks[k]."""
    depth = 0
    for j in range(k, len(toks)):
        depth += (toks[j][1] == "(") - (toks[j][1] == ")")
        if depth == 0:
            return j
    raise ConditionError(text, toks[-1][2], "expected ')', found the end")


def _compile(trace, text, clock=None):
    """The tree of a condition, and whether it is a property."""
    toks = _tokens(text)
    start, clocking = 0, None
    if toks[0][1] == "@":
        if toks[1][1] != "(":
            raise ConditionError(text, toks[1][2], "expected '(' after '@'")
        close = _closing(text, toks, 1)
        clocking = _clock(trace, text, toks, 2, close)
        start = close + 1
    elif clock is not None:
        if not isinstance(clock, str):
            raise TypeError(f"clock must be str, not {type(clock).__name__}")
        clock_toks = _tokens(clock)
        try:
            clocking = _clock(trace, clock, clock_toks, 0, len(clock_toks) - 1)
        except ConditionError as err:
            raise ConditionError(clock, err.column, str(err).splitlines()[0].rsplit(" at column", 1)[0]) from None
    disable = None
    if toks[start][0] == "name" and toks[start][1] == "disable":
        if not (toks[start + 1][0] == "name" and toks[start + 1][1] == "iff" and toks[start + 2][1] == "("):
            raise ConditionError(text, toks[start][2], "expected 'disable iff (condition)'")
        close = _closing(text, toks, start + 2)
        disable = _Parser(trace, text, toks, start + 3, close).parse()
        if isinstance(disable, _Temporal):
            raise ConditionError(text, toks[start][2], "disable iff takes an expression")
        start = close + 1
        if clocking is None:
            raise ConditionError(text, toks[start - 1][2], "disable iff needs a clock: @(posedge ...) or clock=")
    parser = _Parser(trace, text, toks, start)
    body = parser.parse()
    if isinstance(body, tuple):
        raise ConditionError(text, toks[start][2], "a range outside an inside set")
    is_property = _is_property(body) or disable is not None
    if clocking is None:
        if isinstance(body, _Temporal):
            raise ConditionError(text, parser.first_temporal[2],
                                 f"{parser.first_temporal[1]} needs a clock: @(posedge ...) or clock=")
        return body, False
    tree = _tree(body)
    if disable is not None:
        tree = tree.disable_iff(disable)
    clock_expr, edge, iff = clocking
    return tree.clocked(clock_expr, edge, iff), is_property


_EMPTY = _core.PyTrace.from_vcd_string("$enddefinitions $end\n#0\n")


def compile(trace, text, clock=None):  # noqa: A001 - mirrors re.compile
    """The PyExpr tree of a condition over `trace`'s signals; ConditionError
    (a ValueError) with the column of the problem otherwise. A condition
    that begins with a clocking event (@(posedge top.clk)), or is given one
    as `clock` ("posedge top.clk"), is read on the clock's ticks; its
    searches give the ticks where it holds, or where a sequence's match
    ends."""
    if not isinstance(text, str):
        raise TypeError(f"condition must be str, not {type(text).__name__}")
    return _compile(trace, text, clock)[0]


def find(trace, text, form="list", *, clock=None, start=None, end=None):
    """The time indices where the condition holds, searched on all cores: a
    list of ints (form="list"), an Array of every index (form="array"), or an
    Array of [begin, end) rows (form="runs"); numpy.asarray wraps an Array
    without a copy. `start` and `end` (indices, or times such as "1.5us")
    limit the search to [start, end)."""
    if form not in ("list", "array", "runs"):
        raise ValueError(f"form must be 'list', 'array' or 'runs', not {form!r}")
    expr = compile(trace, text, clock)
    if form == "list" and start is None and end is None:
        return trace.parallel_find(expr)
    start, end = window(trace, start, end)
    found = PyTrace.find_runs(trace, expr, start, end) if form == "runs" else PyTrace.find_array(trace, expr, start, end)
    return found.tolist() if form == "list" else found


def count(trace, text, *, clock=None, start=None, end=None):
    """How many time indices the condition holds at (in [start, end), given
    as indices or times, when given)."""
    expr = compile(trace, text, clock)
    if start is None and end is None:
        return trace.parallel_count(expr)
    return sum(e - b for b, e in PyTrace.find_runs(trace, expr, *window(trace, start, end)).tolist())


@dataclasses.dataclass(frozen=True)
class Failure:
    """An attempt that failed: the tick it began at and the tick its
    failure became certain, as indices and as times."""

    start: int
    end: int
    start_time: int
    end_time: int


@dataclasses.dataclass(frozen=True)
class CheckResult:
    """What an attempt of a property at every tick of its clock gave. Each
    attempt is vacuous (its antecedent never matched), passed, failed,
    disabled (its disable condition held from its start to its end) or
    pending (the trace ended first; not a failure). `failures` are the first
    ones in the order they failed. True when nothing failed."""

    property: str
    attempts: int
    passed: int
    vacuous: int
    failed: int
    disabled: int
    pending: int
    failures: list
    unit: object = None

    def __bool__(self):
        return self.failed == 0

    def __repr__(self):
        head = (f"<CheckResult {'FAILED' if self.failed else 'ok'}: {self.property!r}: {self.attempts:,} attempts, "
                f"{self.passed:,} passed, {self.vacuous:,} vacuous, {self.failed:,} failed, "
                f"{self.disabled:,} disabled, {self.pending:,} pending")
        if not self.failures:
            return head + ">"
        unit = f" {self.unit}" if self.unit else ""
        shown = ", ".join(f"{f.start}..{f.end} ({f.start_time}{unit}..{f.end_time}{unit})" for f in self.failures[:3])
        more = f", +{len(self.failures) - 3} more" if len(self.failures) > 3 else ""
        return f"{head}; first failures at indices {shown}{more}>"


def check(trace, text, *, clock=None, limit=1000, start=None, end=None):
    """Checks a property (a sequence, implications |-> and |=>, not, and, or,
    disable iff) with an attempt at every tick of its clock, on all cores,
    as an assertion would over the whole trace; given `start` or `end`
    (indices, or times such as "1.5us"), only the attempts at ticks in
    [start, end), each followed as far as the trace goes."""
    if not isinstance(limit, int) or isinstance(limit, bool) or limit < 0:
        raise ValueError(f"limit must be an int from 0 up, not {limit!r}")
    expr = compile(trace, text, clock)
    attempts, passed, vacuous, failed, disabled, pending, failures = PyTrace.check(trace, expr, limit,
                                                                                   *window(trace, start, end))
    scale = trace.timescale()
    unit = f"{scale[0]} {scale[1]}" if scale and scale[0] != 1 else (scale[1] if scale else None)
    return CheckResult(text, attempts, passed, vacuous, failed, disabled, pending,
                       [Failure(s, e, trace.timestamp(s), trace.timestamp(e)) for s, e in failures], unit)
