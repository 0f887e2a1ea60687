#include "temporal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "../trace/builder.hpp"
#include "find.hpp"

// Loops that count bits are built twice, with the processor's popcount
// instruction and without (a plain x86-64 build does not assume it).
#if defined(__x86_64__)
#define WQ_POPCNT_CLONES [[gnu::target_clones("popcnt", "default")]]
#else
#define WQ_POPCNT_CLONES
#endif

namespace wq {

namespace {

// --- trees ---------------------------------------------------------------------------

ExprNode node_of(ExprKind kind) {
    ExprNode n;
    n.kind = kind;
    return n;
}

bool temporal(ExprKind kind) { return operator_info(kind).rule == OperatorRule::Temporal; }

// Nodes of the subtree of every node, for cutting subtrees out of the flat form.
std::vector<size_t> subtree_sizes(const Expr& expr, const std::vector<Children>& children) {
    std::vector<size_t> size(expr.nodes.size(), 1);
    for (size_t i = 0; i < expr.nodes.size(); ++i)
        for (int32_t c : children[i].at)
            if (c >= 0) size[i] += size[c];
    return size;
}

// The subtree rooted at `root` as a tree of its own.
ExprRef subtree(const Expr& expr, const std::vector<size_t>& size, size_t root) {
    std::vector<ExprRef> stack;
    for (size_t j = root + 1 - size[root]; j <= root; ++j) {
        const ExprNode& n = expr.nodes[j];
        switch (child_count(n.kind)) {
            case 0: stack.push_back(make_leaf(n)); break;
            case 1: stack.back() = make_unary(n, stack.back()); break;
            case 2: {
                ExprRef right = std::move(stack.back());
                stack.pop_back();
                stack.back() = make_binary(n, stack.back(), std::move(right));
                break;
            }
            default: {
                ExprRef third = std::move(stack.back());
                stack.pop_back();
                ExprRef second = std::move(stack.back());
                stack.pop_back();
                stack.back() = make_ternary(n, stack.back(), std::move(second), std::move(third));
                break;
            }
        }
    }
    return stack.back();
}

Expr flat(const ExprRef& tree) {
    std::optional<Expr> f = flatten(*tree);
    if (!f) throw TemporalError("the clocked condition is too large");
    return std::move(*f);
}

ExprRef rel(ExprRef e, int64_t offset) {
    ExprNode n = node_of(ExprKind::RelEval);
    n.offset = offset;
    return make_unary(n, std::move(e));
}
ExprRef one_bit(bool one) {
    ExprNode n = node_of(ExprKind::Const);
    n.width = 1;
    n.value = uint64_t{one};
    return make_leaf(n);
}
ExprRef op(ExprKind kind, ExprRef a, ExprRef b = nullptr) {
    return b ? make_binary(node_of(kind), std::move(a), std::move(b)) : make_unary(node_of(kind), std::move(a));
}

bool contains_rel(const Expr& expr, const std::vector<size_t>& size, size_t root) {
    for (size_t j = root + 1 - size[root]; j <= root; ++j)
        if (expr.nodes[j].kind == ExprKind::RelEval) return true;
    return false;
}

// The parts of a clocked tree: Clock(clock, iff, body), the body last.
struct Clocked {
    const Expr& expr;
    std::vector<Children> children;
    std::vector<size_t> size;
    size_t clock, iff, body;
    uint32_t edge;  // 0 posedge, 1 negedge, 2 edge, 3 any change

    explicit Clocked(const Expr& e) : expr(e), children(expr_children(e)), size(subtree_sizes(e, children)) {
        const size_t root = e.nodes.size() - 1;
        clock = static_cast<size_t>(children[root].at[0]);
        iff = static_cast<size_t>(children[root].at[1]);
        body = static_cast<size_t>(children[root].at[2]);
        edge = e.nodes[root].low;
    }
};

// Where the clock has its edge, read at each index against the index before.
ExprRef tick_condition(const Trace& trace, const Clocked& c) {
    ExprRef clock = subtree(c.expr, c.size, c.clock);
    ExprRef tick;
    if (c.edge == 3) {
        tick = op(ExprKind::CaseNeq, rel(clock, -1), clock);
    } else {
        const ExprNode& cn = c.expr.nodes[c.clock];
        ExprRef now = cn.kind == ExprKind::Signal && trace.id_width(cn.id) == 1 ? clock : [&] {
            ExprNode s = node_of(ExprKind::Select);
            return make_unary(s, clock);
        }();
        ExprRef before = rel(now, -1);
        auto is = [](ExprRef x, bool one) { return op(ExprKind::CaseEq, std::move(x), one_bit(one)); };
        auto unknown = [&](ExprRef x) { return op(ExprKind::And, op(ExprKind::Not, is(x, false)), op(ExprKind::Not, is(x, true))); };
        // 0 -> 1, x or z; x or z -> 1 (and the reverse for a falling edge).
        ExprRef rise = op(ExprKind::Or, op(ExprKind::And, is(before, false), op(ExprKind::Not, is(now, false))),
                          op(ExprKind::And, unknown(before), is(now, true)));
        ExprRef fall = op(ExprKind::Or, op(ExprKind::And, is(before, true), op(ExprKind::Not, is(now, true))),
                          op(ExprKind::And, unknown(before), is(now, false)));
        tick = c.edge == 0 ? rise : c.edge == 1 ? fall : op(ExprKind::Or, rise, fall);
    }
    if (c.expr.nodes[c.iff].kind != ExprKind::AlwaysTrue)
        tick = op(ExprKind::And, tick, rel(subtree(c.expr, c.size, c.iff), -1));
    return tick;
}

// --- masks over ticks ----------------------------------------------------------------

using Bits = std::vector<uint64_t>;

inline bool bit(const Bits& b, uint64_t i) { return b[i / 64] >> (i % 64) & 1; }

uint64_t low_bits(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Gathering a word's bits at a mask's set bits (packed low), and spreading
// low bits to them: loops here, the processor's instructions where it has
// them (BMI2). The loops over many words are built for each, so that the
// instructions are inlined there.
struct PlainGather {
    static uint64_t extract(uint64_t x, uint64_t m) {
        uint64_t out = 0;
        for (unsigned k = 0; m; m &= m - 1, ++k) out |= (x >> std::countr_zero(m) & 1) << k;
        return out;
    }
    static uint64_t deposit(uint64_t x, uint64_t m) {
        uint64_t out = 0;
        for (unsigned k = 0; m; m &= m - 1, ++k) out |= (x >> k & 1) << std::countr_zero(m);
        return out;
    }
};
#if defined(__x86_64__)
#define WQ_BMI2_TARGET [[gnu::target("bmi2,popcnt")]]
struct Bmi2Gather {
    WQ_BMI2_TARGET static uint64_t extract(uint64_t x, uint64_t m) { return __builtin_ia32_pext_di(x, m); }
    WQ_BMI2_TARGET static uint64_t deposit(uint64_t x, uint64_t m) { return __builtin_ia32_pdep_di(x, m); }
};
const bool kBmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#endif

uint64_t deposit(uint64_t x, uint64_t m) {
#if defined(__x86_64__)
    if (kBmi2) return Bmi2Gather::deposit(x, m);
#endif
    return PlainGather::deposit(x, m);
}

// Calls body.template operator()<Gather>() with the best gather the processor has.
#if defined(__x86_64__)
template <class Body>
WQ_BMI2_TARGET void with_bmi2(Body& body) {
    body.template operator()<Bmi2Gather>();
}
#endif
template <class Body>
void with_gather(Body&& body) {
#if defined(__x86_64__)
    if (kBmi2) return with_bmi2(body);
#endif
    body.template operator()<PlainGather>();
}

// n bits of a mask from bit `at` on.
uint64_t bits_at(const Bits& b, uint64_t at, unsigned n) {
    if (n == 0) return 0;
    const size_t w = at / 64;
    const unsigned s = at % 64;
    uint64_t x = w < b.size() ? b[w] >> s : 0;
    if (s && s + n > 64 && w + 1 < b.size()) x |= b[w + 1] << (64 - s);
    return x & low_bits(n);
}

// Words [0, words) cut into pieces for the pool, each a whole number of words.
template <class Body>
void for_word_pieces(size_t words, Body&& body) {
    constexpr size_t kPiece = 4096;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, (words + kPiece - 1) / kPiece, 1), [&](const auto& r) {
        for (size_t p = r.begin(); p < r.end(); ++p) body(p * kPiece, std::min(words, (p + 1) * kPiece));
    });
}

struct Ticks;
WQ_POPCNT_CLONES void count_before(const Bits& mask, std::vector<uint64_t>& before);
void ticks_of_words(const Ticks& ticks, const Bits& over_indices, bool sampled, size_t w0, size_t w1, Bits& out);

// The clock's ticks: a mask over the indices, and the ticks before each
// word of it, so tick k's index and an index's tick are found without a list.
struct Ticks {
    Bits mask;
    std::vector<uint64_t> before;  // per word, then the count of all

