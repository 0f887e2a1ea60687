"""SignalValue packing, to_u64 and carrying, reached through VCD values."""

import math

import pytest

import wavequery
from conftest import values, vcd

HEADER = "$var wire 128 ! v $end\n$var real 1 # r $end\n$enddefinitions $end\n"


# (vector change as written, signal_value, signal_value_raw)
BINARY = [
    ("B0101 !", 5, 5),
    ("b10x1 !", None, 0),  # Logic: x present
    ("b1z !", None, 0),
    ("b1u !", None, 0),  # u is an unknown bit, as in an FST
    ("bX- !", None, 0),
    ("bbb1 !", 1, 1),  # only one leading b is dropped; the second counts as 0
    ("b" + "1" + "0" * 64 + " !", 2**64, 0),  # Wide: every bit kept; raw is the lowest word
    ("b" + "1" * 70 + " !", 2**70 - 1, 2**64 - 1),
    ("b" + "0" * 100 + "101 !", 5, 5),  # fits in 64 bits: an Int however many digits
    ("b !", None, 0),  # no digits: Missing
    ("b1 !", 1, 1),
]


@pytest.mark.parametrize("line,value,raw", BINARY, ids=[b[0][:12] for b in BINARY])
def test_vector_digits(line, value, raw):
    t = vcd(f"#0\n{line}\n", HEADER)
    assert t.signal_value("v", 0) == value
    assert t.signal_value_raw("v", 0) == raw


@pytest.mark.parametrize("width,line,value", [
    (8, "b1111000011 !", 0b11000011),  # longer than the width: the low bits, as an assignment keeps
    (8, "bz10x1 !", None),
    (1, "b01 !", 1),
])
def test_value_cut_to_declared_width(width, line, value):
    t = vcd(f"#0\n{line}\n", f"$var wire {width} ! v $end\n$enddefinitions $end\n")
    assert t.signal_value("v", 0) == value


def test_one_bit_bx_is_the_scalar_x():
    header = "$var wire 1 ! v $end\n$enddefinitions $end\n"
    def changes(body):
        return [list(part) for part in vcd(body, header).signal_changes("v")]
    assert changes("#0\nbx !\n#1\nb1 !\n") == changes("#0\nx!\n#1\n1!\n") == [[1], [1]]


def test_wide_values_come_back_whole_everywhere():
    wide = 2**64 + 5
    t = vcd(f"#0\nb{wide:b} !\n#1\nb1 !\n#2\nb{wide:b} !\n",
            "$scope module top $end\n$var wire 72 ! w $end\n$upscope $end\n$enddefinitions $end\n")
    assert t.signal_values_range("top.w", 0, 3) == [wide, 1, wide]
    assert t.snapshot(0) == {"top.w": wide} and t.snapshot_scope(2, "top") == {"w": wide}
    assert t.transitions("top.w") == [(1, wide, 1), (2, 1, wide)]
    assert t.find_with_values(wavequery.PyExpr.always_true(), ["top.w"])[0] == (0, [wide])
    assert t.changed_at(1) == [("top.w", wide, 1)]
    assert t.signal_value_raw("top.w", 0) == 5 and t.signal_text("top.w", 1) == "0" * 71 + "1"


def test_signal_text_shows_what_the_file_gave():
    t = vcd("#0\nb1z !\nx\"\nr1e-05 #\nsIDLE $\n#1\nb101 !\n1\"\nr2 #\nbx %\n",
            "$var wire 8 ! v $end\n$var wire 1 \" x $end\n$var real 1 # r $end\n$var string 1 $ s $end\n"
            "$var wire 4 % n $end\n$var wire 4 & never $end\n$enddefinitions $end\n")
    assert [t.signal_text(n, 0) for n in ["v", "x", "r", "s", "n", "never"]] == [
        "0000001z", "x", "1e-05", "IDLE", None, None]
    assert [t.signal_text(n, 1) for n in ["v", "x", "r", "s", "n"]] == ["00000101", "1", "2.0", "IDLE", "xxxx"]
    assert t.signal_text("v", 2) is None and t.signal_text("nope", 0) is None  # past the end, unknown name


def test_a_vector_written_short_equals_it_written_in_full():
    # x-, z- or 0-extended to the width, as the file format says.
    t = vcd("#0\nbx1 !\nbxx1 \"\n#1\nbxx1 !\nbx1 \"\n#2\nb01z !\nb1z \"\n#3\nb1z !\nb01z \"\n#4\nbz !\nbzzz \"\n",
            "$var wire 3 ! a $end\n$var wire 3 \" b $end\n$enddefinitions $end\n")
    for name in ["a", "b"]:
        assert [t.signal_text(name, i) for i in range(5)] == ["xx1", "xx1", "01z", "01z", "zzz"]
        assert [i for i, _, _ in t.transitions(name)] == [2, 4]
        assert t.signal_stats(name)[4:] == (2, 4, 5)  # transitions, x bits, z bits
    assert wavequery.find(t, "$changed(a)") == wavequery.find(t, "$changed(b)") == [0, 2, 4]
    a, b = (wavequery.PyExpr.signal(t.signal_id(n)) for n in "ab")
    assert t.find(a.eq_(b)) == [0, 1, 2, 3, 4]


