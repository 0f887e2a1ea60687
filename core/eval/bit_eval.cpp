/*
 * Compiles an expression tree, taken in postfix order with its types and RelEval shifts, into a
 * flat list of steps over a stack of register slots, and then runs those steps on a chunk of
 * indices. make walks the nodes with a compile stack of Entry values. It holds each signal or
 * constant back until its use decides how it becomes bits: its truth, its 1-bit value, a test
 * against a constant, or bit planes for a comparison of two columns. It gives nothing as soon as
 * any node has no such form. eval replays the steps, each slot a value mask and a Missing mask,
 * reuses the object's own scratch buffers across calls, and leaves the tree's truth in slot 0.
 */
#include "bit_eval.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace wq {

namespace {

// Words in one chunk's mask. kSpan of 65536 indices gives 1024 words, the size of every register
// half and every plane.
constexpr uint64_t kWords = BitEvaluator::kSpan / 64;

// Sets bits [a, b) of a word array.
void set_range(uint64_t* words, uint64_t a, uint64_t b) {
    // Three passes: single bits up to the next word boundary, then whole words, then the single
    // bits of the tail. For example, [3, 130) sets bits 3..63, all of word 1, then bits 128 and
    // 129. An empty or reversed range sets nothing.
    for (; a < b && a % 64; ++a) words[a / 64] |= uint64_t{1} << (a % 64);
    for (; a + 64 <= b; a += 64) words[a / 64] = ~uint64_t{0};
    for (; a < b; ++a) words[a / 64] |= uint64_t{1} << (a % 64);
}

// A value on the compile stack: already bits in a register, or a multi-bit
// column or a constant not yet turned into bits (how depends on its use),
// with the RelEval targets above it to apply once it is.
struct Entry {
    // A Bits entry already occupies the top register slot. Column and Constant entries have
    // emitted nothing yet, so the operator that consumes them still picks how they are read.
    enum Kind { Bits, Column, Constant } kind;
    const wq::Column* column = nullptr;
    __int128 shift = 0;
    uint64_t value = 0;
    // RelEval shifts met while the entry was still deferred. bits() emits them as Range steps
    // straight after the entry's Load or Const, so they mark Missing on that slot.
    std::vector<__int128> ranges = {};
    uint32_t width = 64;  // Column: its declared width

    static Entry bits() { return {Bits}; }
    static Entry of_column(const wq::Column* c, __int128 shift, uint32_t width) {
        return {Column, c, shift, 0, {}, width};
    }
    static Entry constant(uint64_t v) { return {Constant, nullptr, 0, v}; }
};

}  // namespace