    explicit Ticks(Bits m) : mask(std::move(m)), before(mask.size() + 1, 0) { count_before(mask, before); }
    uint64_t count() const { return before.back(); }
    // The ticks at indices below i.
    uint64_t before_index(uint64_t i) const {
        const size_t w = static_cast<size_t>(std::min<uint64_t>(i / 64, mask.size()));
        return w == mask.size() ? count() : before[w] + static_cast<uint64_t>(std::popcount(mask[w] & low_bits(i % 64)));
    }
    // The index of tick k < count().
    uint64_t index(uint64_t k) const {
        const size_t w = static_cast<size_t>(std::upper_bound(before.begin(), before.end(), k) - before.begin()) - 1;
        return w * 64 + static_cast<uint64_t>(std::countr_zero(deposit(uint64_t{1} << (k - before[w]), mask[w])));
    }
    // Every tick's index, in order.
    std::vector<uint32_t> indices() const {
        std::vector<uint32_t> at(count());
        for_word_pieces(mask.size(), [&](size_t w0, size_t w1) {
            uint64_t k = before[w0];
            for (size_t w = w0; w < w1; ++w)
                for (uint64_t x = mask[w]; x; x &= x - 1) at[k++] = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(x)));
        });
        return at;
    }
    // A mask over indices read at the ticks, a bit per tick: at the index
    // itself, or, `sampled`, at the index before.
    Bits at_ticks(const Bits& over_indices, bool sampled) const {
        Bits out((count() + 63) / 64, 0);
        for_word_pieces(mask.size(), [&](size_t w0, size_t w1) { ticks_of_words(*this, over_indices, sampled, w0, w1, out); });
        return out;
    }
    // A mask over ticks as one over indices.
    Bits at_indices(const Bits& over_ticks) const {
        Bits out(mask.size(), 0);
        for_word_pieces(mask.size(), [&](size_t w0, size_t w1) {
            with_gather([&]<class Gather>() {
                for (size_t w = w0; w < w1; ++w)
                    if (mask[w])
                        out[w] = Gather::deposit(bits_at(over_ticks, before[w], static_cast<unsigned>(before[w + 1] - before[w])), mask[w]);
            });
        });
        return out;
    }
};

// before[w + 1] = the set bits of mask[0 .. w].
WQ_POPCNT_CLONES void count_before(const Bits& mask, std::vector<uint64_t>& before) {
    for (size_t w = 0; w < mask.size(); ++w) before[w + 1] = before[w] + static_cast<uint64_t>(std::popcount(mask[w]));
}

// Ticks::at_ticks over the words [w0, w1) of the tick mask. The words of
// `out` a piece shares with its neighbours are ORed atomically.
void ticks_of_words(const Ticks& ticks, const Bits& over_indices, bool sampled, size_t w0, size_t w1, Bits& out) {
    const Bits& mask = ticks.mask;
    const auto& before = ticks.before;
    const size_t shared_first = before[w0] / 64, shared_last = before[w1] / 64;
    auto put = [&](size_t o, uint64_t x) {
        if (!x) return;
        if (o == shared_first || o == shared_last)
            std::atomic_ref<uint64_t>(out[o]).fetch_or(x, std::memory_order_relaxed);
        else
            out[o] |= x;
    };
    with_gather([&]<class Gather>() {
        for (size_t w = w0; w < w1; ++w) {
            if (!mask[w]) continue;
            uint64_t x = w < over_indices.size() ? over_indices[w] : 0;
            if (sampled) x = x << 1 | (w && w - 1 < over_indices.size() ? over_indices[w - 1] >> 63 : 0);
            const uint64_t bits = Gather::extract(x, mask[w]), k = before[w];
            put(k / 64, bits << (k % 64));
            if (k % 64 + (before[w + 1] - k) > 64) put(k / 64 + 1, bits >> (64 - k % 64));
        }
    });
}

// Where bit 0 of the clock has the edge, read at each index against the
// index before. A clock of 0s and 1s alone is read as a bit mask; any other
// through the generic search of the edge's expression.
Bits edge_mask(const Trace& trace, const Clocked& c, const StopToken& stop) {
    const ExprNode& cn = c.expr.nodes[c.clock];
    const Column* column = cn.kind == ExprKind::Signal ? trace.store().column(cn.id, stop) : nullptr;
    if (!column || column->empty() || !column->one_bit())
        return parallel_find_mask(trace, flat(tick_condition(trace, c)), stop);
    Bits v = parallel_find_mask(trace, flat(subtree(c.expr, c.size, c.clock)), stop);
    const uint64_t first = column->first_time();  // before it the clock has no value: x
    const bool first_one = first / 64 < v.size() && bit(v, first);
    // Each word against the one before, in place: the words before the
    // pieces' first ones are read before any is changed.
    constexpr size_t kPiece = 4096;
    std::vector<uint64_t> carry((v.size() + kPiece - 1) / kPiece, 0);
    for (size_t p = 1; p < carry.size(); ++p) carry[p] = v[p * kPiece - 1] >> 63;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, carry.size(), 1), [&](const auto& r) {
        for (size_t p = r.begin(); p < r.end(); ++p) {
            uint64_t in = carry[p];
            for (size_t w = p * kPiece; w < std::min(v.size(), (p + 1) * kPiece); ++w) {
                const uint64_t now = v[w], before = now << 1 | in;
                const uint64_t rise = ~before & now, fall = before & ~now;
                in = now >> 63;
                v[w] = c.edge == 0 ? rise : c.edge == 1 ? fall : rise | fall;
            }
        }
    });
    // Before its first value the clock reads 0 above, but is x: where it
    // first takes one, x -> 1 is a rising edge and x -> 0 a falling one.
    if (first / 64 < v.size()) {
        const uint64_t at = uint64_t{1} << (first % 64);
        v[first / 64] &= ~at;
        if (c.edge >= 2 || (c.edge == 0) == first_one) v[first / 64] |= at;
    }
    return v;
}

// mask &= the other mask a bit later: where it held at the index before.
void and_sampled(Bits& mask, const Bits& other) {
    for_word_pieces(mask.size(), [&](size_t w0, size_t w1) {
        for (size_t w = w0; w < w1; ++w)
            mask[w] &= (w < other.size() ? other[w] << 1 : 0) | (w && w - 1 < other.size() ? other[w - 1] >> 63 : 0);
    });
}

// The ticks of a clocked tree: the edges where the `iff` held just before.
Bits tick_mask(const Trace& trace, const Clocked& c, const StopToken& stop) {
    Bits mask = edge_mask(trace, c, stop);
    if (c.expr.nodes[c.iff].kind != ExprKind::AlwaysTrue)
        and_sampled(mask, parallel_find_mask(trace, flat(subtree(c.expr, c.size, c.iff)), stop));
    if (!mask.empty()) {
        mask[0] &= ~uint64_t{1};  // index 0 is never a tick
        mask.back() &= low_bits((trace.max_index() + 1) - (mask.size() - 1) * 64);  // nor one past the last
    }
    return mask;
}

