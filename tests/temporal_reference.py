"""A slow reference for clocked conditions, written from IEEE 1800 §16's
definitions rather than from automata: the ticks of a clock, sampled
values, each sequence's set of matches (start tick, end tick), and the
outcome of an attempt of a property at each tick.

Sequences and properties are tuples:
    ("b", name) a 1-bit signal; ("nb", name) its negation (!name)
    ("delay", s1, s2, m, n)  s1 ##[m:n] s2, n None for $
    ("repeat", s, m, n), ("goto", b, m, n), ("nonconsec", b, m, n)
    ("or" | "and" | "intersect" | "within", s1, s2), ("throughout", b, s), ("first_match", s)
    ("seq", s), ("implies" | "implies_next", s, p), ("pnot", p), ("pand" | "por", p, q)
An empty match of a sequence from tick k ends at k - 1.
"""

from functools import lru_cache


def bit0(v):
    """0, 1, or None for x/z/no value: bit 0 of a reference value."""
    if isinstance(v, int):
        return v & 1
    if isinstance(v, tuple) and v[0] == "L":
        c = v[1][-1]
        return c if c in (0, 1) else None
    return None


def ticks_of(clock_values, edge="posedge"):
    """Indices (never 0) where bit 0 of the clock has the edge."""
    out = []
    for i in range(1, len(clock_values)):
        p, c = bit0(clock_values[i - 1]), bit0(clock_values[i])
        rise = (p == 0 and c != 0) or (p is None and c == 1)
        fall = (p == 1 and c != 1) or (p is None and c == 0)
        if (edge == "posedge" and rise) or (edge == "negedge" and fall) or (edge == "edge" and (rise or fall)):
            out.append(i)
    return out


def render(node):
    """The condition text of a sequence or property (fully parenthesised)."""
    kind = node[0]
    if kind == "b":
        return f"t.{node[1]}"
    if kind == "nb":
        return f"!t.{node[1]}"

    def rng(m, n):
        return f"{m}:{'$' if n is None else n}"

    if kind == "delay":
        return f"({render(node[1])} ##[{rng(node[3], node[4])}] {render(node[2])})"
    if kind in ("repeat", "goto", "nonconsec"):
        op = {"repeat": "[*", "goto": "[->", "nonconsec": "[="}[kind]
        return f"({render(node[1])}{op}{rng(node[2], node[3])}])"
    if kind in ("or", "and", "intersect", "within", "throughout"):
        return f"({render(node[1])} {kind} {render(node[2])})"
    if kind in ("pand", "por"):
        return f"({render(node[1])} {kind[1:]} {render(node[2])})"
    if kind == "first_match":
        return f"first_match({render(node[1])})"
    if kind == "seq":
        return render(node[1])
    if kind in ("implies", "implies_next"):
        return f"({render(node[1])} {'|->' if kind == 'implies' else '|=>'} {render(node[2])})"
    if kind == "pnot":
        return f"(not {render(node[1])})"
    raise ValueError(kind)