std::optional<BitEvaluator> BitEvaluator::make(const Trace& trace, const Expr& expr, const ExprTypes& types,
                                               const std::vector<__int128>& shift) {
    // length_ bounds reads of the store; max_index_ bounds the RelEval range checks.
    BitEvaluator ev;
    ev.length_ = trace.store().length();
    ev.max_index_ = trace.max_index();
    std::vector<Entry> stack;
    // Slots occupied by the steps emitted so far. Its peak becomes depth_, which sizes the
    // registers eval allocates.
    size_t regs = 0;
    auto step = [](Op op) {
        Step s;
        s.op = op;
        return s;
    };
    auto load = [&](const wq::Column* column, __int128 at, BitTest test) {
        Step s = step(Op::Load);
        s.column = column;
        s.shift = at;
        s.test = test;
        return s;
    };
    auto range = [&](__int128 at) {
        Step s = step(Op::Range);
        s.shift = at;
        return s;
    };
    auto emit = [&](Step step) {
        ev.steps_.push_back(step);
        // Load, Const and Compare push a slot. Range and the unary ops rewrite the top slot in
        // place. Every other op pops two slots and pushes one, so this list must agree with the
        // span of ops that eval treats as binary.
        if (step.op == Op::Load || step.op == Op::Const || step.op == Op::Compare) ev.depth_ = std::max(ev.depth_, ++regs);
        else if (step.op != Op::Range && step.op != Op::Not && step.op != Op::EqMask && step.op != Op::NeqMask &&
                 step.op != Op::LogicEqMask && step.op != Op::LogicNeqMask && step.op != Op::BitNot &&
                 step.op != Op::IsX && step.op != Op::IsZ)
            --regs;  // a binary step
    };
    // Turns an entry into bits in a register: a column by `test`, a constant
    // as its truth. Where its 1-bit value is meant (`truth` false), a column
    // must hold only 0 and 1 and a constant be one of them.
    auto bits = [&](Entry& e, const BitTest& test, bool truth) {
        // An entry already in bits is left as it is; its ranges were emitted when RelEval met it.
        if (e.kind == Entry::Bits) return true;
        if (e.kind == Entry::Column) {
            // Only the default NonZero test is refused here: on a multi-bit column it yields
            // truth, not a 1-bit value. An Equal or order test already gives one bit per index.
            if (!truth && test.kind == BitTest::NonZero && !e.column->one_bit()) return false;
            emit(load(e.column, e.shift, test));
        } else {
            // Constant 5 read as a 1-bit value is refused; read as a truth it becomes 1.
            if (!truth && e.value > 1) return false;
            Step constant = step(Op::Const);
            constant.one = e.value != 0;
            emit(constant);
        }
        // Pending ranges are emitted in the order they were met, each one marking Missing where
        // its shifted index leaves the trace.
        for (__int128 r : e.ranges) emit(range(r));
        e = Entry::bits();
        return true;
    };
    for (size_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode& node = expr.nodes[i];
        // A single operator with no mask form rejects the whole tree.
        if (!operator_info(node.kind).mask) return std::nullopt;
        const Children& c = types.children[i];
        // Vector operators are taken where they act on single bits, unsigned.
        const bool one_bit_vector =
            operator_info(node.kind).rule == OperatorRule::Vector && evaluated_width(expr, types, i) == 1;
        // Signedness comes from the first child only, and only where that child exists (a negative
        // index means none).
        const bool signed_operands = c.at[0] >= 0 && types.used[c.at[0]].is_signed;
        switch (node.kind) {
            case ExprKind::Signal: {
                const wq::Column* col = trace.store().column(node.id);
                if (col && !col->all_int()) return std::nullopt;
                // A signal with no column emits its Load at once with a null column, which load
                // turns into Missing over the whole chunk.
                if (!col) {  // no column: Missing everywhere
                    emit(load(nullptr, shift[i], BitTest{}));
                    stack.push_back(Entry::bits());
                } else {
                    // The shift is kept so that the eventual Load or Compare reads the column at
                    // index + shift.
                    stack.push_back(Entry::of_column(col, shift[i], types.self[i].width));
                }
                break;
            }
            case ExprKind::Const:
                // Only plain integer constants are taken; any other tag, or a filled constant, is
                // rejected.
                if (tag_of(node.value) != kInt || node.fill) return std::nullopt;
                stack.push_back(Entry::constant(std::get<uint64_t>(node.value)));
                break;
            case ExprKind::AlwaysTrue:
                stack.push_back(Entry::constant(1));
                break;
            case ExprKind::RelEval:
                // On a value already in bits, the range is applied now to the top slot. On a
                // deferred entry it waits in ranges, so it lands after that entry's Load.
                if (stack.back().kind == Entry::Bits)
                    emit(range(shift[i]));
                else
                    stack.back().ranges.push_back(shift[i]);
                break;
            case ExprKind::Signed:  // an Int stays itself, Missing stays Missing
                break;
            case ExprKind::Not:
            case ExprKind::IsX:
            case ExprKind::IsZ:
                // A truth reading always succeeds, so the result is not checked.
                bits(stack.back(), BitTest{}, true);
                emit(step(node.kind == ExprKind::Not ? Op::Not : node.kind == ExprKind::IsX ? Op::IsX : Op::IsZ));
                break;
            case ExprKind::BitNot:
                if (!one_bit_vector || !bits(stack.back(), BitTest{}, false)) return std::nullopt;
                emit(step(Op::BitNot));
                break;
            case ExprKind::Gt:
            case ExprKind::Lt:
            case ExprKind::Gte:
            case ExprKind::Lte:
            case ExprKind::Less:
            case ExprKind::LessEq:
            case ExprKind::Greater:
            case ExprKind::GreaterEq:
            case ExprKind::And:
            case ExprKind::Or:
            case ExprKind::Eq:
            case ExprKind::Neq:
            case ExprKind::CaseEq:
            case ExprKind::CaseNeq:
            case ExprKind::LogicEq:
            case ExprKind::LogicNeq:
            case ExprKind::WildEq:
            case ExprKind::WildNeq:
            case ExprKind::BitAnd:
            case ExprKind::BitOr:
            case ExprKind::BitXor:
            case ExprKind::VecAnd:
            case ExprKind::VecOr:
            case ExprKind::VecXor:
            case ExprKind::VecXnor: {
                // Operands pop in reverse: b is the right child, a the left, and the result takes
                // a's place on the stack.
                Entry b = std::move(stack.back());
                stack.pop_back();
                Entry& a = stack.back();
                // Exact equality (===) is the scalar one: no value equals only no value.
                // A column ==? a constant of known bits is ==.
                const bool wild = node.kind == ExprKind::WildEq || node.kind == ExprKind::WildNeq;
                // ==? is taken only with a column on the left and a constant on the right; every
                // other shape is rejected.
                if (wild && (a.kind != Entry::Column || b.kind != Entry::Constant)) return std::nullopt;
                // Aliases fold onto one kind each (CaseEq to Eq, WildEq to LogicEq, Less, LessEq,
                // Greater and GreaterEq to Lt, Lte, Gt and Gte), so the tests below check fewer
                // kinds.
                ExprKind kind = node.kind == ExprKind::CaseEq    ? ExprKind::Eq
                                : node.kind == ExprKind::CaseNeq ? ExprKind::Neq
                                : node.kind == ExprKind::WildEq  ? ExprKind::LogicEq
                                : node.kind == ExprKind::WildNeq ? ExprKind::LogicNeq
                                : node.kind == ExprKind::Less    ? ExprKind::Lt
                                : node.kind == ExprKind::LessEq  ? ExprKind::Lte
                                : node.kind == ExprKind::Greater ? ExprKind::Gt
                                : node.kind == ExprKind::GreaterEq ? ExprKind::Gte
                                                                   : node.kind;
                const bool vector = operator_info(node.kind).rule == OperatorRule::Vector;
                const bool logical = kind == ExprKind::And || kind == ExprKind::Or;
                const bool logic_eq = kind == ExprKind::LogicEq || kind == ExprKind::LogicNeq;
                const bool equality = kind == ExprKind::Eq || kind == ExprKind::Neq || logic_eq;
                const bool order = kind == ExprKind::Gt || kind == ExprKind::Lt || kind == ExprKind::Gte ||
                                   kind == ExprKind::Lte;
                // Vector equalities and orders on signed operands have no mask form here.
                if (vector && (equality || order) && signed_operands) return std::nullopt;
                // This path is taken when exactly one side is a column.
                if ((equality || order) && (a.kind == Entry::Column) != (b.kind == Entry::Column)) {
                    // A column against a constant: a test of each value. A
                    // comparison is Missing where the column is; an exact
                    // equality never; a logical one unknown, or false where
                    // the constant has bits above the column's width.
                    const bool column_left = a.kind == Entry::Column;
                    Entry& col = column_left ? a : b;
                    Entry& other = column_left ? b : a;
                    // The other side must be a plain constant with no RelEval of its own. A side
                    // that is already bits is rejected.
                    if (other.kind != Entry::Constant || !other.ranges.empty()) return std::nullopt;
                    // For example, width 4 with constant 16 gives 16 >> 4 = 1, so the constant
                    // does not fit. Widths of 64 or more always fit a 64-bit constant.
                    const bool fits = col.width >= 64 || other.value >> col.width == 0;
                    // With the constant on the left, the order flips: 5 > col is col < 5, so Gt
                    // becomes Less and Gte becomes LessEqual.
                    BitTest::Kind test = equality                  ? BitTest::Equal
                                         : kind == ExprKind::Gt    ? (column_left ? BitTest::Greater : BitTest::Less)
                                         : kind == ExprKind::Lt    ? (column_left ? BitTest::Less : BitTest::Greater)
                                         : kind == ExprKind::Gte   ? (column_left ? BitTest::GreaterEqual : BitTest::LessEqual)
                                                                   : (column_left ? BitTest::LessEqual : BitTest::GreaterEqual);
                    // The column becomes a Load whose test bits are the comparison's result.
                    // Orders need no further step and stay Missing where the column is.
                    bits(col, BitTest{test, other.value}, true);
                    // Using the exact-equality mask makes the result known everywhere.
                    if (logic_eq && !fits)  // no value, and no x bit, can match it
                        emit(step(kind == ExprKind::LogicEq ? Op::EqMask : Op::NeqMask));
                    else if (logic_eq)
                        emit(step(kind == ExprKind::LogicEq ? Op::LogicEqMask : Op::LogicNeqMask));
                    else if (equality)
                        emit(step(kind == ExprKind::Eq ? Op::EqMask : Op::NeqMask));
                    // a takes the register whichever side the column was on, since the Load was
                    // pushed as the new top.
                    a = Entry::bits();
                    break;
                }
                // Two 1-bit columns under an equality skip this path and are compared below as
                // 1-bit values.
                if ((equality || order) && a.kind == Entry::Column && b.kind == Entry::Column &&
                    (order || !a.column->one_bit() || !b.column->one_bit())) {
                    // Two columns: compared a plane at a time where their values are narrow.
                    const unsigned width = std::max(a.column->int_bits(), b.column->int_bits());
                    // Pairs wider than kMaxCompareBits (16) are rejected; compare holds a fixed
                    // array of that many plane pointers per side.
                    if (width > kMaxCompareBits) return std::nullopt;
                    // A vector equality of two widths sees the narrower one's x bits extended by 0s.
                    if (vector && equality && a.width != b.width) return std::nullopt;
                    Step compare = step(Op::Compare);
                    compare.kind = kind == ExprKind::Eq        ? Comparison::Eq
                                   : kind == ExprKind::Neq     ? Comparison::Neq
                                   : kind == ExprKind::LogicEq ? Comparison::LogicEq
                                   : kind == ExprKind::LogicNeq ? Comparison::LogicNeq
                                   : kind == ExprKind::Gt      ? Comparison::Gt
                                   : kind == ExprKind::Lt      ? Comparison::Lt
                                   : kind == ExprKind::Gte     ? Comparison::Gte
                                                               : Comparison::Lte;
                    compare.left = {a.column, a.shift, a.ranges};
                    compare.right = {b.column, b.shift, b.ranges};
                    // Raised to at least 1, so compare always reads one plane.
                    compare.width = std::max(width, 1u);
                    emit(std::move(compare));
                    // This lowers word_density from 256 to 32.
                    ev.compares_ = true;
                    a = Entry::bits();
                    break;
                }
                // Orders that reach here, with a Bits side or two constants, have no mask form.
                if (order) return std::nullopt;
                // Vector bitwise operators are taken only on 1-bit results. Logical operators and
                // equalities go on.
                if (vector && !logical && !equality && !one_bit_vector) return std::nullopt;
                // A vector equality of 1-bit values also needs its first child to be 1 bit wide.
                if (vector && equality && (types.used[c.at[0]].width != 1)) return std::nullopt;
                // Otherwise both sides as bits: their truth for logical
                // operators, their 1-bit values for the others.
                if (!bits(a, BitTest{}, logical) || !bits(b, BitTest{}, logical)) return std::nullopt;
                Op op = kind == ExprKind::And        ? Op::And
                        : kind == ExprKind::Or       ? Op::Or
                        : kind == ExprKind::Eq       ? Op::Eq
                        : kind == ExprKind::Neq      ? Op::Neq
                        : kind == ExprKind::LogicEq  ? Op::LogicEq
                        : kind == ExprKind::LogicNeq ? Op::LogicNeq
                        : kind == ExprKind::BitAnd   ? Op::BitAnd
                        : kind == ExprKind::BitOr    ? Op::BitOr
                        : kind == ExprKind::BitXor   ? Op::BitXor
                        : kind == ExprKind::VecAnd   ? Op::VecAnd
                        : kind == ExprKind::VecOr    ? Op::VecOr
                        : kind == ExprKind::VecXor   ? Op::VecXor
                                                     : Op::VecXnor;
                emit(step(op));
                break;
            }
            WQ_NO_MASK_CASES return std::nullopt;
        }
    }
    // The tree must leave exactly one value, read as its truth.
    if (stack.size() != 1 || !bits(stack.back(), BitTest{}, true)) return std::nullopt;
    return ev;
}