// A trace of the ticks: tick k holds every signal `ids` names as it was
// sampled there, at index at[k] - 1; time stamps are the ticks' own.
std::shared_ptr<const Trace> tick_trace(const Trace& trace, const std::vector<uint32_t>& at,
                                        const std::vector<uint64_t>& ids, const StopToken& stop) {
    TraceBuilder out;
    std::vector<uint64_t> times(at.size());
    for (size_t k = 0; k < at.size(); ++k) times[k] = trace.timestamp(at[k]);
    out.set_times(std::move(times));
    uint64_t top = 0;
    for (uint64_t id : ids) top = std::max(top, id + 1);
    out.add_signals(top);
    for (uint64_t id : ids) {
        stop.check();
        const Column* column = trace.store().column(id, stop);
        if (!column) continue;
        ColumnWriter writer = out.column(id);
        PointReader reader(*column);
        size_t k = 0;
        for (Point p; reader.next(p);) {
            // The first tick that samples it: at[k] - 1 >= p.time.
            auto it = std::upper_bound(at.begin() + static_cast<ptrdiff_t>(k), at.end(), static_cast<uint32_t>(p.time));
            k = static_cast<size_t>(it - at.begin());
            if (k == at.size()) break;
            writer.set_value(static_cast<uint32_t>(k), column->value(p));
        }
    }
    return out.finish().trace;
}

// --- automata ------------------------------------------------------------------------

// Every tick's value of each boolean an automaton tests; 0 is true.
struct Leaves {
    uint64_t ticks = 0;
    std::vector<Bits> bits;
    std::map<std::pair<int, int>, int> conjunctions;
    std::map<int, int> negations;

    int add(Bits b) {
        bits.push_back(std::move(b));
        return static_cast<int>(bits.size() - 1);
    }
    int conj(int a, int b) {
        if (a == 0) return b;
        if (b == 0 || a == b) return a;
        auto key = std::minmax(a, b);
        auto [it, fresh] = conjunctions.try_emplace(key, -1);
        if (fresh) {
            Bits out(bits[a].size());
            for (size_t w = 0; w < out.size(); ++w) out[w] = bits[a][w] & bits[b][w];
            it->second = add(std::move(out));
        }
        return it->second;
    }
    int neg(int a) {
        auto [it, fresh] = negations.try_emplace(a, -1);
        if (fresh) {
            Bits out(bits[a].size());
            for (size_t w = 0; w < out.size(); ++w) out[w] = ~bits[a][w];
            if (ticks % 64 && !out.empty()) out.back() &= (uint64_t{1} << (ticks % 64)) - 1;
            it->second = add(std::move(out));
        }
        return it->second;
    }
};

constexpr int kMaxStates = 4096;

struct Nfa {
    std::vector<std::vector<std::pair<int, int>>> out;  // per state: (leaf, next state), each reading one tick
    std::vector<std::pair<int, int>> first;              // (leaf, state) from the start, reading its tick
    std::vector<uint8_t> last;                           // per state: a match ends on entering it
    std::vector<int> region;                             // per state: the first_match it is inside, or -1
    std::vector<std::vector<int>> exits;                 // per first_match: the states that end its match
    bool nullable = false;
    bool cyclic = false;
    int states() const { return static_cast<int>(out.size()); }
};

// A piece of an automaton under construction: its first transitions, the
// states where its matches end, whether it matches empty.
struct Frag {
    std::vector<std::pair<int, int>> first;
    std::vector<int> last;
    bool nullable = false;
    int lo = INT_MAX, hi = 0;  // its states: [lo, hi), none for an empty piece
};

class NfaBuilder {
public:
    NfaBuilder(const Clocked& c, Leaves& leaves, const std::vector<int>& leaf_of) : c_(c), leaves_(leaves), leaf_of_(leaf_of) {}

    Nfa build(size_t root) {
        Frag f = make(root);
        nfa_.first = f.first;
        nfa_.nullable = f.nullable;
        nfa_.last.assign(nfa_.out.size(), 0);
        for (int q : f.last) nfa_.last[q] = 1;
        nfa_.region.resize(nfa_.out.size(), -1);
        return std::move(nfa_);
    }

private:
    int state() {
        if (nfa_.states() >= kMaxStates)
            throw TemporalError("the sequence needs more than 4096 automaton states; narrow its ranges");
        nfa_.out.emplace_back();
        nfa_.region.push_back(-1);
        return nfa_.states() - 1;
    }
    Frag boolean(int leaf) {
        Frag f;
        f.lo = nfa_.states();
        int q = state();
        f.first = {{leaf, q}};
        f.last = {q};
        f.hi = nfa_.states();
        return f;
    }
    static Frag empty() {
        Frag f;
        f.nullable = true;
        return f;
    }
    Frag concat(Frag a, const Frag& b) {
        for (int p : a.last)
            for (auto [leaf, q] : b.first) nfa_.out[p].push_back({leaf, q});
        Frag f;
        f.first = a.first;
        if (a.nullable) f.first.insert(f.first.end(), b.first.begin(), b.first.end());
        f.last = b.last;
        if (b.nullable) f.last.insert(f.last.end(), a.last.begin(), a.last.end());
        f.nullable = a.nullable && b.nullable;
        f.lo = std::min(a.lo, b.lo);
        f.hi = std::max(a.hi, b.hi);
        return f;
    }
    // a's last tick is b's first: ##0.
    Frag fuse(const Frag& a, const Frag& b) {
        std::vector<uint8_t> in_last(nfa_.states(), 0);
        for (int q : a.last) in_last[q] = 1;
        Frag f;
        f.first = a.first;
        for (auto [la, q] : a.first)
            if (in_last[q])
                for (auto [lb, r] : b.first) f.first.push_back({leaves_.conj(la, lb), r});
        for (int p = a.lo; p < a.hi; ++p) {
            std::vector<std::pair<int, int>> added;
            for (auto [la, q] : nfa_.out[p])
                if (in_last[q])
                    for (auto [lb, r] : b.first) added.push_back({leaves_.conj(la, lb), r});
            nfa_.out[p].insert(nfa_.out[p].end(), added.begin(), added.end());
        }
        f.last = b.last;
        f.lo = std::min(a.lo, b.lo);
        f.hi = std::max(a.hi, b.hi);
        return f;
    }
    static Frag either(Frag a, const Frag& b) {
        a.first.insert(a.first.end(), b.first.begin(), b.first.end());
        a.last.insert(a.last.end(), b.last.begin(), b.last.end());
        a.nullable = a.nullable || b.nullable;
        a.lo = std::min(a.lo, b.lo);
        a.hi = std::max(a.hi, b.hi);
        return a;
    }
    Frag star(Frag a) {
        no_first_match(a, "a repetition without bound");
        for (int p : a.last)
            for (auto [leaf, q] : a.first) nfa_.out[p].push_back({leaf, q});
        a.nullable = true;
        nfa_.cyclic = true;
        return a;
    }
    Frag optional(Frag a) {
        a.nullable = true;
        return a;
    }
    Frag trues(uint32_t n) {
        Frag f = empty();
        for (uint32_t k = 0; k < n; ++k) f = concat(f, boolean(0));
        return f;
    }
    // `count` copies of node i, one after the other; the first
    // `required`, the rest each optional; without bound past `required`
    // when `open`.
    template <class Make>
    Frag repeated(Make make_one, uint32_t required, uint32_t most, bool open) {
        if (most > 4096 || required > 4096) throw TemporalError("a repetition or delay count above 4096");
        Frag f = empty();
        for (uint32_t k = 0; k < required; ++k) f = concat(f, make_one());
        if (open) return concat(f, star(make_one()));
        // Optional copies nest, so a later one is taken only after an earlier one.
        Frag tail = empty();
        for (uint32_t k = required; k < most; ++k) tail = optional(concat(make_one(), tail));
        return concat(f, tail);
    }
    void no_first_match(const Frag& f, const char* where) {
        for (int q = f.lo; q < f.hi; ++q)
            if (nfa_.region[q] >= 0) throw TemporalError(std::string("first_match inside ") + where + " is not supported");
    }
    // The pairs of states of a and b that read the same ticks.
    Frag product(const Frag& a, const Frag& b, const char* what) {
        no_first_match(a, what);
        no_first_match(b, what);
        std::vector<uint8_t> a_last(nfa_.states(), 0), b_last(nfa_.states(), 0);
        for (int q : a.last) a_last[q] = 1;
        for (int q : b.last) b_last[q] = 1;
        std::map<std::pair<int, int>, int> pair_state;
        std::vector<std::pair<int, int>> todo;
        Frag f;
        f.lo = nfa_.states();
        auto pair_of = [&](int p, int q) {
            auto [it, fresh] = pair_state.try_emplace({p, q}, -1);
            if (fresh) {
                it->second = state();
                todo.push_back({p, q});
                if (a_last[p] && b_last[q]) f.last.push_back(it->second);
            }
            return it->second;
        };
        for (auto [la, p] : a.first)
            for (auto [lb, q] : b.first) f.first.push_back({leaves_.conj(la, lb), pair_of(p, q)});
        while (!todo.empty()) {
            auto [p, q] = todo.back();
            todo.pop_back();
            const int from = pair_state[{p, q}];
            for (auto [la, p2] : std::vector<std::pair<int, int>>(nfa_.out[p]))
                for (auto [lb, q2] : std::vector<std::pair<int, int>>(nfa_.out[q])) {
                    const int to = pair_of(p2, q2);
                    nfa_.out[from].push_back({leaves_.conj(la, lb), to});
                }
        }
        f.nullable = a.nullable && b.nullable;
        f.hi = nfa_.states();
        return f;
    }
    Frag first_match(Frag s) {
        if (s.nullable) return empty();  // the empty match comes first
        const int r = static_cast<int>(nfa_.exits.size());
        nfa_.exits.emplace_back();
        std::vector<uint8_t> in_last(nfa_.states(), 0);
        for (int q : s.last) in_last[q] = 1;
        std::map<int, int> exit_of;
        for (int q : s.last) {
            exit_of[q] = state();
            nfa_.exits[r].push_back(exit_of[q]);
        }
        for (int p = s.lo; p < s.hi; ++p) {
            nfa_.region[p] = r;
            std::vector<std::pair<int, int>> added;
            for (auto [leaf, q] : nfa_.out[p])
                if (in_last[q]) added.push_back({leaf, exit_of[q]});
            nfa_.out[p].insert(nfa_.out[p].end(), added.begin(), added.end());
        }
        Frag f;
        for (auto [leaf, q] : s.first) {
            f.first.push_back({leaf, q});
            if (in_last[q]) f.first.push_back({leaf, exit_of[q]});
        }
        for (auto [q, e] : exit_of) f.last.push_back(e);
        f.lo = s.lo;
        f.hi = nfa_.states();
        return f;
    }

