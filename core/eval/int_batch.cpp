#include "int_batch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wq {

namespace {

// Scratch memory one evaluator may use for its stack of arrays; a deeper
// stack means smaller batches, never more memory.
constexpr size_t kScratchBytes = size_t{4} << 20;
constexpr size_t kMaxBatch = size_t{1} << 14;

// Most value arrays alive at once while the post-order walk runs.
size_t stack_depth(const Expr& expr) {
    size_t depth = 0, most = 0;
    for (const ExprNode& node : expr.nodes) {
        depth = depth + 1 - static_cast<size_t>(child_count(node.kind));
        most = std::max(most, depth);
    }
    return most;
}

// Positions [k0, k1) of the ascending points whose p + shift lies in
// [0, limit); the others read as Missing.
std::pair<size_t, size_t> in_range(const uint64_t* points, size_t n, __int128 shift, __int128 limit) {
    auto first_at_least = [&](__int128 bound) -> size_t {
        if (bound <= 0) return 0;
        if (bound > static_cast<__int128>(UINT64_MAX)) return n;
        return static_cast<size_t>(std::lower_bound(points, points + n, static_cast<uint64_t>(bound)) - points);
    };
    size_t k0 = first_at_least(-shift);
    return {k0, std::max(k0, first_at_least(limit - shift))};
}

// Reads a column at points[k] + shift for k in [k0, k1): the last point at or
// before each position, Missing before the first one. Returns whether any
// position was Missing.
bool gather(const Column& c, const uint64_t* __restrict points, size_t k0, size_t k1, uint64_t shift,
            uint64_t* __restrict val, uint8_t* __restrict miss) {
    PointReader reader(c);
    reader.seek_before(points[k0] + shift);
    uint64_t word = 0;
    uint8_t none = 1;
    uint64_t next = reader.peek_time();
    const bool missing = next > points[k0] + shift;
    for (size_t k = k0; k < k1; ++k) {
        uint64_t at = points[k] + shift;
        while (next <= at) {
            Point p{};
            reader.next(p);
            word = p.word;
            none = 0;
            next = reader.peek_time();
        }
        val[k] = word;
        miss[k] = none;
    }
    return missing;
}

// The same from points decoded ahead.
bool gather_decoded(const DecodedPoints& d, const uint64_t* __restrict points, size_t k0, size_t k1, uint64_t shift,
                    uint64_t* __restrict val, uint8_t* __restrict miss) {
    const Point* p = d.points;
    const size_t n = d.count;
    const uint64_t before = d.before ? d.before->word : 0;
    const uint8_t none_before = !d.before;
    if (n == 0) {
        std::fill(val + k0, val + k1, before);
        std::fill(miss + k0, miss + k1, none_before);
        return none_before;
    }
    size_t j = static_cast<size_t>(std::upper_bound(p, p + n, points[k0] + shift, [](uint64_t t, const Point& q) {
                                       return t < q.time;
                                   }) - p);
    const bool missing = !j && none_before;
    size_t k = k0;
    if (j == 0) {  // positions before the first point read the one in force before
        for (; k < k1 && points[k] + shift < p[0].time; ++k) {
            val[k] = before;
            miss[k] = none_before;
        }
    }
    for (; k < k1; ++k) {
        uint64_t at = points[k] + shift;
        // When the points hold every change of this column, as the searches'
        // do, the column moves at most one point per step: take that step
        // without a branch, which random changes would mispredict.
        j += j < n && p[j].time <= at;
        while (j < n && p[j].time <= at) ++j;
        val[k] = p[j - 1].word;
        miss[k] = 0;
    }
    return missing;
}

// The same for consecutive points (every index of a chunk).
bool read_every(const Column& c, uint64_t first, size_t k0, size_t k1, uint64_t* val, uint8_t* miss) {
    c.read_values(first, k1 - k0, val + k0, miss + k0);
    return miss[k0];
}

// 1 when x is not 0. Written without a comparison so that loops of it
// vectorise on every x86-64 (SSE2 has no 64-bit compare).
inline uint64_t nonzero(uint64_t x) { return (x | (0 - x)) >> 63; }

inline uint64_t truthy_int(uint64_t v, uint8_t m) { return nonzero(v) & (m ^ 1u); }


inline uint64_t mask_of(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// v, a number of `width` bits, as a signed 64-bit number.
inline int64_t sign_extended(uint64_t v, uint32_t width) {
    if (width >= 64) return static_cast<int64_t>(v);
    const uint64_t sign = uint64_t{1} << (width - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

}  // namespace

bool int_only(const Trace& trace, const Expr& expr, const ExprTypes& types) {
    for (size_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode& node = expr.nodes[i];
        if (node.kind == ExprKind::Signal) {
            const Column* c = trace.store().column(node.id);
            if (c && !c->all_int()) return false;
        } else if (node.kind == ExprKind::Const && tag_of(node.value) != kInt) {
            return false;
        }
        if (operator_info(node.kind).rule == OperatorRule::Temporal) return false;
        if (operator_info(node.kind).rule != OperatorRule::Vector) continue;
        // Vector nodes and their operands fit one word.
        if (types.used[i].width > 64 || types.self[i].width > 64) return false;
        for (int32_t k : types.children[i].at)
            if (k >= 0 && (types.used[k].width > 64 || types.self[k].width > 64)) return false;
        // A select past its operand's width has x bits beside others.
        const int32_t child = types.children[i].at[0];
        if (node.kind == ExprKind::Select && (node.high < node.low || node.high >= evaluated_width(expr, types, child)))
            return false;
    }
    return true;
}

IntBatchEvaluator::IntBatchEvaluator(const Trace& trace, const Expr& expr, const ExprTypes& types,
                                     const std::vector<__int128>& shift)
    : expr_(expr), types_(types), shift_(shift), length_(trace.store().length()), max_index_(trace.max_index()) {
    leaves_.resize(expr.nodes.size());
    for (size_t i = 0; i < expr.nodes.size(); ++i)
        if (expr.nodes[i].kind == ExprKind::Signal) leaves_[i] = {trace.store().column(expr.nodes[i].id), shift[i]};
    size_t depth = std::max<size_t>(1, stack_depth(expr));
    batch_ = std::clamp<size_t>(kScratchBytes / (depth * (sizeof(uint64_t) + 1)), 1, kMaxBatch);
    val_.resize(depth * batch_);
    miss_.resize(depth * batch_);
    has_miss_.resize(depth);
    // An operand's values need cutting or sign-extending only where they may
    // be wider than its width (a column holding more bits than declared, a
    // constant, a number of the scalar rules) or are extended as signed;
    // vector results come cut already.
    needs_adapt_.assign(expr.nodes.size(), 0);
    for (size_t i = 0; i < expr.nodes.size(); ++i) {
        const ExprNode& node = expr.nodes[i];
        const uint32_t from = evaluated_width(expr, types, i);
        const NodeType to = types.used[i];
        bool wider = false;
        if (node.kind == ExprKind::Signal)
            wider = leaves_[i].column && leaves_[i].column->int_bits() > from;
        else if (node.kind == ExprKind::Const)
            wider = node.fill || (from < 64 && std::get<uint64_t>(node.value) >> from);
        else if (operator_info(node.kind).rule != OperatorRule::Vector)
            wider = from < 64;
        needs_adapt_[i] = wider || to.width < from || (to.is_signed && from < to.width);
    }
}

void IntBatchEvaluator::adapt(size_t i, int k, size_t slot, size_t n) {
    const size_t child = static_cast<size_t>(types_.children[i].at[k]);
    if (!needs_adapt_[child]) return;
    const uint32_t from = evaluated_width(expr_, types_, child);
    const NodeType to = types_.used[child];
    uint64_t* __restrict v = val_.data() + slot * batch_;
    if (expr_.nodes[child].kind == ExprKind::Const && expr_.nodes[child].fill) {
        // '0 or '1: every bit of the width it meets.
        const uint64_t bits = v[0] ? mask_of(to.width) : 0;
        std::fill(v, v + n, bits);
        return;
    }
    const uint64_t keep = mask_of(from), wide = mask_of(to.width);
    if (to.is_signed && from < to.width) {
        for (size_t j = 0; j < n; ++j) v[j] = static_cast<uint64_t>(sign_extended(v[j] & keep, from)) & wide;
    } else if (from < 64 || to.width < 64) {
        const uint64_t m = keep & wide;
        for (size_t j = 0; j < n; ++j) v[j] &= m;
    }
}

bool IntBatchEvaluator::vector_step(size_t i, size_t& top, size_t n) {
    const ExprNode& node = expr_.nodes[i];
    const int count = child_count(node.kind);
    const size_t first = top - static_cast<size_t>(count);
    for (int k = 0; k < count; ++k) adapt(i, k, first + static_cast<size_t>(k), n);
    const NodeType here = evaluated_type(expr_, types_, i);
    const uint64_t mask = mask_of(here.width);
    auto val = [&](size_t slot) { return val_.data() + slot * batch_; };
    auto miss = [&](size_t slot) { return miss_.data() + slot * batch_; };
    auto flags = [&](size_t slot) {
        if (!has_miss_[slot]) std::fill(miss(slot), miss(slot) + n, 0);
        has_miss_[slot] = 1;
        return miss(slot);
    };
    uint64_t* __restrict a = val(first);
    const uint64_t* __restrict b = count > 1 ? val(first + 1) : nullptr;
    const bool some_miss = [&] {
        for (int k = 0; k < count; ++k)
            if (has_miss_[first + static_cast<size_t>(k)]) return true;
        return false;
    }();
    // Operand k's Missing flags, all clear when it has none.
    std::vector<uint8_t>& none = zeros_;
    if (none.size() < n) none.assign(batch_, 0);
    auto missing = [&](int k) -> const uint8_t* {
        size_t slot = first + static_cast<size_t>(k);
        return has_miss_[slot] ? miss(slot) : none.data();
    };
    // Missing where either operand is; then the two-operand results replace a.
    auto join_missing = [&] {
        if (count > 1 && has_miss_[first + 1]) {
            uint8_t* __restrict ma = flags(first);
            const uint8_t* __restrict mb = miss(first + 1);
            for (size_t j = 0; j < n; ++j) ma[j] |= mb[j];
        }
    };
    // The result is never Missing: `out(j)` gives it where no operand is, `when_missing` elsewhere.
    auto known_result = [&](auto out) {
        for (size_t j = 0; j < n; ++j) a[j] = out(j);
        has_miss_[first] = 0;
    };
    const uint32_t operand_width = count > 0 ? types_.used[types_.children[i].at[0]].width : 0;
    const bool operands_signed = count > 0 && types_.used[types_.children[i].at[0]].is_signed;
    // An operand without a value is x in the bits it had before it was
    // extended: a zero-extended one is 0 above them, x below.
    uint64_t xbits[3] = {0, 0, 0};
    bool partial = false;  // some operand without a value has known bits
    for (int k = 0; k < count; ++k) {
        const size_t child = static_cast<size_t>(types_.children[i].at[k]);
        const NodeType to = types_.used[child];
        const uint32_t from = evaluated_width(expr_, types_, child);
        const bool zero_extended = from < to.width && !to.is_signed;
        xbits[k] = mask_of(zero_extended ? from : to.width);
        partial |= has_miss_[first + static_cast<size_t>(k)] && zero_extended;
    }
    // Equalities bit by bit: 0 where known bits differ, unknown where x bits could, else 1.
    auto eq_parts = [&](size_t j, const uint8_t* ma, const uint8_t* mb, uint64_t& differ, uint64_t& unknown_x,
                        uint64_t& unknown_y) {
        const uint64_t x = ma[j] ? 0 : a[j], y = mb[j] ? 0 : b[j];
        unknown_x = ma[j] ? xbits[0] : 0;
        unknown_y = mb[j] ? xbits[1] : 0;
        differ = x ^ y;
    };
    switch (node.kind) {
        case ExprKind::BitNot:
            if (partial) return false;  // ~ of 0 above x below
            for (size_t j = 0; j < n; ++j) a[j] = ~a[j] & mask;
            break;
        case ExprKind::Negate: for (size_t j = 0; j < n; ++j) a[j] = (0 - a[j]) & mask; break;
        case ExprKind::ReduceAnd:
        case ExprKind::ReduceNand: {
            const uint64_t all = mask_of(operand_width), flip = node.kind == ExprKind::ReduceNand;
            for (size_t j = 0; j < n; ++j) a[j] = uint64_t{a[j] == all} ^ flip;
            break;
        }
        case ExprKind::ReduceOr:
        case ExprKind::ReduceNor: {
            const uint64_t flip = node.kind == ExprKind::ReduceNor;
            for (size_t j = 0; j < n; ++j) a[j] = nonzero(a[j]) ^ flip;
            break;
        }
        case ExprKind::ReduceXor:
        case ExprKind::ReduceXnor: {
            const uint64_t flip = node.kind == ExprKind::ReduceXnor;
            for (size_t j = 0; j < n; ++j) a[j] = (static_cast<uint64_t>(std::popcount(a[j])) & 1) ^ flip;
            break;
        }
        case ExprKind::Plus: for (size_t j = 0; j < n; ++j) a[j] = (a[j] + b[j]) & mask; join_missing(); break;
        case ExprKind::Minus: for (size_t j = 0; j < n; ++j) a[j] = (a[j] - b[j]) & mask; join_missing(); break;
        case ExprKind::Mul: for (size_t j = 0; j < n; ++j) a[j] = (a[j] * b[j]) & mask; join_missing(); break;
        case ExprKind::Div:
        case ExprKind::Mod: {
            join_missing();
            uint8_t* m = flags(first);
            const bool div = node.kind == ExprKind::Div;
            for (size_t j = 0; j < n; ++j) {
                if (b[j] == 0) {  // x
                    m[j] = 1;
                    continue;
                }
                if (here.is_signed) {
                    const int64_t p = sign_extended(a[j], here.width), q = sign_extended(b[j], here.width);
                    // The one quotient that overflows wraps, as the bits would.
                    const uint64_t r = q == -1 ? (div ? 0 - static_cast<uint64_t>(p) : 0)
                                               : static_cast<uint64_t>(div ? p / q : p % q);
                    a[j] = r & mask;
                } else {
                    a[j] = div ? a[j] / b[j] : a[j] % b[j];
                }
            }
            break;
        }
        case ExprKind::Shl:
        case ExprKind::AShl:
        case ExprKind::Shr:
        case ExprKind::AShr: {
            if (has_miss_[first]) return false;  // x bits moved, others shifted in
            const bool left = node.kind == ExprKind::Shl || node.kind == ExprKind::AShl;
            const bool arith = node.kind == ExprKind::AShr && here.is_signed;
            for (size_t j = 0; j < n; ++j) {
                const uint64_t by = b[j];
                if (left)
                    a[j] = by >= here.width ? 0 : (a[j] << by) & mask;
                else if (arith)
                    a[j] = static_cast<uint64_t>(sign_extended(a[j], here.width) >> std::min<uint64_t>(by, 63)) & mask;
                else
                    a[j] = by >= here.width ? 0 : a[j] >> by;
            }
            join_missing();
            break;
        }
        case ExprKind::Less:
        case ExprKind::LessEq:
        case ExprKind::Greater:
        case ExprKind::GreaterEq: {
            const ExprKind kind = node.kind;
            auto holds = [kind](auto x, auto y) -> uint64_t {
                return kind == ExprKind::Less ? x < y : kind == ExprKind::LessEq ? x <= y : kind == ExprKind::Greater ? x > y : x >= y;
            };
            if (operands_signed) {
                for (size_t j = 0; j < n; ++j)
                    a[j] = holds(sign_extended(a[j], operand_width), sign_extended(b[j], operand_width));
            } else {
                for (size_t j = 0; j < n; ++j) a[j] = holds(a[j], b[j]);
            }
            join_missing();
            break;
        }
        case ExprKind::LogicEq:
        case ExprKind::LogicNeq:
        case ExprKind::WildEq:
        case ExprKind::WildNeq: {
            const uint64_t flip = node.kind == ExprKind::LogicNeq || node.kind == ExprKind::WildNeq;
            if (!some_miss) {
                for (size_t j = 0; j < n; ++j) a[j] = nonzero(a[j] ^ b[j]) ^ 1 ^ flip;
                break;
            }
            // x bits of the right side of ==? match anything.
            const bool wild = node.kind == ExprKind::WildEq || node.kind == ExprKind::WildNeq;
            const uint8_t* ma = missing(0);
            const uint8_t* mb = missing(1);
            std::vector<uint8_t> unknown(n);
            for (size_t j = 0; j < n; ++j) {
                uint64_t differ, ux, uy;
                eq_parts(j, ma, mb, differ, ux, uy);
                const uint64_t care = wild ? ~uy : ~uint64_t{0};
                const uint64_t x_bits = (ux | (wild ? 0 : uy)) & care;
                const bool mismatch = (differ & ~ux & ~uy & care) != 0;
                unknown[j] = !mismatch && x_bits != 0;
                a[j] = uint64_t{!mismatch && !x_bits} ^ flip;
            }
            uint8_t* m = flags(first);
            std::copy(unknown.begin(), unknown.end(), m);
            break;
        }
        case ExprKind::CaseEq:
        case ExprKind::CaseNeq: {
            // x bits equal only x bits.
            const uint8_t* ma = missing(0);
            const uint8_t* mb = missing(1);
            const uint64_t flip = node.kind == ExprKind::CaseNeq;
            known_result([&](size_t j) -> uint64_t {
                uint64_t differ, ux, uy;
                eq_parts(j, ma, mb, differ, ux, uy);
                return uint64_t{ux == uy && differ == 0} ^ flip;
            });
            break;
        }
        case ExprKind::VecAnd:
        case ExprKind::VecOr:
            if (some_miss) return false;  // 0 & x is 0, 1 & x is x
            if (node.kind == ExprKind::VecAnd)
                for (size_t j = 0; j < n; ++j) a[j] &= b[j];
            else
                for (size_t j = 0; j < n; ++j) a[j] |= b[j];
            break;
        case ExprKind::VecXor:
        case ExprKind::VecXnor:
            if (partial) return false;  // x bits beside known ones
            if (node.kind == ExprKind::VecXor)
                for (size_t j = 0; j < n; ++j) a[j] ^= b[j];
            else
                for (size_t j = 0; j < n; ++j) a[j] = ~(a[j] ^ b[j]) & mask;
            join_missing();
            break;
        case ExprKind::Cond: {
            // An unknown choice merges the two bit by bit; a choice without a
            // value may be x below and 0 above.
            if (has_miss_[first] || partial) return false;
            const uint64_t* x = val(first + 1);
            const uint64_t* y = val(first + 2);
            const uint8_t* mx = missing(1);
            const uint8_t* my = missing(2);
            const bool either = has_miss_[first + 1] || has_miss_[first + 2];
            uint8_t* m = either ? flags(first) : nullptr;
            for (size_t j = 0; j < n; ++j) {
                const bool pick = a[j] != 0;
                if (m) m[j] = pick ? mx[j] : my[j];
                a[j] = pick ? x[j] : y[j];
            }
            if (!either) has_miss_[first] = 0;
            break;
        }
        case ExprKind::Concat: {
            if (some_miss) return false;  // some bits x, others not
            const uint32_t low = evaluated_width(expr_, types_, types_.children[i].at[1]);
            for (size_t j = 0; j < n; ++j) a[j] = ((a[j] << (low % 64)) | b[j]) & mask;
            break;
        }
        case ExprKind::Replicate: {
            const uint32_t part = operand_width;
            for (size_t j = 0; j < n; ++j) {
                uint64_t r = 0;
                for (uint32_t k = 0; k < node.high && part < 64; ++k) r = (r << part) | a[j];
                a[j] = part >= 64 ? a[j] : r & mask;
            }
            break;
        }
        case ExprKind::Select: for (size_t j = 0; j < n; ++j) a[j] = (a[j] >> node.low) & mask; break;
        case ExprKind::CountOnes:
        case ExprKind::OneHot:
        case ExprKind::OneHot0: {
            // x bits are not ones.
            const uint8_t* m = missing(0);
            const ExprKind kind = node.kind;
            known_result([&](size_t j) -> uint64_t {
                const uint64_t ones = m[j] ? 0 : static_cast<uint64_t>(std::popcount(a[j]));
                return kind == ExprKind::CountOnes ? ones : kind == ExprKind::OneHot ? ones == 1 : ones <= 1;
            });
            break;
        }
        case ExprKind::IsUnknown: {
            const uint8_t* m = missing(0);
            known_result([&](size_t j) -> uint64_t { return m[j]; });
            break;
        }
        case ExprKind::AsSigned:
        case ExprKind::AsUnsigned: break;  // the same bits
        WQ_LEAF_CASES
        WQ_SCALAR_CASES
        WQ_TEMPORAL_CASES break;  // not vector kinds
    }
    top = first + 1;
    return true;
}

bool IntBatchEvaluator::read_leaf(const Leaf& leaf, const DecodedPoints* decoded, const uint64_t* points, size_t n,
                                  uint64_t* val, uint8_t* miss) const {
    auto [k0, k1] = leaf.column ? in_range(points, n, leaf.shift, length_) : std::pair<size_t, size_t>{0, 0};
    if (k0 == k1) {
        std::fill(miss, miss + n, 1);
        return true;
    }
    // Inside [k0, k1) the position is below 2^64, so wrapping addition is exact.
    uint64_t s = static_cast<uint64_t>(leaf.shift);
    bool consecutive = points[k1 - 1] - points[k0] == k1 - 1 - k0;
    const bool ahead = decoded && points[k0] + s >= decoded->from && points[k1 - 1] + s < decoded->until;
    bool missing = ahead         ? gather_decoded(*decoded, points, k0, k1, s, val, miss)
                   : consecutive ? read_every(*leaf.column, points[k0] + s, k0, k1, val, miss)
                                 : gather(*leaf.column, points, k0, k1, s, val, miss);
    if (k0 == 0 && k1 == n && !missing) return false;
    std::fill(miss, miss + k0, 1);
    std::fill(miss + k1, miss + n, 1);
    return true;
}

bool IntBatchEvaluator::eval_bool(const uint64_t* points, size_t n, uint8_t* truth,
                                  const std::vector<const DecodedPoints*>* decoded) {
    if (expr_.nodes.empty()) {  // an empty tree is Missing: false
        std::fill(truth, truth + n, 0);
        return true;
    }
    // Slot j of the stack holds values val(j) and, when has_miss_[j], flags
    // miss(j) of the positions that are Missing; otherwise none is.
    size_t top = 0;
    auto val = [&](size_t slot) { return val_.data() + slot * batch_; };
    auto miss = [&](size_t slot) { return miss_.data() + slot * batch_; };
    auto flags = [&](size_t slot) {  // the miss flags, written out if they were implicit
        if (!has_miss_[slot]) std::fill(miss(slot), miss(slot) + n, 0);
        has_miss_[slot] = 1;
        return miss(slot);
    };
    const auto& nodes = expr_.nodes;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const ExprNode& node = nodes[i];
        int children = child_count(node.kind);
        if (operator_info(node.kind).rule == OperatorRule::Vector) {
            if (!vector_step(i, top, n)) return false;
            continue;
        }
        if (children == 0) {
            uint64_t* v = val(top);
            if (node.kind == ExprKind::Signal) {
                has_miss_[top] = read_leaf(leaves_[i], decoded ? (*decoded)[i] : nullptr, points, n, v, miss(top));
            } else {
                std::fill(v, v + n, node.kind == ExprKind::Const ? std::get<uint64_t>(node.value) : 1);
                has_miss_[top] = 0;
            }
            ++top;
            continue;
        }
        if (children == 1) {
            size_t slot = top - 1;
            uint64_t* __restrict v = val(slot);
            switch (node.kind) {
                case ExprKind::RelEval: {
                    // Missing where this node's target leaves 0..max_index.
                    auto [k0, k1] = in_range(points, n, shift_[i], static_cast<__int128>(max_index_) + 1);
                    if (k0 == 0 && k1 == n) break;
                    uint8_t* m = flags(slot);
                    std::fill(m, m + k0, 1);
                    std::fill(m + k1, m + n, 1);
                    break;
                }
                case ExprKind::Not:
                    if (has_miss_[slot]) {
                        const uint8_t* __restrict m = miss(slot);
                        for (size_t k = 0; k < n; ++k) v[k] = truthy_int(v[k], m[k]) ^ 1;
                    } else {
                        for (size_t k = 0; k < n; ++k) v[k] = nonzero(v[k]) ^ 1;
                    }
                    has_miss_[slot] = 0;
                    break;
                case ExprKind::Slice:
                    for (size_t k = 0; k < n; ++k) v[k] = slice_bits(v[k], node.high, node.low);
                    break;
                case ExprKind::IsX:  // an Int has no x bit; Missing counts as x
                    if (has_miss_[slot]) {
                        const uint8_t* __restrict m = miss(slot);
                        for (size_t k = 0; k < n; ++k) v[k] = m[k];
                    } else {
                        std::fill(v, v + n, 0);
                    }
                    has_miss_[slot] = 0;
                    break;
                case ExprKind::IsZ:
                    std::fill(v, v + n, 0);
                    has_miss_[slot] = 0;
                    break;
                case ExprKind::Signed:  // an Int stays itself, Missing stays Missing
                    break;
                WQ_LEAF_CASES
                WQ_SCALAR_BINARY_CASES
                WQ_VECTOR_CASES
                WQ_TEMPORAL_CASES break;  // not unary scalar kinds
            }
            continue;
        }
        // The arrays never overlap; saying so lets the loops vectorise
        // despite the byte-sized flags, which could alias anything.
        --top;
        size_t left = top - 1;
        uint64_t* __restrict a = val(left);
        const uint64_t* __restrict b = val(top);
        bool any_miss = has_miss_[left] || has_miss_[top];
        // Logical and equality results are never Missing; arithmetic and
        // comparison results are Missing when either side is. Without
        // Missing values on either side both reduce to plain integer loops.
        auto logical = [&](auto f) {
            if (any_miss) {
                uint8_t* __restrict ma = flags(left);
                const uint8_t* __restrict mb = flags(top);
                for (size_t k = 0; k < n; ++k) a[k] = f(a[k], ma[k], b[k], mb[k]);
            } else {
                for (size_t k = 0; k < n; ++k) a[k] = f(a[k], uint8_t{0}, b[k], uint8_t{0});
            }
            has_miss_[left] = 0;
        };
        auto arith = [&](auto f) {
            for (size_t k = 0; k < n; ++k) a[k] = f(a[k], b[k]);
            if (any_miss) {
                uint8_t* __restrict ma = flags(left);
                const uint8_t* __restrict mb = flags(top);
                for (size_t k = 0; k < n; ++k) ma[k] |= mb[k];
            }
        };
        auto equal = [](uint64_t x, uint8_t mx, uint64_t y, uint8_t my) -> uint64_t {
            return (mx | my) ? (mx & my) : nonzero(x ^ y) ^ 1;
        };
        switch (node.kind) {
            case ExprKind::And:
                logical([](uint64_t x, uint8_t mx, uint64_t y, uint8_t my) -> uint64_t {
                    return truthy_int(x, mx) & truthy_int(y, my);
                });
                break;
            case ExprKind::Or:
                logical([](uint64_t x, uint8_t mx, uint64_t y, uint8_t my) -> uint64_t {
                    return truthy_int(x, mx) | truthy_int(y, my);
                });
                break;
            case ExprKind::Eq: logical(equal); break;
            case ExprKind::Neq:
                logical([&](uint64_t x, uint8_t mx, uint64_t y, uint8_t my) -> uint64_t {
                    return equal(x, mx, y, my) ^ 1;
                });
                break;
            case ExprKind::Gt: arith([](uint64_t x, uint64_t y) -> uint64_t { return x > y; }); break;
            case ExprKind::Lt: arith([](uint64_t x, uint64_t y) -> uint64_t { return x < y; }); break;
            case ExprKind::Gte: arith([](uint64_t x, uint64_t y) -> uint64_t { return x >= y; }); break;
            case ExprKind::Lte: arith([](uint64_t x, uint64_t y) -> uint64_t { return x <= y; }); break;
            case ExprKind::Add: arith([](uint64_t x, uint64_t y) { return x + y; }); break;
            case ExprKind::Sub: arith([](uint64_t x, uint64_t y) { return x - y; }); break;
            case ExprKind::BitAnd: arith([](uint64_t x, uint64_t y) { return x & y; }); break;
            case ExprKind::BitOr: arith([](uint64_t x, uint64_t y) { return x | y; }); break;
            case ExprKind::BitXor: arith([](uint64_t x, uint64_t y) { return x ^ y; }); break;
            WQ_LEAF_CASES
            WQ_SCALAR_UNARY_CASES
            WQ_VECTOR_CASES
            WQ_TEMPORAL_CASES break;  // not binary scalar kinds
        }
    }
    const uint64_t* __restrict v = val(0);
    if (has_miss_[0]) {
        const uint8_t* __restrict m = miss(0);
        for (size_t k = 0; k < n; ++k) truth[k] = static_cast<uint8_t>(truthy_int(v[k], m[k]));
    } else {
        for (size_t k = 0; k < n; ++k) truth[k] = static_cast<uint8_t>(nonzero(v[k]));
    }
    return true;
}

}  // namespace wq