class Reference:
    """Matches and outcomes over `n` ticks; `value(name, k)` is a signal's
    sampled bit (0, 1 or None) at tick k."""

    def __init__(self, n, value):
        self.n, self.value = n, value
        self.matches = lru_cache(maxsize=None)(self._matches)
        self.alive = lru_cache(maxsize=None)(self._alive)

    def holds(self, leaf, k):
        # As the condition language's `!`, which takes x and no value as false.
        v = self.value(leaf[1], k)
        return v == 1 if leaf[0] == "b" else v != 1

    def count(self, leaf, a, b):
        return sum(self.holds(leaf, t) for t in range(a, b + 1))

    def _matches(self, s, k):
        """The end ticks of the matches of s from tick k (k - 1 for an empty one)."""
        n, kind = self.n, s[0]
        if k >= n:
            return frozenset([k - 1]) if self.nullable(s) else frozenset()
        if kind in ("b", "nb"):
            return frozenset([k]) if self.holds(s, k) else frozenset()
        if kind == "delay":
            _, s1, s2, m, hi = s
            out = set()
            for e1 in self.matches(s1, k):
                for d in range(m, (n - e1 if hi is None else hi) + 1):
                    if d == 0:
                        if e1 < k:
                            continue  # an empty match shares no tick
                        out |= {e for e in self.matches(s2, e1) if e >= e1}
                    else:
                        out |= self.matches(s2, e1 + d)
            return frozenset(out)
        if kind == "repeat":
            _, x, m, hi = s
            out, ends = set(), {k - 1}
            if m == 0:
                out.add(k - 1)
            j = 0
            while ends and (hi is None or j < hi):
                j += 1
                ends = {e for e0 in ends for e in self.matches(x, e0 + 1)} if ends else set()
                if j >= m:
                    out |= ends
                if j > n + 1:
                    break
            return frozenset(out)
        if kind in ("goto", "nonconsec"):
            _, b, m, hi = s
            out = set()
            for e in range(k - 1, n):
                c = self.count(b, k, e)
                if c < m or (hi is not None and c > hi):
                    continue
                if kind == "goto" and (e < k or not self.holds(b, e)):
                    continue
                out.add(e)
            return frozenset(out)
        if kind == "or":
            return self.matches(s[1], k) | self.matches(s[2], k)
        if kind == "and":
            m1, m2 = self.matches(s[1], k), self.matches(s[2], k)
            return frozenset(max(a, b) for a in m1 for b in m2)
        if kind == "intersect":
            return self.matches(s[1], k) & self.matches(s[2], k)
        if kind == "throughout":
            return frozenset(e for e in self.matches(s[2], k) if all(self.holds(s[1], t) for t in range(k, e + 1)))
        if kind == "within":
            inner = [(k1, e1) for k1 in range(k, n) for e1 in self.matches(s[1], k1)]
            return frozenset(e2 for e2 in self.matches(s[2], k) if any(k1 <= e2 + 1 and e1 <= e2 for k1, e1 in inner))
        if kind == "first_match":
            ends = self.matches(s[1], k)
            return frozenset([min(ends)]) if ends else frozenset()
        raise ValueError(kind)

    def nullable(self, s):
        kind = s[0]
        if kind in ("repeat", "goto", "nonconsec"):
            return s[2] == 0 or (kind == "repeat" and self.nullable(s[1]))
        if kind in ("or",):
            return self.nullable(s[1]) or self.nullable(s[2])
        if kind in ("and", "intersect", "within"):
            return self.nullable(s[1]) and self.nullable(s[2])
        if kind in ("throughout", "first_match"):
            return self.nullable(s[-1])
        return False

    def _alive(self, s, k, t):
        """Whether some match of s from k could still end after tick t,
        the ticks after t being unknown (each boolean free)."""
        kind = s[0]
        if k > t:
            return True
        if kind in ("b", "nb"):
            return False
        if kind == "delay":
            _, s1, s2, m, hi = s
            if self.alive(s1, k, t):
                return True
            for e1 in self.matches(s1, k):
                if e1 > t:
                    continue
                if hi is None:
                    return True
                for d in range(m, hi + 1):
                    if d == 0 and e1 < k:
                        continue
                    if self.alive(s2, e1 + d, t):
                        return True
            return False
        if kind == "repeat":
            _, x, m, hi = s
            ends, j = {k - 1}, 0
            while ends and (hi is None or j < hi):
                if any(self.alive(x, e + 1, t) for e in ends):
                    return True
                j += 1
                ends = {e for e0 in ends for e in self.matches(x, e0 + 1) if e <= t}
                if j > t - k + 2:
                    break
            return False
        if kind in ("goto", "nonconsec"):
            _, b, m, hi = s
            c = self.count(b, k, t)
            return hi is None or (c < hi if kind == "goto" else c <= hi)
        if kind == "or":
            return self.alive(s[1], k, t) or self.alive(s[2], k, t)
        if kind == "and":
            a1, a2 = self.alive(s[1], k, t), self.alive(s[2], k, t)
            d1 = any(e <= t for e in self.matches(s[1], k))
            d2 = any(e <= t for e in self.matches(s[2], k))
            return (a1 and (a2 or d2)) or (a2 and (a1 or d1))
        if kind == "intersect":
            return self.alive(s[1], k, t) and self.alive(s[2], k, t)
        if kind == "throughout":
            return all(self.holds(s[1], u) for u in range(k, t + 1)) and self.alive(s[2], k, t)
        if kind == "within":
            return self.alive(s[2], k, t)
        if kind == "first_match":
            return self.alive(s[1], k, t) and not any(e <= t for e in self.matches(s[1], k))
        raise ValueError(kind)

    def dies(self, s, k):
        """The first tick from k after which s from k can match no more, or None."""
        for t in range(k, self.n):
            if not self.alive(s, k, t):
                return t
        return None

    def outcome(self, p, k):
        """(result, tick): "pass", "vacuous", "fail" or "pending"."""
        n, kind = self.n, p[0]
        if kind == "seq":
            ends = [e for e in self.matches(p[1], k) if e >= k]
            if ends:
                return "pass", min(ends)
            d = self.dies(p[1], k)
            return ("fail", d) if d is not None else ("pending", n - 1)
        if kind in ("implies", "implies_next"):
            a = p[1]
            fails, pending, passed = [], False, []
            ends = sorted(e for e in self.matches(a, k) if e >= k)
            for e in ends:
                start = e + (kind == "implies_next")
                r = ("pending", n - 1) if start >= n else self.outcome(p[2], start)
                if r[0] == "fail":
                    fails.append(r[1])
                elif r[0] == "pending":
                    pending = True
                else:
                    passed.append(r[1])
            if fails:
                return "fail", min(fails)
            d = self.dies(a, k)
            if d is None or pending:
                return "pending", n - 1
            if not ends:
                return "vacuous", d
            return "pass", max([d] + passed)
        if kind == "pnot":
            r, t = self.outcome(p[1], k)
            return (r, t) if r == "pending" else ("fail" if r in ("pass", "vacuous") else "pass", t)
        if kind in ("pand", "por"):
            a, b = self.outcome(p[1], k), self.outcome(p[2], k)
            good = lambda o: o[0] in ("pass", "vacuous")  # noqa: E731
            if kind == "pand":
                if a[0] == "fail" or b[0] == "fail":
                    return "fail", min(o[1] for o in (a, b) if o[0] == "fail")
                if a[0] == "pending" or b[0] == "pending":
                    return "pending", n - 1
                return ("vacuous" if a[0] == b[0] == "vacuous" else "pass"), max(a[1], b[1])
            if good(a) or good(b):
                return ("vacuous" if a[0] == b[0] == "vacuous" else "pass"), min(o[1] for o in (a, b) if good(o))
            if a[0] == b[0] == "fail":
                return "fail", max(a[1], b[1])
            return "pending", n - 1
        raise ValueError(kind)