    Frag make(size_t i) {
        const ExprNode& n = c_.expr.nodes[i];
        const Children& ch = c_.children[i];
        auto sub = [&](int k) { return make(static_cast<size_t>(ch.at[k])); };
        const bool open = n.high == UINT32_MAX;
        switch (n.kind) {
            case ExprKind::Delay: {
                // a ##[m:n] b: b starts m to n ticks after a's last; ##0 shares that tick.
                const uint32_t m = n.low;
                if (m > 4096 || (!open && n.high > 4096)) throw TemporalError("a delay above 4096 ticks");
                if (open) {
                    const uint32_t from = std::max<uint32_t>(m, 1);
                    Frag a = sub(0);
                    Frag f = concat(concat(concat(a, trues(from - 1)), star(boolean(0))), sub(1));
                    return m == 0 ? either(fuse(sub(0), sub(1)), f) : f;
                }
                if (n.high < m) throw TemporalError("a delay range whose end is below its start");
                Frag f;
                bool any = false;
                if (m == 0) {
                    f = fuse(sub(0), sub(1));
                    any = true;
                }
                if (n.high >= 1) {
                    const uint32_t from = std::max<uint32_t>(m, 1);
                    Frag a = sub(0);
                    Frag gaps = concat(trues(from - 1), repeated([&] { return boolean(0); }, 0, n.high - from, false));
                    Frag g = concat(concat(a, gaps), sub(1));
                    f = any ? either(f, g) : g;
                }
                return f;
            }
            case ExprKind::Repeat:
                if (!open && n.high < n.low) throw TemporalError("a repetition range whose end is below its start");
                return repeated([&] { return sub(0); }, n.low, open ? n.low : n.high, open);
            case ExprKind::Goto:
            case ExprKind::NonConsec: {
                if (!open && n.high < n.low) throw TemporalError("a repetition range whose end is below its start");
                const int b = leaf_of(ch.at[0], "[->] and [=]");
                const int not_b = leaves_.neg(b);
                // (!b[*0:$] ##1 b) for each occurrence; [=] may go on while b does not hold.
                auto one = [&] { return concat(star(boolean(not_b)), boolean(b)); };
                Frag f = repeated(one, n.low, open ? n.low : n.high, open);
                return n.kind == ExprKind::NonConsec ? concat(f, star(boolean(not_b))) : f;
            }
            case ExprKind::SeqOr: return either(sub(0), sub(1));
            case ExprKind::Intersect: return product(sub(0), sub(1), "intersect");
            case ExprKind::SeqAnd: {
                // Both match from the same tick; the match ends with the later one.
                Frag a1 = sub(0), b1 = sub(1);
                Frag left = product(concat(a1, star(boolean(0))), b1, "and");
                Frag a2 = sub(0), b2 = sub(1);
                Frag right = product(a2, concat(b2, star(boolean(0))), "and");
                return either(left, right);
            }
            case ExprKind::Throughout: {
                const int b = leaf_of(ch.at[0], "throughout");
                return product(star(boolean(b)), sub(1), "throughout");
            }
            case ExprKind::Within: {
                Frag inner = concat(concat(star(boolean(0)), sub(0)), star(boolean(0)));
                return product(inner, sub(1), "within");
            }
            case ExprKind::FirstMatch: return first_match(sub(0));
            case ExprKind::Clock:
            case ExprKind::PropNot:
            case ExprKind::PropAnd:
            case ExprKind::PropOr:
            case ExprKind::Implies:
            case ExprKind::ImpliesNext:
            case ExprKind::DisableIff: throw TemporalError("a property where a sequence belongs");
            WQ_LEAF_CASES
            WQ_SCALAR_CASES
            WQ_VECTOR_CASES return boolean(leaf_of(static_cast<int32_t>(i), "a sequence"));
        }
        return empty();
    }
    int leaf_of(int32_t i, const char* where) {
        if (i < 0 || leaf_of_[i] < 0) throw TemporalError(std::string("a boolean expression belongs in ") + where);
        return leaf_of_[i];
    }

    const Clocked& c_;
    Leaves& leaves_;
    const std::vector<int>& leaf_of_;
    Nfa nfa_;
};

// --- running automata ------------------------------------------------------------------

// A set of automaton states, W words.
template <size_t W>
struct States {
    std::array<uint64_t, W> w{};
    void set(int q) { w[q / 64] |= uint64_t{1} << (q % 64); }
    bool any() const {
        for (uint64_t x : w)
            if (x) return true;
        return false;
    }
    bool meets(const States& o) const {
        for (size_t k = 0; k < W; ++k)
            if (w[k] & o.w[k]) return true;
        return false;
    }
    void remove(const States& o) {
        for (size_t k = 0; k < W; ++k) w[k] &= ~o.w[k];
    }
    void add(const States& o) {
        for (size_t k = 0; k < W; ++k) w[k] |= o.w[k];
    }
    bool operator==(const States&) const = default;
    template <class F>
    void each(F f) const {
        for (size_t k = 0; k < W; ++k)
            for (uint64_t x = w[k]; x; x &= x - 1) f(static_cast<int>(k * 64 + static_cast<size_t>(std::countr_zero(x))));
    }
    uint64_t hash() const {
        uint64_t h = 0x9E3779B97F4A7C15ull;
        for (uint64_t x : w) h = (h ^ x) * 0x100000001B3ull;
        return h;
    }
};

