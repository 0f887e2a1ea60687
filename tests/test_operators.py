"""The SystemVerilog operators: one table of cases run through every
evaluator (one index at a time, in batches, over bit masks) and the slow
reference; the parser's precedence against parenthesised forms; Icarus
Verilog as a second opinion on random expressions; and the operator table
against what is written from it."""

import os
import random
import shutil
import subprocess
import sys

import pytest

import wavequery
from conftest import ROOT
from reference import as_py, evaluate, reference_parse, sv_self_type, truthy
from test_search import build
from wavequery import PyExpr, PyTrace

# Operands: a (8 bits), b (4 bits), w (70 bits), d (1 bit), s (a string).
HEADER = ("$scope module t $end\n$var wire 8 ! a $end\n$var wire 4 \" b $end\n$var wire 70 # w $end\n"
          "$var wire 1 $ d $end\n$var string 1 % s $end\n$upscope $end\n$enddefinitions $end\n")
CODES = {"a": "!", "b": '"', "w": "#", "d": "$", "s": "%"}
IDS = {"a": 0, "b": 1, "w": 2, "d": 3, "s": 4}


def change(name, value):
    """A VCD change line: value as digits (str) or a number."""
    if name == "s":
        return f"s{value} {CODES[name]}"
    digits = value if isinstance(value, str) else format(value, "b")
    if name == "d" and digits in ("0", "1", "x", "z"):
        return digits + CODES[name]
    return f"b{digits} {CODES[name]}"


def sig(name):
    return ("signal", IDS[name])


def num(value, width=32, signed=True):
    return ("bits", format(value & ((1 << width) - 1), f"0{width}b"), signed)


def bits(text, signed=False):
    return ("bits", text, signed)