// a is the first index with i + shift >= 0 and b the first with i + shift >= limit, both clamped
// into the chunk. For example, shift -10, limit 50 and chunk [0, 100) give a 10 and b 60, which
// marks 0..9 and 60..99. Bits are set relative to lo.
void BitEvaluator::out_of_range(__int128 shift, __int128 limit, uint64_t lo, uint64_t hi, uint64_t* m) const {
    // Indices i in [lo, hi) with 0 <= i + shift < limit are in range.
    __int128 a = std::clamp<__int128>(-shift, lo, hi), b = std::clamp<__int128>(limit - shift, a, hi);
    set_range(m, 0, static_cast<uint64_t>(a) - lo);
    set_range(m, static_cast<uint64_t>(b) - lo, hi - lo);
}

std::pair<uint64_t, uint64_t> BitEvaluator::inside(__int128 shift, uint64_t lo, uint64_t hi, uint64_t* m) const {
    __int128 a = std::clamp<__int128>(-shift, lo, hi);
    __int128 b = std::clamp<__int128>(static_cast<__int128>(length_) - shift, a, hi);
    // When the chunk lies wholly outside the store, a == b, and this marks the same bits
    // out_of_range would, in one pass.
    if (a == b)
        set_range(m, 0, hi - lo);
    else
        out_of_range(shift, length_, lo, hi, m);
    // Returned indices are absolute, not offsets from lo.
    return {static_cast<uint64_t>(a), static_cast<uint64_t>(b)};
}