template <size_t W>
struct Machine {
    const Nfa& nfa;
    const Leaves& leaves;
    uint64_t ticks;
    States<W> last, live;  // live: the states a later tick can leave
    std::vector<States<W>> region_states, region_exits;

    Machine(const Nfa& n, const Leaves& l) : nfa(n), leaves(l), ticks(l.ticks) {
        for (int q = 0; q < n.states(); ++q) {
            if (n.last[q]) last.set(q);
            if (!n.out[q].empty()) live.set(q);
        }
        region_states.resize(n.exits.size());
        region_exits.resize(n.exits.size());
        for (int q = 0; q < n.states(); ++q)
            if (n.region[q] >= 0) region_states[n.region[q]].set(q);
        for (size_t r = 0; r < n.exits.size(); ++r)
            for (int q : n.exits[r]) region_exits[r].set(q);
    }
    bool holds(int leaf, uint64_t t) const { return leaf == 0 || bit(leaves.bits[leaf], t); }
    // A first_match that ended this tick takes no other match.
    void settle(States<W>& s) const {
        for (size_t r = 0; r < region_exits.size(); ++r)
            if (s.meets(region_exits[r])) s.remove(region_states[r]);
    }
    States<W> start(uint64_t t) const {
        States<W> s;
        for (auto [leaf, q] : nfa.first)
            if (holds(leaf, t)) s.set(q);
        settle(s);
        return s;
    }
    States<W> step(const States<W>& from, uint64_t t) const {
        States<W> s;
        from.each([&](int p) {
            for (auto [leaf, q] : nfa.out[p])
                if (holds(leaf, t)) s.set(q);
        });
        settle(s);
        return s;
    }
    bool accepts(const States<W>& s) const { return s.meets(last); }
    // Whether a match may still end at a later tick.
    bool alive(const States<W>& s) const { return s.meets(live); }
};

// --- properties -------------------------------------------------------------------------

enum class Result : uint8_t { Pass, Vacuous, Fail, Pending };
struct Outcome {
    Result result;
    uint64_t tick;  // where it was decided; for Pending, the last tick
};

struct Prop {
    enum Kind { Sequence, Implies, ImpliesNext, Not, And, Or } kind;
    int nfa = -1;  // Sequence: its automaton; Implies: the antecedent's
    int a = -1, b = -1;
};

// The property's tree of Prop, its automata and the disable condition.
struct Compiled {
    Leaves leaves;
    std::vector<Nfa> nfas;
    std::vector<Prop> props;
    int root = -1;
    std::optional<size_t> disable;  // the node of the disable iff condition
};

template <size_t W>
class Checker {
public:
    Checker(const Compiled& c) : c_(c), ticks_(c.leaves.ticks) {
        for (const Nfa& n : c.nfas) machines_.emplace_back(n, c.leaves);
        cache_.resize(c.props.size());
    }

    Outcome eval(int p, uint64_t k) {
        const Prop& prop = c_.props[p];
        switch (prop.kind) {
            case Prop::Sequence: return sequence(machines_[prop.nfa], k);
            case Prop::Implies:
            case Prop::ImpliesNext: return implies(prop, k);
            case Prop::Not: {
                Outcome o = eval(prop.a, k);
                if (o.result == Result::Pending) return o;
                return {o.result == Result::Fail ? Result::Pass : Result::Fail, o.tick};
            }
            case Prop::And: {
                Outcome a = eval(prop.a, k), b = eval(prop.b, k);
                if (a.result == Result::Fail || b.result == Result::Fail) {
                    uint64_t t = UINT64_MAX;
                    if (a.result == Result::Fail) t = std::min(t, a.tick);
                    if (b.result == Result::Fail) t = std::min(t, b.tick);
                    return {Result::Fail, t};
                }
                if (a.result == Result::Pending || b.result == Result::Pending) return {Result::Pending, ticks_ - 1};
                const bool vacuous = a.result == Result::Vacuous && b.result == Result::Vacuous;
                return {vacuous ? Result::Vacuous : Result::Pass, std::max(a.tick, b.tick)};
            }
            case Prop::Or: {
                Outcome a = eval(prop.a, k), b = eval(prop.b, k);
                auto good = [](const Outcome& o) { return o.result == Result::Pass || o.result == Result::Vacuous; };
                if (good(a) || good(b)) {
                    // Decided by the first to hold; vacuous only where both are.
                    const uint64_t t = std::min(good(a) ? a.tick : UINT64_MAX, good(b) ? b.tick : UINT64_MAX);
                    const bool vacuous = a.result == Result::Vacuous && b.result == Result::Vacuous;
                    return {vacuous ? Result::Vacuous : Result::Pass, t};
                }
                if (a.result == Result::Fail && b.result == Result::Fail) return {Result::Fail, std::max(a.tick, b.tick)};
                return {Result::Pending, ticks_ - 1};
            }
        }
        return {Result::Pending, ticks_ - 1};
    }

private:
    // A sequence as a property: it holds once a match ends; it fails when
    // no match can end any more.
    Outcome sequence(const Machine<W>& m, uint64_t k) {
        States<W> s = m.start(k);
        for (uint64_t t = k;; ++t) {
            if (m.accepts(s)) return {Result::Pass, t};
            if (!m.alive(s)) return {Result::Fail, t};
            if (t + 1 >= ticks_) return {Result::Pending, ticks_ - 1};
            s = m.step(s, t + 1);
        }
    }

    // Each match of the antecedent starts the consequent at its last tick
    // (|->) or the next (|=>): the attempt fails where the first of them
    // fails, is vacuous without a match, passes once all have passed.
    Outcome implies(const Prop& prop, uint64_t k) {
        const Machine<W>& m = machines_[prop.nfa];
        uint64_t fail = UINT64_MAX, passed_by = k;
        bool pending = false, matched = false;
        States<W> s = m.start(k);
        uint64_t t = k;
        for (;; ++t) {
            if (m.accepts(s)) {
                matched = true;
                const uint64_t from = prop.kind == Prop::ImpliesNext ? t + 1 : t;
                Outcome o = from >= ticks_ ? Outcome{Result::Pending, ticks_ - 1} : consequent(prop.b, from);
                if (o.result == Result::Fail) fail = std::min(fail, o.tick);
                else if (o.result == Result::Pending) pending = true;
                else passed_by = std::max(passed_by, o.tick);
            }
            // A later match cannot fail before a failure already found.
            if (!m.alive(s) || t >= fail) break;
            if (t + 1 >= ticks_) {
                pending = true;
                break;
            }
            s = m.step(s, t + 1);
        }
        if (fail != UINT64_MAX) return {Result::Fail, fail};
        if (pending) return {Result::Pending, ticks_ - 1};
        if (!matched) return {Result::Vacuous, t};
        return {Result::Pass, std::max(passed_by, t)};
    }

    // Consequents started at one tick by several attempts are worked out once.
    Outcome consequent(int p, uint64_t from) {
        auto& cache = cache_[p];
        if (cache.empty()) cache.assign(kCache, {UINT64_MAX, {Result::Pending, 0}});
        auto& slot = cache[from % kCache];
        if (slot.first != from) slot = {from, eval(p, from)};
        return slot.second;
    }

    static constexpr size_t kCache = 4096;
    const Compiled& c_;
    uint64_t ticks_;
    std::vector<Machine<W>> machines_;
    std::vector<std::vector<std::pair<uint64_t, Outcome>>> cache_;
};

// --- attempts as bit masks ---------------------------------------------------------------