# (name, tree, operand values {signal: value}, expected value: int, None for x or no value)
CASES = [
    ("~ of 4 bits", ("bit_not", sig("b")), {"b": "0101"}, 0b1010),
    ("~ in a wider context", ("logic_eq", ("bit_not", sig("b")), num(10)), {"b": "0101"}, 0),
    ("~ x bit", ("bit_not", sig("b")), {"b": "01x1"}, None),
    ("- wraps at the width", ("negate", sig("b")), {"b": 1}, 15),
    ("& reduce", ("reduce_and", sig("b")), {"b": "1111"}, 1),
    ("& reduce with a 0 beside x", ("reduce_and", sig("b")), {"b": "x011"}, 0),
    ("| reduce x", ("reduce_or", sig("b")), {"b": "0x00"}, None),
    ("| reduce 1 beside x", ("reduce_or", sig("b")), {"b": "1x00"}, 1),
    ("^ reduce", ("reduce_xor", sig("a")), {"a": 0b10110}, 1),
    ("~^ reduce", ("reduce_xnor", sig("a")), {"a": 0b10110}, 0),
    ("~& reduce", ("reduce_nand", sig("b")), {"b": "1111"}, 0),
    ("~| reduce", ("reduce_nor", sig("b")), {"b": "0000"}, 1),
    ("+ at 8 bits wraps", ("plus", sig("a"), bits("00000001")), {"a": 255}, 0),
    ("+ in a 32-bit context", ("logic_eq", ("plus", sig("a"), sig("a")), num(510)), {"a": 255}, 1),
    ("+ with x", ("plus", sig("a"), num(1)), {"a": "1x"}, None),
    ("- below 0", ("minus", sig("b"), bits("0001")), {"b": 0}, 15),
    ("* ", ("mul", sig("a"), sig("b")), {"a": 20, "b": 5}, 100),
    ("/ ", ("div", sig("a"), sig("b")), {"a": 200, "b": 7}, 28),
    ("% ", ("mod", sig("a"), sig("b")), {"a": 200, "b": 7}, 4),
    ("/ by 0", ("div", sig("a"), sig("b")), {"a": 200, "b": 0}, None),
    ("signed /", ("div", ("as_signed", sig("a")), ("as_signed", bits("11111110"))), {"a": 0b11111000}, 4),
    ("signed %", ("mod", ("as_signed", sig("a")), num(3)), {"a": 0b11111000}, 2**32 - 2),  # -8 % 3 is -2
    ("<<", ("shl", sig("b"), num(2)), {"b": 0b0111}, 0b1100),
    ("<< in a wider context", ("logic_eq", ("shl", sig("b"), num(2)), num(28)), {"b": 0b0111}, 1),
    (">>", ("shr", sig("a"), num(3)), {"a": 0b10110000}, 0b10110),
    (">>> unsigned", ("ashr", sig("a"), num(4)), {"a": 0b10000000}, 0b1000),
    (">>> signed", ("ashr", ("as_signed", sig("a")), num(4)), {"a": 0b10000000}, 0b11111000),
    (">>> made unsigned by its context", ("logic_eq", ("ashr", ("as_signed", sig("a")), num(4)), bits("11111000")),
     {"a": 0b10000000}, 0),
    ("shift by x", ("shl", sig("a"), sig("b")), {"a": 1, "b": "x"}, None),
    ("shift of x bits", ("shr", sig("b"), num(1)), {"b": "x100"}, None),
    ("<<< past the width", ("ashl", sig("b"), num(9)), {"b": 15}, 0),
    ("< unsigned", ("less", sig("a"), num(3)), {"a": 200}, 0),
    ("< signed", ("less", ("as_signed", sig("a")), num(3)), {"a": 200}, 1),
    ("< with x", ("less", sig("a"), num(3)), {"a": "x"}, None),
    (">=", ("greater_eq", sig("a"), sig("b")), {"a": 9, "b": 9}, 1),
    ("== x unknown", ("logic_eq", sig("b"), bits("0101")), {"b": "01x1"}, None),
    ("== known mismatch beside x", ("logic_eq", sig("b"), bits("0101")), {"b": "11x1"}, 0),
    ("!= x unknown", ("logic_neq", sig("b"), num(1)), {"b": "x"}, None),
    ("== no value", ("logic_eq", sig("a"), num(0)), {}, None),
    ("== wide", ("logic_eq", sig("w"), bits("1" + "0" * 68 + "1")), {"w": "1" + "0" * 68 + "1"}, 1),
    ("== wide, low word alike", ("logic_eq", sig("w"), num(1)), {"w": "1" + "0" * 68 + "1"}, 0),
    ("=== x", ("case_eq", sig("b"), bits("01x1")), {"b": "01x1"}, 1),
    ("=== z against x", ("case_eq", sig("b"), bits("01x1")), {"b": "01z1"}, 0),
    ("!== short x", ("case_neq", sig("b"), bits("xx1")), {"b": "x1"}, 1),
    ("=== no value is all x", ("case_eq", sig("b"), ("fill", "x")), {}, 1),
    ("==? x on the right", ("wild_eq", sig("b"), bits("1x0z")), {"b": "1101"}, 1),
    ("==? x on the left", ("wild_eq", sig("b"), bits("1100")), {"b": "1x00"}, None),
    ("==? x on the left, mismatch", ("wild_eq", sig("b"), bits("1101")), {"b": "1x00"}, 0),
    ("!=?", ("wild_neq", sig("b"), bits("1xx0")), {"b": "0110"}, 1),
    ("==? known bits", ("wild_eq", sig("b"), bits("0101")), {"b": 5}, 1),
    ("==? constant wider than the signal", ("wild_neq", sig("b"), num(21)), {"b": 5}, 1),
    ("& with 0 beside x", ("vec_and", sig("b"), bits("0011")), {"b": "x101"}, 1),
    ("& with 1 beside x", ("vec_and", sig("b"), bits("1011")), {"b": "x101"}, None),
    ("| with 1 beside x", ("vec_or", sig("b"), bits("1000")), {"b": "x101"}, 0b1101),
    ("^", ("vec_xor", sig("a"), sig("b")), {"a": 0b1010, "b": 0b0110}, 0b1100),
    ("~^", ("vec_xnor", sig("b"), bits("0110")), {"b": 0b1010}, 0b0011),
    ("?: known", ("cond", sig("d"), sig("a"), sig("b")), {"d": "1", "a": 7, "b": 3}, 7),
    ("?: x merges", ("cond", sig("d"), bits("1100"), bits("1010")), {"d": "x"}, None),
    ("?: x merges alike bits", ("logic_eq", ("select", ("cond", sig("d"), bits("1100"), bits("1010")), 3, 3),
                                num(1)), {"d": "x"}, 1),
    ("{}", ("concat", sig("b"), sig("d")), {"b": 0b1011, "d": "0"}, 0b10110),
    ("{} wide", ("logic_eq", ("concat", sig("w"), sig("b")), bits("1" + "0" * 68 + "1" + "0011")),
     {"w": "1" + "0" * 68 + "1", "b": 3}, 1),
    ("{n{}}", ("replicate", sig("b"), 3), {"b": 0b1001}, 0b100110011001),
    ("[h:l]", ("select", sig("a"), 6, 3), {"a": 0b01011000}, 0b1011),
    ("[h:l] past the width", ("select", sig("b"), 5, 2), {"b": 0b1111}, None),
    ("[h] of a wide value", ("select", sig("w"), 69, 69), {"w": "1" + "0" * 69}, 1),
    ("$countones", ("count_ones", sig("a")), {"a": 0b10110110}, 5),
    ("$countones skips x", ("count_ones", sig("b")), {"b": "1x1z"}, 2),
    ("$onehot", ("one_hot", sig("a")), {"a": 0b00100000}, 1),
    ("$onehot of none", ("one_hot", sig("a")), {"a": 0}, 0),
    ("$onehot0 of none", ("one_hot0", sig("a")), {"a": 0}, 1),
    ("$isunknown", ("is_unknown", sig("b")), {"b": "00z0"}, 1),
    ("$isunknown of no value", ("is_unknown", sig("b")), {}, 1),
    ("$unsigned", ("less", ("as_unsigned", ("as_signed", sig("a"))), num(0)), {"a": 200}, 0),
    ("'1 fills", ("logic_eq", sig("a"), ("fill", "1")), {"a": 255}, 1),
    ("a string meets bits", ("logic_eq", sig("a"), ("const", ("T", "A"))), {"a": 65}, 1),
    ("a string meets a string", ("logic_eq", sig("s"), ("const", ("T", "IDLE"))), {"s": "IDLE"}, 1),
    ("and of vector results", ("and", ("less", sig("a"), num(3)), ("logic_eq", sig("b"), num(1))),
     {"a": 1, "b": 1}, 1),
    ("not of x is true", ("not", ("logic_eq", sig("a"), num(0))), {}, 1),
]