void BitEvaluator::load(const Step& step, uint64_t lo, uint64_t hi, uint64_t* v, uint64_t* m) const {
    // A null column marks the whole chunk Missing and leaves v as eval filled it.
    if (!step.column) {
        set_range(m, 0, hi - lo);
        return;
    }
    auto [a, b] = inside(step.shift, lo, hi, m);
    // Reads b - a indices from store position a + shift, writing at bit offset a - lo. The indices
    // outside the store were already marked Missing by inside.
    if (a < b) step.column->read_bits(static_cast<uint64_t>(a + step.shift), b - a, v, m, a - lo, step.test);
}

void BitEvaluator::load_planes(const Operand& o, unsigned width, uint64_t lo, uint64_t hi, uint64_t* const* planes,
                               uint64_t* m) const {
    auto [a, b] = inside(o.shift, lo, hi, m);
    if (a < b) o.column->read_planes(static_cast<uint64_t>(a + o.shift), b - a, planes, width, m, a - lo);
    // A Compare has no Range steps after it, so the operand's ranges are applied here, against
    // max_index_ + 1.
    for (__int128 r : o.ranges) out_of_range(r, static_cast<__int128>(max_index_) + 1, lo, hi, m);
}

void BitEvaluator::compare(const Step& step, uint64_t lo, uint64_t hi, uint64_t* v, uint64_t* m) {
    const uint64_t words = (hi - lo + 63) / 64;
    const unsigned width = step.width;
    // Zeroing every plane on each call keeps bits that read_planes leaves unwritten at 0. The
    // layout is width left planes, width right planes, then the left and right Missing masks,
    // kWords words each.
    planes_.assign(2 * (width + 1) * kWords, 0);
    std::array<uint64_t*, kMaxCompareBits> left, right;
    for (unsigned j = 0; j < width; ++j) {
        left[j] = planes_.data() + j * kWords;
        right[j] = planes_.data() + (width + j) * kWords;
    }
    uint64_t* ml = planes_.data() + 2 * width * kWords;
    uint64_t* mr = ml + kWords;
    load_planes(step.left, width, lo, hi, left.data(), ml);
    load_planes(step.right, width, lo, hi, right.data(), mr);
    for (uint64_t w = 0; w < words; ++w) {
        // From the top bit down: greater or less at the first bit that differs.
        uint64_t greater = 0, less = 0, equal = ~uint64_t{0};
        // Example: left 2 (10), right 1 (01), width 2. At j 1, x is 1 and y is 0, which sets
        // greater and clears equal, so bit 0 no longer counts. equal stays set only where every
        // plane agrees.
        for (unsigned j = width; j-- > 0;) {
            const uint64_t x = left[j][w], y = right[j][w];
            greater |= equal & x & ~y;
            less |= equal & ~x & y;
            equal &= ~(x ^ y);
        }
        // A comparison is Missing where either value is; Missing equals only Missing.
        const uint64_t either = ml[w] | mr[w], both = ml[w] & mr[w];
        // Orders and LogicEq/LogicNeq keep Missing where either side is; Eq and Neq below clear
        // it.
        m[w] = either;
        switch (step.kind) {
            case Comparison::Gt: v[w] = greater; break;
            case Comparison::Lt: v[w] = less; break;
            case Comparison::Gte: v[w] = greater | equal; break;
            case Comparison::Lte: v[w] = less | equal; break;
            // True where both are Missing, or neither is and the values agree. A value against
            // Missing is therefore false, never unknown.
            case Comparison::Eq: v[w] = both | (~either & equal); m[w] = 0; break;
            case Comparison::Neq: v[w] = ~(both | (~either & equal)); m[w] = 0; break;
            case Comparison::LogicEq: v[w] = equal & ~either; break;  // x where either is
            case Comparison::LogicNeq: v[w] = ~equal & ~either; break;
        }
    }
}