// A property whose attempts are worked 64 at a time as bit masks over their
// start ticks, an automaton state's mask holding the attempts in that
// state: a sequence, or `b |-> s` or `b |=> s` with b a boolean, when s's
// automaton has no loop (every attempt is decided within its depth) and no
// first_match (attempts in one state behave alike).
struct BitParallel {
    const Nfa* consequent;
    std::vector<int> antecedent;  // leaves whose OR starts an attempt's consequent; none: every tick does
    uint64_t shift = 0;           // 1 for |=>: the consequent starts at the next tick
    uint64_t first = 0, last = 0; // the attempts checked: those at ticks [first, last)
};

std::optional<BitParallel> bit_parallel_form(const Compiled& comp) {
    const Prop& top = comp.props[comp.root];
    auto plain = [&](int nfa) { return !comp.nfas[nfa].cyclic && comp.nfas[nfa].exits.empty(); };
    if (comp.disable) return std::nullopt;
    if (top.kind == Prop::Sequence) {
        if (!plain(top.nfa)) return std::nullopt;
        return BitParallel{&comp.nfas[top.nfa], {}, 0};
    }
    if (top.kind != Prop::Implies && top.kind != Prop::ImpliesNext) return std::nullopt;
    const Prop& then = comp.props[top.b];
    const Nfa& a = comp.nfas[top.nfa];
    if (then.kind != Prop::Sequence || !plain(then.nfa) || a.nullable || !a.exits.empty() || a.first.empty())
        return std::nullopt;
    BitParallel bp{&comp.nfas[then.nfa], {}, top.kind == Prop::ImpliesNext ? 1u : 0u};
    for (auto [leaf, q] : a.first) {
        if (!a.last[q] || !a.out[q].empty()) return std::nullopt;  // a longer antecedent
        bp.antecedent.push_back(leaf);
    }
    return bp;
}

// The attempts starting at ticks [64 w0, 64 w1): as Checker finds them,
// step by step through the consequent's automaton for all at once. At step
// d the consequent is at tick k + shift + d for the attempt at k: it passes
// where a match ends, fails where no state is left that can go on, and is
// pending where the trace ends first.
// Masks a worker keeps from piece to piece: the leaves' words of the
// piece, and per automaton state its attempts now and at the next step.
struct BitScratch {
    std::vector<Bits> leaf, now, next;
    Bits undecided, accepts, alive;
};

WQ_POPCNT_CLONES
void check_bit_parallel(const Compiled& comp, const BitParallel& bp, uint64_t w0, uint64_t w1, BitScratch& scratch,
                        CheckResult& part) {
    const Nfa& nfa = *bp.consequent;
    const uint64_t n = comp.leaves.ticks;
    const size_t words = w1 - w0, states = static_cast<size_t>(nfa.states());
    // The leaves the automaton reads, from this piece's first word on, as far
    // as its longest path reaches and zero past the trace: read without bounds.
    const size_t reach = words + static_cast<size_t>((bp.shift + states + 1) / 64 + 2);
    std::vector<Bits>& leaf = scratch.leaf;
    leaf.resize(comp.leaves.bits.size());
    std::vector<uint8_t> used(comp.leaves.bits.size(), 0);
    for (auto [l, q] : nfa.first) used[l] = 1;
    for (const auto& out : nfa.out)
        for (auto [l, q] : out) used[l] = 1;
    for (int l : bp.antecedent) used[l] = 1;
    for (size_t l = 1; l < used.size(); ++l) {
        if (!used[l]) continue;
        const Bits& from = comp.leaves.bits[l];
        const size_t have = from.size() > w0 ? std::min(reach, static_cast<size_t>(from.size() - w0)) : 0;
        leaf[l].assign(reach, 0);
        std::copy_n(from.begin() + static_cast<ptrdiff_t>(w0), have, leaf[l].begin());
    }
    // Bits of leaf l at ticks k + j for the attempts k of word w; leaf 0 is true.
    auto ahead = [&](int l, size_t w, uint64_t j) -> uint64_t {
        if (l == 0) return ~uint64_t{0};
        const uint64_t* b = leaf[static_cast<size_t>(l)].data() + w + j / 64;
        const unsigned s = j % 64;
        return b[0] >> s | (b[1] << 1) << (63 - s);
    };
    // Whether tick k + j is in the trace, for the attempts k of word w.
    auto within = [&](size_t w, uint64_t j) {
        const uint64_t k = (w0 + w) * 64 + j;
        return k >= n ? 0 : low_bits(n - k);
    };
    Bits& undecided = scratch.undecided;
    undecided.assign(words, 0);
    for (size_t w = 0; w < words; ++w) {
        // The word's attempts: ticks in [first, last).
        const uint64_t k = (w0 + w) * 64;
        const uint64_t mine = (k >= bp.last ? 0 : low_bits(bp.last - k)) & ~(k >= bp.first ? 0 : low_bits(bp.first - k));
        uint64_t start = mine;
        if (!bp.antecedent.empty()) {
            uint64_t any = 0;
            for (int l : bp.antecedent) any |= ahead(l, w, 0);
            start &= any;
        }
        part.vacuous += static_cast<uint64_t>(std::popcount(mine & ~start));
        undecided[w] = start & within(w, bp.shift);
        part.pending += static_cast<uint64_t>(std::popcount(start & ~undecided[w]));
    }
    // A state's masks are cleared when it becomes active, not before.
    std::vector<Bits>&now = scratch.now, &next = scratch.next;
    now.resize(states);
    next.resize(states);
    std::vector<uint8_t> active(states, 0), next_active(states, 0);
    for (auto [l, q] : nfa.first) {
        if (!active[q]) now[q].assign(words, 0);
        active[q] = 1;
        for (size_t w = 0; w < words; ++w) now[q][w] |= ahead(l, w, bp.shift) & undecided[w];
    }
    std::vector<int> accepting, going_on;
    // The OR of several states' masks; a single state's is its own.
    auto either = [&](const std::vector<int>& of, Bits& into) -> const uint64_t* {
        if (of.size() == 1) return now[static_cast<size_t>(of[0])].data();
        into.assign(words, 0);
        for (int q : of)
            for (size_t w = 0; w < words; ++w) into[w] |= now[static_cast<size_t>(q)][w];
        return into.data();
    };
    for (uint64_t d = 0;; ++d) {
        const uint64_t j = bp.shift + d;
        accepting.clear();
        going_on.clear();
        for (size_t q = 0; q < states; ++q) {
            if (!active[q]) continue;
            if (nfa.last[q]) accepting.push_back(static_cast<int>(q));
            if (!nfa.out[q].empty()) going_on.push_back(static_cast<int>(q));
        }
        const uint64_t *accepts = either(accepting, scratch.accepts), *alive = either(going_on, scratch.alive);
        uint64_t* left = undecided.data();
        uint64_t passed = 0, failed = 0, later = 0;  // later: attempts left that reach another tick
        for (size_t w = 0; w < words; ++w) {
            const uint64_t k = (w0 + w) * 64 + j;  // the tick read for the word's first attempt
            const uint64_t u = left[w] & (k >= n ? 0 : low_bits(n - k));
            if (!u) continue;
            const uint64_t pass = u & accepts[w], fail = u & ~(accepts[w] | alive[w]);
            passed += static_cast<uint64_t>(std::popcount(pass));
            failed += static_cast<uint64_t>(std::popcount(fail));
            for (uint64_t x = fail; x; x &= x - 1) {
                const uint64_t start = k - j + static_cast<uint64_t>(std::countr_zero(x));
                part.failures.push_back({start, start + j});
            }
            left[w] &= ~(pass | fail);
            later |= left[w] & (k + 1 >= n ? 0 : low_bits(n - k - 1));
        }
        part.passed += passed;
        part.failed += failed;
        if (!later) break;
        // One tick on: the attempts still undecided, in the states they reach.
        std::fill(next_active.begin(), next_active.end(), 0);
        for (int p : going_on)
            for (auto [l, q] : nfa.out[p]) {
                if (!next_active[q]) next[q].assign(words, 0);
                next_active[q] = 1;
                uint64_t* to = next[q].data();
                const uint64_t *from = now[p].data(), *left = undecided.data();
                if (l == 0) {
                    for (size_t w = 0; w < words; ++w) to[w] |= from[w] & left[w];
                    continue;
                }
                const uint64_t* b = leaf[static_cast<size_t>(l)].data() + (j + 1) / 64;
                const unsigned s = (j + 1) % 64;
                for (size_t w = 0; w < words; ++w) to[w] |= from[w] & left[w] & (b[w] >> s | (b[w + 1] << 1) << (63 - s));
            }
        now.swap(next);
        active.swap(next_active);
    }
    // What is left met the end of the trace.
    for (size_t w = 0; w < words; ++w) part.pending += static_cast<uint64_t>(std::popcount(undecided[w]));
}