REALS = [
    ("r1.5e3", 1500.0, 1500),
    ("rfoo", 0.0, 0),
    ("r3.9", 3.9, 3),
    ("r-0.5", -0.5, 0),
    ("r1e30", 1e30, 2**64 - 1),
    ("rinf", math.inf, 2**64 - 1),
    ("r-inf", -math.inf, 0),
    ("r+2.5", 2.5, 2),
    ("r1e400", math.inf, 2**64 - 1),
    ("r.5", 0.5, 0),
    ("r1e", 0.0, 0),
]


@pytest.mark.parametrize("text,value,raw", REALS, ids=[r[0] for r in REALS])
def test_real_values(text, value, raw):
    t = vcd(f"#0\n{text} #\n", HEADER)
    got = t.signal_value("r", 0)
    assert isinstance(got, float) and got == value
    assert t.signal_value_raw("r", 0) == raw


def test_real_nan_reads_as_float_and_raw_zero():
    t = vcd("#0\nrnan #\n", HEADER)
    assert math.isnan(t.signal_value("r", 0))
    assert t.signal_value_raw("r", 0) == 0


def test_negative_zero_is_kept_after_positive_zero():
    t = vcd("#0\nr0 #\n#1\nr-0 #\n", HEADER)
    assert math.copysign(1, t.signal_value("r", 0)) == 1
    assert math.copysign(1, t.signal_value("r", 1)) == -1


def test_values_carry_until_changed_and_x_stops_carrying():
    t = vcd("#0\n1!\n#1\n#2\nx!\n#3\n#4\nz!\n#5\n#6\n0!\n#7\n")
    assert values(t, "top.a") == [1, 1, None, None, None, None, 0, 0, None, None]
    raw = [t.signal_value_raw("top.a", i) for i in range(8)]
    assert raw == [1, 1, 0, 0, 0, 0, 0, 0]


def test_last_change_at_an_index_wins():
    t = vcd("#0\n1!\n0!\n#1\n1!\nx!\n1!\n#2\n0!\n1!\n")
    assert values(t, "top.a", 0) == [0, 1, 1]


def test_range_bounds():
    t = vcd("#0\n1!\n#1\n0!\n")
    assert t.signal_values_range("top.a", 3, 3) == []
    assert t.signal_values_range("top.a", 5, 2) == []
    assert t.signal_values_range("nope", 5, 2) == []
    assert t.signal_values_range("nope", 2, 5) == [None, None, None]
    assert t.signal_values_range("top.a", 1, 4) == [0, None, None]


# (scalar letter, signal_value, signal_text): the std_logic letters are kept;
# L reads as 0 and H as 1, the others as unknown.
SCALARS = [("u", None, "U"), ("U", None, "U"), ("w", None, "W"), ("W", None, "W"), ("l", 0, "L"), ("L", 0, "L"),
           ("h", 1, "H"), ("H", 1, "H"), ("-", None, "-"), ("x", None, "x"), ("z", None, "z")]


@pytest.mark.parametrize("letter,value,text", SCALARS)
def test_std_logic_scalar_letters_are_kept(letter, value, text):
    # A GHDL pull-up written as "H!" is neither dropped (keeping the 0 before it) nor an x.
    t = vcd(f"#0\n0!\n#1\n{letter}!\n#2\n1!\n")
    assert values(t, "top.a", 0) == [0, value, 1]
    assert t.signal_text("top.a", 1) == text


@pytest.mark.parametrize("digits,value,text,isx", [
    ("UUUU", None, "UUUU", True), ("HL01", 9, "HL01", False), ("HLZ-", None, "HLZ-", True),
    ("uu01", None, "UU01", True), ("10x1", None, "10x1", True), ("WWLL", None, "WWLL", True),
])
def test_std_logic_vectors(digits, value, text, isx):
    t = vcd(f"#0\nb{digits} !\n#1\n", "$var wire 4 ! v $end\n$enddefinitions $end\n")
    assert (t.signal_value("v", 0), t.signal_text("v", 0)) == (value, text)
    assert wavequery.count(t, "$isx(v)") == 2 * isx  # at both stamps
    assert wavequery.count(t, "v[3] == 1") == 2 * (digits[0] in "H1")  # H reads as 1


@pytest.mark.parametrize("written,text", [
    (r"a\040b", "a b"), (r"tab\there", "tab\there"), (r"q\"uote\\", 'q"uote\\'), (r"end\\", "end\\"),
    (r"\101\102", "AB"), (r"not\08", "not08"), ("plain", "plain"),
])
def test_string_escapes_read_as_the_characters_they_stand_for(written, text):
    t = vcd(f"#0\ns{written} !\n", "$var string 0 ! s $end\n$enddefinitions $end\n")
    assert t.signal_text("s", 0) == text