void BitEvaluator::eval(uint64_t lo, uint64_t hi, uint64_t* out) {
    const uint64_t words = (hi - lo + 63) / 64;
    // Allocated on the first call only and sized for a full chunk, so later calls of any size
    // reuse it.
    if (regs_.empty()) regs_.resize((depth_ + 1) * 2 * kWords);  // one spare slot: unary steps pass it unread
    auto V = [&](size_t slot) { return regs_.data() + 2 * slot * kWords; };
    auto M = [&](size_t slot) { return regs_.data() + (2 * slot + 1) * kWords; };
    size_t top = 0;
    // Each step touches only the first `words` words. Words past them keep stale data from earlier
    // calls and never reach out.
    for (const Step& step : steps_) {
        if (step.op == Op::Compare) {
            compare(step, lo, hi, V(top), M(top));
            ++top;
            continue;
        }
        if (step.op == Op::Load || step.op == Op::Const) {
            uint64_t* __restrict v = V(top);
            // A Load starts from all zeros, since step.one is set only for Const.
            std::fill(v, v + words, step.one ? ~uint64_t{0} : 0);
            std::fill(M(top), M(top) + words, 0);
            if (step.op == Op::Load) load(step, lo, hi, v, M(top));
            ++top;
            continue;
        }
        if (step.op == Op::Range) {
            // Range marks the current top slot, the value its RelEval applies to.
            out_of_range(step.shift, static_cast<__int128>(max_index_) + 1, lo, hi, M(top - 1));
            continue;
        }
        // One operand: the top slot; two: the two top slots, the result in the lower.
        const bool binary = step.op >= Op::And && step.op <= Op::LogicNeq;
        if (binary) --top;
        // For unary steps, vb and mb point at the spare slot above the top and are ignored.
        uint64_t* __restrict va = V(top - 1);
        uint64_t* __restrict ma = M(top - 1);
        const uint64_t* __restrict vb = V(top);
        const uint64_t* __restrict mb = M(top);
        auto each = [&](auto f) {
            for (uint64_t w = 0; w < words; ++w) f(va[w], ma[w], vb[w], mb[w]);
        };
        switch (step.op) {
            // True where the value is 0 or Missing, so the negation of Missing is true.
            case Op::Not: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = ~(v & ~m); m = 0; }); break;
            // And and Or read Missing as false, and their results are never Missing.
            case Op::And: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { v = v & ~m & w & ~n; m = 0; }); break;
            case Op::Or: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { v = (v & ~m) | (w & ~n); m = 0; }); break;
            case Op::Eq:
            case Op::Neq: {
                // Missing equals only Missing; otherwise the values compare.
                uint64_t flip = step.op == Op::Neq ? ~uint64_t{0} : 0;
                each([flip](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) {
                    uint64_t either = m | n;
                    // Example: one side Missing and the other 1. either is set and both is not, so
                    // Eq gives 0 and Neq gives 1.
                    v = ((either & m & n) | (~either & ~(v ^ w))) ^ flip;
                    m = 0;
                });
                break;
            }
            case Op::BitAnd: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { v &= w; m |= n; }); break;
            case Op::BitOr: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { v |= w; m |= n; }); break;
            case Op::BitXor: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { v ^= w; m |= n; }); break;
            case Op::VecAnd:
                // 0 where either is a known 0, 1 where both are 1, else x.
                each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) {
                    // 0 & x: the left is a known 0, so zero is set, m clears and v is 0. 1 & x
                    // leaves m set.
                    const uint64_t zero = (~v & ~m) | (~w & ~n);
                    m = (m | n) & ~zero;
                    v &= w & ~m;
                });
                break;
            case Op::VecOr:
                each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) {
                    const uint64_t one = (v & ~m) | (w & ~n);
                    m = (m | n) & ~one;
                    v = one;
                });
                break;
            case Op::VecXor: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { m |= n; v = (v ^ w) & ~m; }); break;
            case Op::VecXnor: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { m |= n; v = ~(v ^ w) & ~m; }); break;
            case Op::LogicEq: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { m |= n; v = ~(v ^ w) & ~m; }); break;
            case Op::LogicNeq: each([](uint64_t& v, uint64_t& m, uint64_t w, uint64_t n) { m |= n; v = (v ^ w) & ~m; }); break;
            // Missing counts as a failed equality: == gives false there and != gives true, both
            // known.
            case Op::EqMask: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v &= ~m; m = 0; }); break;
            case Op::NeqMask: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = ~(v & ~m); m = 0; }); break;
            // These keep m, so the result is x where the column is Missing.
            case Op::LogicEqMask: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v &= ~m; }); break;
            case Op::LogicNeqMask: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = ~v & ~m; }); break;
            // Flips the known bit; an x bit stays x with its value bit cleared.
            case Op::BitNot: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = ~v & ~m; }); break;
            // IsX is true exactly where the value is Missing, and IsZ is false everywhere, both
            // known.
            case Op::IsX: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = m; m = 0; }); break;
            case Op::IsZ: each([](uint64_t& v, uint64_t& m, uint64_t, uint64_t) { v = 0; m = 0; }); break;
            case Op::Load:
            case Op::Const:
            case Op::Range:
            case Op::Compare: break;  // handled above
        }
    }
    const uint64_t* v = V(0);
    const uint64_t* m = M(0);
    // Missing in the final slot reads as false.
    for (uint64_t w = 0; w < words; ++w) out[w] = v[w] & ~m[w];
    // Clears the bits past hi - lo in the last word. For example, hi - lo of 100 keeps bits 0..35
    // of word 1.
    if ((hi - lo) % 64) out[words - 1] &= (uint64_t{1} << ((hi - lo) % 64)) - 1;
}

}  // namespace wq