// --- compiling a clocked tree ------------------------------------------------------------

class Compiler {
public:
    Compiler(const Trace& trace, const Expr& expr, const StopToken& stop)
        : trace_(trace), c_(expr), stop_(stop), ticks_(tick_mask(trace, c_, stop)) {}

    const Ticks& ticks() const { return ticks_; }
    const Clocked& clocked() const { return c_; }
    // Every tick's index, made on first use.
    const std::vector<uint32_t>& at() {
        if (!at_) at_ = ticks_.indices();
        return *at_;
    }

    // The value at every tick of the boolean rooted at node i.
    Bits boolean(size_t i) {
        Expr e = flat(subtree(c_.expr, c_.size, i));
        if (contains_rel(c_.expr, c_.size, i)) {
            // $past and the like count ticks: evaluated on the samples.
            if (!samples_) samples_ = tick_trace(trace_, at(), leaf_ids(c_.expr), stop_);
            Bits b = parallel_find_mask(*samples_, e, stop_);
            b.resize((ticks_.count() + 63) / 64);
            return b;
        }
        return ticks_.at_ticks(parallel_find_mask(trace_, e, stop_), true);
    }

    // The booleans an automaton tests: the non-temporal operands of temporal nodes.
    void leaves(size_t root, Compiled& out, std::vector<int>& leaf_of) {
        const uint64_t n = ticks_.count();
        out.leaves.ticks = n;
        Bits all((n + 63) / 64, ~uint64_t{0});
        if (n % 64 && !all.empty()) all.back() = (uint64_t{1} << (n % 64)) - 1;
        out.leaves.add(std::move(all));
        leaf_of.assign(c_.expr.nodes.size(), -1);
        std::vector<int32_t> parent(c_.expr.nodes.size(), -1);
        for (size_t i = 0; i < c_.expr.nodes.size(); ++i)
            for (int32_t ch : c_.children[i].at)
                if (ch >= 0) parent[ch] = static_cast<int32_t>(i);
        for (size_t i = root + 1 - c_.size[root]; i <= root; ++i) {
            if (temporal(c_.expr.nodes[i].kind)) continue;
            const bool top = i == root || (parent[i] >= 0 && temporal(c_.expr.nodes[parent[i]].kind));
            if (top) leaf_of[i] = out.leaves.add(boolean(i));
        }
    }

private:
    const Trace& trace_;
    Clocked c_;
    const StopToken& stop_;
    Ticks ticks_;
    std::optional<std::vector<uint32_t>> at_;
    std::shared_ptr<const Trace> samples_;
};

bool is_property(ExprKind kind) {
    return kind == ExprKind::PropNot || kind == ExprKind::PropAnd || kind == ExprKind::PropOr ||
           kind == ExprKind::Implies || kind == ExprKind::ImpliesNext || kind == ExprKind::DisableIff;
}

int compile_prop(const Clocked& c, size_t i, Compiled& out, Leaves& leaves, const std::vector<int>& leaf_of) {
    const ExprNode& n = c.expr.nodes[i];
    const Children& ch = c.children[i];
    Prop p{Prop::Sequence};
    auto nfa = [&](size_t root) {
        out.nfas.push_back(NfaBuilder(c, leaves, leaf_of).build(root));
        return static_cast<int>(out.nfas.size() - 1);
    };
    switch (n.kind) {
        case ExprKind::Implies:
        case ExprKind::ImpliesNext:
            p.kind = n.kind == ExprKind::Implies ? Prop::Implies : Prop::ImpliesNext;
            p.nfa = nfa(static_cast<size_t>(ch.at[0]));
            p.b = compile_prop(c, static_cast<size_t>(ch.at[1]), out, leaves, leaf_of);
            break;
        case ExprKind::PropNot:
            p.kind = Prop::Not;
            p.a = compile_prop(c, static_cast<size_t>(ch.at[0]), out, leaves, leaf_of);
            break;
        case ExprKind::PropAnd:
        case ExprKind::PropOr:
            p.kind = n.kind == ExprKind::PropAnd ? Prop::And : Prop::Or;
            p.a = compile_prop(c, static_cast<size_t>(ch.at[0]), out, leaves, leaf_of);
            p.b = compile_prop(c, static_cast<size_t>(ch.at[1]), out, leaves, leaf_of);
            break;
        case ExprKind::DisableIff: throw TemporalError("disable iff belongs at the start of a property");
        case ExprKind::Clock: throw TemporalError("a clock belongs at the start of a condition");
        case ExprKind::Delay:
        case ExprKind::Repeat:
        case ExprKind::Goto:
        case ExprKind::NonConsec:
        case ExprKind::Throughout:
        case ExprKind::Within:
        case ExprKind::Intersect:
        case ExprKind::SeqAnd:
        case ExprKind::SeqOr:
        case ExprKind::FirstMatch:
        WQ_LEAF_CASES
        WQ_SCALAR_CASES
        WQ_VECTOR_CASES p.nfa = nfa(i); break;
    }
    out.props.push_back(p);
    return static_cast<int>(out.props.size() - 1);
}

template <class Run>
auto with_width(int states, Run run) {
    if (states <= 64) return run(std::integral_constant<size_t, 1>{});
    if (states <= 256) return run(std::integral_constant<size_t, 4>{});
    if (states <= 1024) return run(std::integral_constant<size_t, 16>{});
    return run(std::integral_constant<size_t, 64>{});
}

int most_states(const Compiled& c) {
    int n = 0;
    for (const Nfa& a : c.nfas) n = std::max(n, a.states());
    return n;
}

// The first set bit of a mask at or after i, or UINT64_MAX.
uint64_t next_set(const Bits& mask, uint64_t i) {
    size_t w = i / 64;
    if (w >= mask.size()) return UINT64_MAX;
    uint64_t x = mask[w] & (~uint64_t{0} << (i % 64));
    while (!x) {
        if (++w >= mask.size()) return UINT64_MAX;
        x = mask[w];
    }
    return w * 64 + static_cast<uint64_t>(std::countr_zero(x));
}

bool by_end(const AttemptFailure& x, const AttemptFailure& y) {
    return x.end != y.end ? x.end < y.end : x.start < y.start;
}

// Pieces [0, count) of the attempts, worked on the pool a round at a time
// by run(first, last, parts), which fills a CheckResult per piece; each
// round is added to `total`, whose failures stay the first `limit` by the
// tick they failed at. What is kept between rounds does not grow with the
// trace or with the failures.
template <class Run>
void in_rounds(size_t count, uint64_t limit, CheckResult& total, Run&& run) {
    const size_t round = 32 * static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    std::vector<CheckResult> parts;
    for (size_t b = 0; b < count; b += round) {
        const size_t e = std::min(count, b + round);
        parts.assign(e - b, CheckResult{});
        tbb::parallel_for(tbb::blocked_range<size_t>(b, e, 1), [&](const tbb::blocked_range<size_t>& r) {
            run(r.begin(), r.end(), parts.data() + (r.begin() - b));
            for (size_t i = r.begin(); i < r.end(); ++i) {
                auto& failures = parts[i - b].failures;
                std::sort(failures.begin(), failures.end(), by_end);
                if (failures.size() > limit) failures.resize(limit);
            }
        });
        for (CheckResult& part : parts) {
            total.passed += part.passed;
            total.vacuous += part.vacuous;
            total.failed += part.failed;
            total.disabled += part.disabled;
            total.pending += part.pending;
            // Both sorted: merged, and cut to `limit` again.
            const auto middle = static_cast<ptrdiff_t>(total.failures.size());
            total.failures.insert(total.failures.end(), part.failures.begin(), part.failures.end());
            std::inplace_merge(total.failures.begin(), total.failures.begin() + middle, total.failures.end(), by_end);
            if (total.failures.size() > limit) total.failures.resize(limit);
        }
    }
}