def vcd_of(steps, every=1):
    """A VCD holding each step's values for `every` time stamps."""
    lines = [HEADER]
    for k, values in enumerate(steps):
        lines.append(f"#{k * every}")
        lines += [change(n, v) for n, v in values.items()]
    return "\n".join(lines) + "\n"


def widths_of(vars_):
    widths = {}
    for ident, width in vars_.values():
        widths[ident] = max(widths.get(ident, 0), width)
    return widths


def reference_truth(text):
    _, _, stamps, vars_, grid, _ = reference_parse(text)
    return grid, widths_of(vars_), max(len(stamps) - 1, 0)


@pytest.mark.parametrize("tree,values,want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_operator_cases_in_every_evaluator(tree, values, want):
    expr = build(tree)
    one = vcd_of([values])
    grid, widths, m = reference_truth(one)
    assert as_py(evaluate(tree, grid, 0, m, widths)) == want
    assert PyTrace.from_vcd_string(one).eval_expr(expr, 0) == want
    # The same values against others, changing at every stamp (bit masks where
    # the tree has that form, batches elsewhere) and every 300 (at changes).
    others = {name: ("0" if name == "d" else "IDLE" if name == "s" else 0) for name in values}
    for every in (1, 300):
        text = vcd_of([values, others] * 200, every)
        grid, widths, m = reference_truth(text)
        trace = PyTrace.from_vcd_string(text)
        assert trace.find(expr) == [i for i in range(m + 1) if truthy(evaluate(tree, grid, i, m, widths))]


PRECEDENCE = [
    ("t.a + t.b * 2", "t.a + (t.b * 2)"),
    ("t.a - t.b - 1", "(t.a - t.b) - 1"),
    ("t.a << 1 + 1", "t.a << (1 + 1)"),
    ("t.a < t.b << 2", "t.a < (t.b << 2)"),
    ("t.a == t.b < 3", "t.a == (t.b < 3)"),
    ("t.a & t.b == 2", "t.a & (t.b == 2)"),
    ("t.a ^ t.b & 3", "t.a ^ (t.b & 3)"),
    ("t.a | t.b ^ 3", "t.a | (t.b ^ 3)"),
    ("t.a ~^ t.b | 3", "(t.a ~^ t.b) | 3"),
    ("t.d && t.a | t.b", "t.d && (t.a | t.b)"),
    ("t.d || t.d && t.a", "t.d || (t.d && t.a)"),
    ("t.d ? t.a : t.b ? 1 : 2", "t.d ? t.a : (t.b ? 1 : 2)"),
    ("t.d || t.a ? 1 : 2", "(t.d || t.a) ? 1 : 2"),
    ("-t.a + 1", "(-t.a) + 1"),
    ("~t.a & t.b", "(~t.a) & t.b"),
    ("&t.a | t.b", "(&t.a) | t.b"),
    ("!t.a == 0", "(!t.a) == 0"),
    ("t.a inside {1, 2} == 1", "(t.a inside {1, 2}) == 1"),
    ("t.a + 1 inside {3}", "(t.a + 1) inside {3}"),
    ("t.a === t.b !== 1", "(t.a === t.b) !== 1"),
    ("t.a * t.b % 7 / 2", "((t.a * t.b) % 7) / 2"),
    ("{t.a, t.b}[3:0] == t.b", "({t.a, t.b}[3:0]) == t.b"),
]


@pytest.mark.parametrize("text,grouped", PRECEDENCE, ids=[p[0] for p in PRECEDENCE])
def test_precedence_as_parentheses_give_it(text, grouped):
    rng = random.Random(5)
    steps = [{"a": rng.getrandbits(8), "b": rng.getrandbits(4), "d": str(rng.getrandbits(1))} for _ in range(64)]
    trace = PyTrace.from_vcd_string(vcd_of(steps))
    a, b = wavequery.compile(trace, text), wavequery.compile(trace, grouped)
    assert [trace.eval_expr(a, i) for i in range(64)] == [trace.eval_expr(b, i) for i in range(64)]


def test_the_operator_table_is_written_out():
    out = subprocess.run([sys.executable, str(ROOT / "tools" / "operator_table.py"), "--check"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


def test_the_condition_language_takes_its_operators_from_the_table():
    table = wavequery._core.operators()
    assert [row[0] for row in table][:22] == [
        "Signal", "Const", "RelEval", "Not", "And", "Or", "Eq", "Neq", "Gt", "Lt", "Gte", "Lte", "Add", "Sub",
        "BitAnd", "BitOr", "BitXor", "Slice", "Signed", "IsX", "IsZ", "AlwaysTrue"]
    from wavequery import condition
    spelled = {t: row[5] for row in table if row[2] in ("Infix", "InfixRight") for t in row[3].split()}
    assert {t: b for t, (_, b, _) in condition._INFIX.items()} == spelled
    assert all(hasattr(PyExpr, row[5]) for row in table)


# --- Icarus Verilog as a second opinion ------------------------------------------

OPERANDS = {"a": 8, "b": 4, "c": 6, "d": 1, "w": 70}
UNARY = ["~", "-", "&", "~&", "|", "~|", "^", "~^"]
BINARY = ["+", "-", "<<", ">>", "<<<", ">>>", "<", "<=", ">", ">=", "==", "!=", "===", "!==", "==?", "!=?",
          "&", "^", "~^", "|"]
ARITHMETIC = ["*", "/", "%"]  # kept to 64 bits here: not where a 70-bit operand can widen the context


class Expressions:
    """Random SystemVerilog expressions over the operands, each as (Verilog
    text, condition text, reference tree): the same text but for names (the
    condition's are t.a, ...) and inside, which Icarus 11 lacks and is written
    out as the standard defines it."""

    def __init__(self, rng, wide):
        self.rng, self.wide = rng, wide
        self.sized = 0  # inside a concatenation, which takes no unsized number

    def leaf(self):
        rng = self.rng
        pick = rng.random()
        if self.sized and 0.5 <= pick < 0.7 or self.sized and pick >= 0.9:
            pick = 0.8
        if pick < 0.5:
            names = [n for n in OPERANDS if self.wide or n != "w"]
            name = rng.choice(names)
            return name, f"t.{name}", ("signal", list(OPERANDS).index(name))
        if pick < 0.7:
            value = rng.randrange(0, 300)
            return str(value), str(value), num(value)
        if pick < 0.9:
            width = rng.randint(1, 8)
            digits = "".join(rng.choice("0101xz") for _ in range(width))
            text = f"{width}'b{digits}"
            return text, text, bits(digits)
        fill = rng.choice("01xz")
        return f"'{fill}", f"'{fill}", ("fill", fill)

    def signal_only(self):
        names = [n for n in OPERANDS if self.wide or n != "w"]
        name = self.rng.choice(names)
        return name, f"t.{name}", ("signal", list(OPERANDS).index(name))

    def expression(self, depth):
        rng = self.rng
        if depth == 0 or rng.random() < 0.2:
            return self.leaf()
        form = rng.random()
        if form < 0.15:
            op = rng.choice(UNARY)
            v, c, t = self.expression(depth - 1)
            kind = {"~": "bit_not", "-": "negate", "&": "reduce_and", "~&": "reduce_nand", "|": "reduce_or",
                    "~|": "reduce_nor", "^": "reduce_xor", "~^": "reduce_xnor"}[op]
            return f"({op}{v})", f"({op}{c})", (kind, t)
        if form < 0.6:
            op = rng.choice(BINARY + ([] if self.wide else ARITHMETIC))
            (va, ca, ta), (vb, cb, tb) = self.expression(depth - 1), self.expression(depth - 1)
            if op in ("<<", ">>", "<<<", ">>>"):
                n = rng.randrange(0, 12)
                vb, cb, tb = (f"4'd{n}", f"4'd{n}", bits(format(n, "04b"))) if rng.random() < 0.7 else \
                    self.signal_only()
            kinds = {"+": "plus", "-": "minus", "*": "mul", "/": "div", "%": "mod", "<<": "shl", ">>": "shr",
                     "<<<": "ashl", ">>>": "ashr", "<": "less", "<=": "less_eq", ">": "greater", ">=": "greater_eq",
                     "==": "logic_eq", "!=": "logic_neq", "===": "case_eq", "!==": "case_neq", "==?": "wild_eq",
                     "!=?": "wild_neq", "&": "vec_and", "^": "vec_xor", "~^": "vec_xnor", "|": "vec_or"}
            return f"({va} {op} {vb})", f"({ca} {op} {cb})", (kinds[op], ta, tb)
        if form < 0.7:
            # A known choice: Icarus merges two z bits into z where the standard says x.
            (vc, cc, tc), (va, ca, ta), (vb, cb, tb) = (self.expression(depth - 1) for _ in range(3))
            return (f"(({vc} !== 'x) ? {va} : {vb})", f"(({cc} !== 'x) ? {ca} : {cb})",
                    ("cond", ("case_neq", tc, ("fill", "x")), ta, tb))
        if form < 0.77:
            self.sized += 1
            (va, ca, ta), (vb, cb, tb) = self.expression(depth - 1), self.expression(depth - 1)
            self.sized -= 1
            if rng.random() < 0.3:
                n = rng.randint(1, 3)
                return f"{{{n}{{{va}, {vb}}}}}", f"{{{n}{{{ca}, {cb}}}}}", ("replicate", ("concat", ta, tb), n)
            return f"{{{va}, {vb}}}", f"{{{ca}, {cb}}}", ("concat", ta, tb)
        if form < 0.84:
            name, cname, tree = self.signal_only()
            width = OPERANDS[name]
            high = rng.randrange(0, width + 2)
            low = rng.randrange(0, high + 1)
            return f"{name}[{high}:{low}]", f"{cname}[{high}:{low}]", ("select", tree, high, low)
        if form < 0.9:
            function = rng.choice(["$countones", "$onehot", "$onehot0", "$isunknown"])
            name, cname, tree = self.signal_only()
            kind = {"$countones": "count_ones", "$onehot": "one_hot", "$onehot0": "one_hot0",
                    "$isunknown": "is_unknown"}[function]
            return f"{function}({name})", f"{function}({cname})", (kind, tree)
        if form < 0.96:
            function = rng.choice(["$signed", "$unsigned"])
            v, c, t = self.expression(depth - 1)
            return f"{function}({v})", f"{function}({c})", ("as_signed" if function == "$signed" else "as_unsigned", t)
        (va, ca, ta), (vb, cb, tb), (vl, cl, tl), (vh, ch, th) = (self.expression(depth - 1) for _ in range(4))
        verilog = f"(({va} ==? {vb}) | (({va} >= {vl}) & ({va} <= {vh})))"
        tree = ("vec_or", ("wild_eq", ta, tb), ("vec_and", ("greater_eq", ta, tl), ("less_eq", ta, th)))
        return verilog, f"({ca} inside {{{cb}, [{cl}:{ch}]}})", tree


def random_value(rng, width):
    if rng.random() < 0.2:
        return "".join(rng.choice("01xz") for _ in range(width))
    return format(rng.getrandbits(width), f"0{width}b")


@pytest.mark.skipif(not shutil.which("iverilog"), reason="Icarus Verilog is not installed")
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_expressions_agree_with_icarus(tmp_path, seed):
    rng = random.Random(seed)
    expressions = []
    while len(expressions) < 150:
        expression = Expressions(rng, wide=len(expressions) % 3 == 0).expression(rng.randint(1, 4))
        if "t." in expression[1]:  # a net without signals is not dumped
            expressions.append(expression)
    widths = {i: w for i, w in enumerate(OPERANDS.values())}
    lines = ["module t;"] + [f"  reg [{w - 1}:0] {n};" for n, w in OPERANDS.items()]
    types = []
    for k, (verilog, _, tree) in enumerate(expressions):
        width, signed = sv_self_type(tree, {}, widths)
        types.append(signed)
        lines.append(f"  wire [{width - 1}:0] v{k} = {verilog};")
    lines += ['  initial begin', '    $dumpfile("e.vcd");', "    $dumpvars(0, t);"]
    for step in range(30):
        lines += [f"    {n} = {w}'b{random_value(rng, w)};" for n, w in OPERANDS.items()] + ["    #1;"]
    lines += ["  end", "endmodule"]
    (tmp_path / "e.v").write_text("\n".join(lines) + "\n")
    subprocess.run(["iverilog", "-g2012", "-gstrict-expr-width", "-o", str(tmp_path / "e.vvp"), str(tmp_path / "e.v")],
                   check=True, capture_output=True)
    subprocess.run(["vvp", "-n", str(tmp_path / "e.vvp")], check=True, capture_output=True, cwd=tmp_path)
    trace = wavequery.open(tmp_path / "e.vcd")
    stamps = trace.timestamp_count()
    for k, (verilog, condition, tree) in enumerate(expressions):
        if trace.signal_id(f"t.v{k}") is None:
            continue  # a net Icarus found constant is not dumped
        dumped = f"$signed(t.v{k})" if types[k] else f"t.v{k}"
        held = wavequery.find(trace, f"({condition}) === {dumped}")
        assert held == list(range(stamps)), (verilog, condition, [trace.signal_text(f"t.v{k}", i) for i in
                                                                  sorted(set(range(stamps)) - set(held))][:3])
