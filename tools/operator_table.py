"""Writes what the operator table of wavequery._core gives the type stub and
docs/conditions.md: the PyExpr builder methods, and the list of operators.
Each goes between its two marker lines in its file.

    python tools/operator_table.py          # rewrite both files
    python tools/operator_table.py --check  # exit 1 when either is out of date

The tests check the same, so a change to the table that is not written out
here fails them.
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "wavequery" / "_core.pyi"
DOCS = ROOT / "docs" / "conditions.md"
STUB_MARKS = ("    # Operators, written from the operator table by tools/operator_table.py:\n",
              "    # (end of the operators)\n")
DOCS_MARKS = ("<!-- operators: written from the operator table by tools/operator_table.py -->\n",
              "<!-- end of the operators -->\n")

ARGUMENTS = {
    "Prefix": "", "Function": "", "Method": "", "Infix": ", other: PyExpr", "Binary": ", other: PyExpr",
    "Join": ", other: PyExpr", "Offset": ", offset: int", "Range": ", high: int, low: int", "Count": ", count: int",
    "Choice": ", then: PyExpr, else_: PyExpr", "InfixRight": ", other: PyExpr",
    "Clocking": ", clock: PyExpr, edge: str = 'posedge', iff: Optional[PyExpr] = None",
    "Delay": ", other: PyExpr, low: int, high: Optional[int] = None",
    "Repetition": ", low: int, high: Optional[int] = None",
}


def rows():
    from wavequery import _core
    return _core.operators()


def stub_block(table):
    lines = [STUB_MARKS[0]]
    for kind, operands, shape, tokens, level, builder, rule, mask in table:
        if shape != "Leaf":
            lines.append(f"    def {builder}(self{ARGUMENTS[shape]}) -> PyExpr: ...\n")
    lines.append(STUB_MARKS[1])
    return "".join(lines)


def written(table, kind, builder, tokens):
    """How a condition writes the operator."""
    first = tokens.split()
    if kind == "Cond":
        return "`c ? a : b`"
    if kind == "Concat":
        return "`{a, b}`"
    if kind == "Select":
        return "`a[h]`, `a[h:l]`"
    if kind == "Replicate":
        return "`{n{a}}`"
    if kind == "Clock":
        return "`@(posedge c iff e) ...`"
    if kind == "Delay":
        return "`a ##n b`, `a ##[m:n] b`, `##n b`"
    if kind == "Repeat":
        return "`a[*n]`, `a[*m:n]`, `a[*m:$]`, `a[*]`, `a[+]`"
    if kind in ("Goto", "NonConsec"):
        token = first[0]
        return f"`b{token}n]`, `b{token}m:n]`"
    if kind == "FirstMatch":
        return "`first_match(s)`"
    if kind == "PropAnd":
        return "`p and q` (of properties)"
    if kind == "PropOr":
        return "`p or q` (of properties)"
    if kind == "DisableIff":
        return "`disable iff (e) p`"
    return ", ".join(f"`{t}`" for t in first).replace("|", "\\|")  # a bar inside a table cell


def docs_block(table):
    lines = [DOCS_MARKS[0], "\n", "| Operators | Binds | Kind | PyExpr builder | Bit-mask search |\n",
             "|---|---|---|---|---|\n"]
    binds = {"Prefix": "unary, tightest", "Function": "function", "Choice": "loosest expression, right to left",
             "Join": "braces", "Count": "braces", "Range": "after its operand", "Clocking": "the whole condition",
             "Repetition": "after its operand", "Binary": "", "Delay": "binary, level -1"}
    spelled = [r for r in table if (r[3] or r[6] == "Temporal") and r[2] != "Leaf"]
    # Expression operators, unary first, then binary from the tightest; then the temporal ones.
    def order_key(r):
        if r[6] == "Temporal":  # the clock, repetitions, then the sequence and property operators by binding
            return (1, {"Clocking": -3, "Repetition": -2, "Function": -1}.get(r[2], -r[4] if r[4] < 0 else 0), 0, 0, 0)
        infix = r[2] in ("Infix", "InfixRight")
        return (0, r[2] != "Prefix", -r[4] if infix else 0, r[2] in ("Function",),
                r[2] in ("Choice", "Join", "Count", "Range"))
    order = sorted(spelled, key=order_key)
    for kind, operands, shape, tokens, level, builder, rule, mask in order:
        if shape in ("Infix", "InfixRight"):
            bind = f"binary, level {level}" + (", right to left" if shape == "InfixRight" else "")
        elif shape == "Prefix" and level:
            bind = f"unary, level {level}"
        else:
            bind = binds[shape] or f"binary, level {level}"
        if kind == "DisableIff":
            bind = "the start of a property"
        lines.append(f"| {written(table, kind, builder, tokens)} | {bind} | {kind} | `{builder}` | "
                     f"{'yes' if mask else 'no'} |\n")
    replicate = next(r for r in table if r[0] == "Replicate")
    lines.append(f"| {written(table, 'Replicate', replicate[5], '')} | braces | Replicate | `{replicate[5]}` | no |\n")
    lines.append("\n")
    unspelled = [r for r in table if not r[3] and r[2] not in ("Leaf",) and r[6] != "Temporal" and r[0] != "Replicate"]
    lines.append("Builders without a spelling of their own (`==` and `!=` in a condition are\n"
                 "`logic_eq` and `logic_neq`): " + ", ".join(f"`{r[5]}`" for r in unspelled) + ".\n")
    lines.append(DOCS_MARKS[1])
    return "".join(lines)


def replaced(text, marks, block):
    begin, end = text.index(marks[0]), text.index(marks[1]) + len(marks[1])
    return text[:begin] + block + text[end:]


def main():
    table = rows()
    stale = []
    for path, marks, block in ((STUB, STUB_MARKS, stub_block(table)), (DOCS, DOCS_MARKS, docs_block(table))):
        text = path.read_text()
        new = replaced(text, marks, block)
        if new != text:
            stale.append(path)
            if "--check" not in sys.argv:
                path.write_text(new)
    if stale and "--check" in sys.argv:
        print("out of date: " + ", ".join(str(p.relative_to(ROOT)) for p in stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