// Each attempt on its own, by Checker, in chunks of ticks on the pool; an
// attempt is disabled where the disable condition holds at some index from
// its start tick's to its end tick's.
void check_by_attempt(const Trace& trace, const Expr& expr, const Compiled& comp, Compiler& compiler, uint64_t first,
                      uint64_t last, uint64_t limit, CheckResult& total, const StopToken& stop) {
    const Clocked& c = compiler.clocked();
    const uint64_t n = compiler.ticks().count(), last_index = trace.max_index();
    // The disable condition is read at each index, not sampled.
    Bits disable;
    const std::vector<uint32_t>* at = nullptr;
    if (comp.disable) {
        disable = parallel_find_mask(trace, flat(subtree(expr, c.size, *comp.disable)), stop);
        at = &compiler.at();
    }
    // Attempts whose antecedent cannot take its first tick are vacuous there.
    const Prop& top = comp.props[comp.root];
    Bits walk((n + 63) / 64, ~uint64_t{0});
    if (n % 64) walk.back() = low_bits(n % 64);
    if (top.kind == Prop::Implies || top.kind == Prop::ImpliesNext) {
        std::fill(walk.begin(), walk.end(), 0);
        for (auto [leaf, q] : comp.nfas[top.nfa].first)
            for (size_t w = 0; w < walk.size(); ++w) walk[w] |= comp.leaves.bits[leaf][w];
    }
    constexpr uint64_t kChunk = 1 << 16;
    const size_t chunks = static_cast<size_t>((last - first + kChunk - 1) / kChunk);
    with_width(most_states(comp), [&](auto width) {
        in_rounds(chunks, limit, total, [&](size_t c0, size_t c1, CheckResult* parts) {
            Checker<decltype(width)::value> checker(comp);
            for (size_t ci = c0; ci < c1; ++ci) {
                CheckResult& part = parts[ci - c0];
                const uint64_t k0 = first + ci * kChunk, k1 = std::min(last, k0 + kChunk);
                uint64_t next_disable = 0;  // the first index at or after the attempt's where the disable holds
                for (uint64_t k = k0; k < k1; ++k) {
                    if ((k & 1023) == 0) stop.check();
                    Outcome o = bit(walk, k) ? checker.eval(comp.root, k) : Outcome{Result::Vacuous, k};
                    if (at) {
                        if (next_disable < (*at)[k]) next_disable = next_set(disable, (*at)[k]);
                        const uint64_t end = o.result == Result::Pending ? last_index : (*at)[o.tick];
                        if (next_disable <= end) {
                            ++part.disabled;
                            continue;
                        }
                    }
                    switch (o.result) {
                        case Result::Pass: ++part.passed; break;
                        case Result::Vacuous: ++part.vacuous; break;
                        case Result::Pending: ++part.pending; break;
                        case Result::Fail:
                            ++part.failed;
                            part.failures.push_back({k, o.tick});
                            break;
                    }
                }
            }
        });
        return 0;
    });
}

}  // namespace

bool is_clocked(const Expr& expr) { return !expr.nodes.empty() && expr.nodes.back().kind == ExprKind::Clock; }

std::vector<uint64_t> clocked_mask(const Trace& trace, const Expr& expr, const StopToken& stop) {
    const Clocked c(expr);
    if (is_property(expr.nodes[c.body].kind))
        throw TemporalError("find and count take a condition or a sequence; check() takes a property");
    if (!temporal(expr.nodes[c.body].kind) && !contains_rel(expr, c.size, c.body)) {
        // Sampled: the ticks where the body held at the index before.
        Bits out = tick_mask(trace, c, stop);
        and_sampled(out, parallel_find_mask(trace, flat(subtree(expr, c.size, c.body)), stop));
        return out;
    }
    Compiler compiler(trace, expr, stop);
    const Ticks& ticks = compiler.ticks();
    if (!temporal(expr.nodes[c.body].kind)) return ticks.at_indices(compiler.boolean(c.body));
    Compiled comp;
    std::vector<int> leaf_of;
    compiler.leaves(c.body, comp, leaf_of);
    comp.nfas.push_back(NfaBuilder(c, comp.leaves, leaf_of).build(c.body));
    const Nfa& nfa = comp.nfas[0];
    const uint64_t n = ticks.count();
    Bits ends((n + 63) / 64, 0);
    with_width(nfa.states(), [&](auto width) {
        Machine<decltype(width)::value> m(nfa, comp.leaves);
        if (nfa.exits.empty()) {
            // Every tick starts an attempt; which attempt a state came from does not matter.
            decltype(m.start(0)) s;
            for (uint64_t t = 0; t < n; ++t) {
                if (t % 65536 == 0) stop.check();
                s = m.step(s, t);
                s.add(m.start(t));
                if (m.accepts(s)) ends[t / 64] |= uint64_t{1} << (t % 64);
            }
            return 0;
        }
        // A first_match keeps each attempt's own states apart.
        for (uint64_t k = 0; k < n; ++k) {
            if (k % 4096 == 0) stop.check();
            auto s = m.start(k);
            for (uint64_t t = k;;) {
                if (m.accepts(s)) ends[t / 64] |= uint64_t{1} << (t % 64);
                if (!m.alive(s) || ++t >= n) break;
                s = m.step(s, t);
            }
        }
        return 0;
    });
    return ticks.at_indices(ends);
}

CheckResult check_property(const Trace& trace, const Expr& expr, uint64_t limit, const StopToken& stop, uint64_t begin,
                           uint64_t end) {
    Compiler compiler(trace, expr, stop);
    const Clocked& c = compiler.clocked();
    Compiled comp;
    size_t body = c.body;
    if (expr.nodes[body].kind == ExprKind::DisableIff) {
        comp.disable = static_cast<size_t>(c.children[body].at[1]);
        body = static_cast<size_t>(c.children[body].at[0]);
    }
    std::vector<int> leaf_of;
    compiler.leaves(body, comp, leaf_of);
    comp.root = compile_prop(c, body, comp, comp.leaves, leaf_of);
    const Ticks& ticks = compiler.ticks();
    // The attempts: the ticks at indices [begin, end).
    const uint64_t first = ticks.before_index(begin), last = ticks.before_index(end);
    CheckResult total;
    total.attempts = last > first ? last - first : 0;
    if (total.attempts == 0) return total;
    if (auto bp = bit_parallel_form(comp)) {
        bp->first = first;
        bp->last = last;
        const size_t w0 = static_cast<size_t>(first / 64), w1 = static_cast<size_t>((last + 63) / 64);
        const size_t piece = std::clamp<size_t>(size_t{16384} / static_cast<size_t>(bp->consequent->states() + 1), 16, 1024);
        in_rounds((w1 - w0 + piece - 1) / piece, limit, total, [&](size_t p0, size_t p1, CheckResult* parts) {
            BitScratch scratch;
            for (size_t i = p0; i < p1; ++i) {
                stop.check();
                check_bit_parallel(comp, *bp, w0 + i * piece, std::min(w1, w0 + (i + 1) * piece), scratch, parts[i - p0]);
            }
        });
    } else {
        check_by_attempt(trace, expr, comp, compiler, first, last, limit, total, stop);
    }
    for (AttemptFailure& f : total.failures) f = {ticks.index(f.start), ticks.index(f.end)};
    return total;
}

}  // namespace wq
