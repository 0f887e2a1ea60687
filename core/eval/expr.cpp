/*
 * Evaluates expressions stored as flat post-order node lists, and builds and flattens the shared,
 * immutable trees they come from. The navigation helpers and `flatten` all rely on one fact of
 * post-order: a node's operands are the subtree roots just before it, so a stack of roots or an
 * explicit visit stack replaces recursion. The `Evaluator` constructor does the per-expression
 * work once: operand types only when some node follows the vector rule, the nearest RelEval
 * ancestor of each node, and a cursor per Signal node. Each `eval` first resolves every RelEval
 * target from the outermost in, then walks the nodes in order on a value stack, where each
 * operator replaces its operands on top with its result.
 */
#include "expr.hpp"

#include "types.hpp"

#include <algorithm>
#include <functional>

namespace wq {

std::vector<uint64_t> leaf_ids(const Expr& expr) {
    std::vector<uint64_t> ids;
    for (const ExprNode& node : expr.nodes)
        if (node.kind == ExprKind::Signal) ids.push_back(node.id);
    // Sorting and then unique leaves each id once even when several Signal nodes read it: ids 7,
    // 3, 7 give {3, 7}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<Children> expr_children(const Expr& expr) {
    // In post-order a node's operands are the last subtree roots before it.
    size_t n = expr.nodes.size();
    std::vector<Children> children(n);
    std::vector<int32_t> roots;
    for (size_t i = 0; i < n; ++i) {
        int count = child_count(expr.nodes[i].kind);
        // The last root popped is the first operand, so slots are filled from the highest down.
        // For a, b, And the roots are [0, 1]; And puts 1 in at[1] and 0 in at[0]. If fewer roots
        // remain than operands, the leftover slots stay -1.
        for (int c = count; c > 0 && !roots.empty(); --c) {
            children[i].at[c - 1] = roots.back();
            roots.pop_back();
        }
        roots.push_back(static_cast<int32_t>(i));
    }
    return children;
}

std::vector<int32_t> expr_parents(const Expr& expr) {
    // In post-order each node adopts the subtree roots it consumes.
    size_t n = expr.nodes.size();
    std::vector<int32_t> parent(n, -1), roots;
    // This is the same root-stack walk as expr_children. A node that no later node consumes, such
    // as the root, keeps parent -1.
    for (size_t i = 0; i < n; ++i) {
        for (int c = child_count(expr.nodes[i].kind); c > 0 && !roots.empty(); --c) {
            parent[roots.back()] = static_cast<int32_t>(i);
            roots.pop_back();
        }
        roots.push_back(static_cast<int32_t>(i));
    }
    return parent;
}

ExprTree::ExprTree(ExprNode n, ExprRef l, ExprRef r, ExprRef t)
    : node(std::move(n)), left(std::move(l)), right(std::move(r)), third(std::move(t)) {
    // Each child's size is added, so a child shared twice counts twice, as it will in the flat
    // form: e.and_(e) with e of size 3 gives 1 + 3 + 3 = 7. The test before adding holds the sum
    // at UINT64_MAX instead of wrapping.
    for (const ExprRef& child : {std::cref(left), std::cref(right), std::cref(third)})
        if (child) size = child->size > UINT64_MAX - size ? UINT64_MAX : size + child->size;
}

ExprTree::~ExprTree() {
    // Children owned by nobody else are detached onto a list, and theirs in
    // turn, so each node is destroyed with no children left to free. A child
    // that is still shared is only released.
    std::vector<ExprRef> pending;
    auto detach = [&pending](ExprRef& child) {
        // A use count of 1 means this pointer is the only owner, so the child is moved out for
        // freeing here. A shared child is left in place; it is released when the member is
        // destroyed, and its other owner frees it later.
        if (child && child.use_count() == 1) pending.push_back(std::move(child));
    };
    detach(left);
    detach(right);
    detach(third);
    // When `sole` goes out of scope at the end of an iteration, its own destructor runs with its
    // children already moved onto the list. That nested call does only constant work, so the depth
    // of the chain never becomes stack depth.
    while (!pending.empty()) {
        ExprRef sole = std::move(pending.back());
        pending.pop_back();
        // Sole ownership makes the node ours to change: nobody else can see it.
        auto& node = const_cast<ExprTree&>(*sole);
        detach(node.left);
        detach(node.right);
        detach(node.third);
    }
}

// A leaf has no operands, so its size stays 1.
ExprRef make_leaf(ExprNode node) { return std::make_shared<const ExprTree>(std::move(node), nullptr, nullptr); }

ExprRef make_unary(ExprNode node, ExprRef operand) {
    return std::make_shared<const ExprTree>(std::move(node), std::move(operand), nullptr);
}

ExprRef make_binary(ExprNode node, ExprRef left, ExprRef right) {
    return std::make_shared<const ExprTree>(std::move(node), std::move(left), std::move(right));
}

// The arguments become left, right and third, and flatten emits them in that order, so Cond's
// condition is its child 0.
ExprRef make_ternary(ExprNode node, ExprRef first, ExprRef second, ExprRef third) {
    return std::make_shared<const ExprTree>(std::move(node), std::move(first), std::move(second), std::move(third));
}

std::optional<Expr> flatten(const ExprTree& tree) {
    // The size check comes before any allocation, so a tree past the limit costs nothing. The
    // stored size equals the node count emitted, which makes the reserve exact.
    if (tree.size > kMaxFlatNodes) return std::nullopt;
    Expr flat;
    flat.nodes.reserve(tree.size);
    // Post-order with an explicit stack: a node is emitted once both of its
    // children have been.
    struct Visit {
        const ExprTree* tree;
        bool children_done;
    };
    std::vector<Visit> stack{{&tree, false}};
    while (!stack.empty()) {
        Visit v = stack.back();
        stack.pop_back();
        if (v.children_done) {
            flat.nodes.push_back(v.tree->node);
            continue;
        }
        stack.push_back({v.tree, true});
        // The children are pushed third, right, left so left is popped first. For a + b the pops
        // go a, b, then + marked done, giving a b +. A shared subtree is visited once per
        // reference, matching `size`.
        if (v.tree->third) stack.push_back({v.tree->third.get(), false});
        if (v.tree->right) stack.push_back({v.tree->right.get(), false});
        if (v.tree->left) stack.push_back({v.tree->left.get(), false});
    }
    return flat;
}

bool truthy(const SignalValue& v) {
    // A Logic is true only if some code reads as a 1 after four_state, so a value of x and z bits
    // is false. A Real NaN compares unequal to 0.0 and is therefore true.
    switch (tag_of(v)) {
        case kInt:
            return std::get<uint64_t>(v) != 0;
        case kWide:
            for (uint64_t w : std::get<Wide>(v).words)
                if (w) return true;
            return false;
        case kLogic:
            for (uint8_t c : std::get<Logic>(v).codes)
                if (four_state(c) == kLogic1) return true;
            return false;
        case kReal:
            return std::get<double>(v) != 0.0;
        case kText:
            return !std::get<Text>(v).text.empty();
        case kMissing:
            return false;
    }
    return false;
}

namespace {

// This turns a bool into an Int 0 or 1, the result of every scalar test.
SignalValue flag(bool b) { return uint64_t{b}; }

// Whether some bit reads as `code` (U, W and '-' read as x).
bool has_code(const SignalValue& v, uint8_t code) {
    if (tag_of(v) != kLogic) return false;
    for (uint8_t c : std::get<Logic>(v).codes)
        if (four_state(c) == code) return true;
    return false;
}

bool values_eq(const SignalValue& a, const SignalValue& b) {
    if (a == b) return true;
    // A Wide holds a number above 64 bits: it equals only the same Wide, not
    // a value whose number happens to match its lowest word.
    if (tag_of(a) == kWide || tag_of(b) == kWide) return false;
    // Values of different variants are equal when to_u64 gives both the same number. If either has
    // no such number, they are equal only if identical.
    auto x = to_u64(a), y = to_u64(b);
    return x && y && *x == *y;
}

// A binary node of the scalar rules.
SignalValue scalar_binary(ExprKind kind, const SignalValue& a, const SignalValue& b) {
    // And, Or, Eq and Neq accept any values. Ordering, arithmetic and bit operators need both
    // sides as 64-bit numbers and otherwise give Missing. Add and Sub wrap modulo 2^64, so 3 - 5
    // gives 2^64 - 2.
    auto x = to_u64(a), y = to_u64(b);
    const bool numbers = x && y;
    switch (kind) {
        case ExprKind::And: return flag(truthy(a) && truthy(b));
        case ExprKind::Or: return flag(truthy(a) || truthy(b));
        case ExprKind::Eq: return flag(values_eq(a, b));
        case ExprKind::Neq: return flag(!values_eq(a, b));
        case ExprKind::Gt: return numbers ? flag(*x > *y) : Missing{};
        case ExprKind::Lt: return numbers ? flag(*x < *y) : Missing{};
        case ExprKind::Gte: return numbers ? flag(*x >= *y) : Missing{};
        case ExprKind::Lte: return numbers ? flag(*x <= *y) : Missing{};
        case ExprKind::Add: return numbers ? SignalValue{*x + *y} : Missing{};
        case ExprKind::Sub: return numbers ? SignalValue{*x - *y} : Missing{};
        case ExprKind::BitAnd: return numbers ? SignalValue{*x & *y} : Missing{};
        case ExprKind::BitOr: return numbers ? SignalValue{*x | *y} : Missing{};
        case ExprKind::BitXor: return numbers ? SignalValue{*x ^ *y} : Missing{};
        WQ_LEAF_CASES
        WQ_SCALAR_UNARY_CASES
        WQ_VECTOR_CASES
        WQ_TEMPORAL_CASES break;  // not binary scalar kinds
    }
    return Missing{};
}

SignalValue slice(const SignalValue& v, uint32_t high, uint32_t low) {
    // A value with no 64-bit number gives Missing; otherwise the bits are cut with slice_bits. For
    // example, 0xAB at 7..4 gives 0xA.
    auto n = to_u64(v);
    if (!n) return Missing{};
    return slice_bits(*n, high, low);
}

// A vector operand: the value of node `child` as its parent uses it.
Vec4 operand(const Expr& expr, const ExprTypes& types, size_t child, const SignalValue& value) {
    const ExprNode& node = expr.nodes[child];
    const NodeType used = types.used[child];
    // The fill is resolved from `used.width`, the width the parent gives this child, not from the
    // literal itself. Each word copies the single bit's a and b words, then trim is applied at
    // that width.
    if (node.kind == ExprKind::Const && node.fill) {
        // '0, '1, 'x, 'z: every bit of the width it meets.
        Vec4 one = to_vec4(value, 1);
        Vec4 all = Vec4::zeros(used.width);
        for (size_t w = 0; w < all.a.size(); ++w) {
            all.a[w] = one.a[0] ? ~uint64_t{0} : 0;
            all.b[w] = one.b[0] ? ~uint64_t{0} : 0;
        }
        all.trim();
        return all;
    }
    const bool text = node.kind == ExprKind::Const && tag_of(node.value) == kText;
    // Other operands are read at the width the child evaluates to and then resized to the width
    // and signedness the parent uses. A Text constant is passed with the text flag so its
    // characters become bits.
    return resize(to_vec4(value, evaluated_width(expr, types, child), text), used.width, used.is_signed);
}

}  // namespace

Evaluator::~Evaluator() = default;
Evaluator::Evaluator(Evaluator&&) noexcept = default;

SignalValue Evaluator::vector_node(size_t i, const SignalValue* in) {
    const ExprNode& node = expr_.nodes[i];
    const ExprTypes& t = *types_;
    const Children& c = t.children[i];
    // `in` holds the operand values in child order, while c.at[k] maps operand k to its node,
    // whose types `operand` needs.
    auto vec = [&](int k) { return operand(expr_, t, static_cast<size_t>(c.at[k]), in[k]); };
    const NodeType here = evaluated_type(expr_, t, i);
    auto bit = [](const Vec4& v) { return from_vec4(v); };
    auto texts = [&] { return tag_of(in[0]) == kText && tag_of(in[1]) == kText; };
    auto same_text = [&] { return std::get<Text>(in[0]).text == std::get<Text>(in[1]).text; };
    switch (node.kind) {
        case ExprKind::BitNot: return from_vec4(bit_not(vec(0)));
        case ExprKind::Negate: return from_vec4(negate(vec(0)));
        case ExprKind::ReduceAnd: return bit(reduce(vec(0), Reduce::And, false));
        case ExprKind::ReduceNand: return bit(reduce(vec(0), Reduce::And, true));
        case ExprKind::ReduceOr: return bit(reduce(vec(0), Reduce::Or, false));
        case ExprKind::ReduceNor: return bit(reduce(vec(0), Reduce::Or, true));
        case ExprKind::ReduceXor: return bit(reduce(vec(0), Reduce::Xor, false));
        case ExprKind::ReduceXnor: return bit(reduce(vec(0), Reduce::Xor, true));
        // Arithmetic and shifts take signedness from this node's evaluated type.
        case ExprKind::Mul: return from_vec4(arith(vec(0), vec(1), Arith::Mul, here.is_signed));
        case ExprKind::Div: return from_vec4(arith(vec(0), vec(1), Arith::Div, here.is_signed));
        case ExprKind::Mod: return from_vec4(arith(vec(0), vec(1), Arith::Mod, here.is_signed));
        case ExprKind::Plus: return from_vec4(arith(vec(0), vec(1), Arith::Plus, here.is_signed));
        case ExprKind::Minus: return from_vec4(arith(vec(0), vec(1), Arith::Minus, here.is_signed));
        case ExprKind::Shl:
        case ExprKind::AShl: return from_vec4(shift(vec(0), vec(1), Shift::Left, here.is_signed));
        case ExprKind::Shr: return from_vec4(shift(vec(0), vec(1), Shift::Right, here.is_signed));
        case ExprKind::AShr: return from_vec4(shift(vec(0), vec(1), Shift::ArithRight, here.is_signed));
        case ExprKind::Less:
        case ExprKind::LessEq:
        case ExprKind::Greater:
        case ExprKind::GreaterEq: {
            const Order op = node.kind == ExprKind::Less     ? Order::Less
                             : node.kind == ExprKind::LessEq ? Order::LessEq
                             : node.kind == ExprKind::Greater ? Order::Greater
                                                              : Order::GreaterEq;
            // Ordering comparisons instead take signedness from the left operand's used type,
            // since the result is a one-bit flag.
            return bit(compare(vec(0), vec(1), op, t.used[c.at[0]].is_signed));
        }
        // Two strings compare as text; a string meeting a vector is its characters' bits.
        case ExprKind::LogicEq:
        case ExprKind::CaseEq: return texts() ? uint64_t{same_text()} : bit(node.kind == ExprKind::LogicEq ? logic_eq(vec(0), vec(1), false) : case_eq(vec(0), vec(1), false));
        case ExprKind::LogicNeq:
        case ExprKind::CaseNeq: return texts() ? uint64_t{!same_text()} : bit(node.kind == ExprKind::LogicNeq ? logic_eq(vec(0), vec(1), true) : case_eq(vec(0), vec(1), true));
        case ExprKind::WildEq: return bit(wild_eq(vec(0), vec(1), false));
        case ExprKind::WildNeq: return bit(wild_eq(vec(0), vec(1), true));
        case ExprKind::VecAnd: return from_vec4(bit_and(vec(0), vec(1)));
        case ExprKind::VecOr: return from_vec4(bit_or(vec(0), vec(1)));
        case ExprKind::VecXor: return from_vec4(bit_xor(vec(0), vec(1), false));
        case ExprKind::VecXnor: return from_vec4(bit_xor(vec(0), vec(1), true));
        case ExprKind::Cond: return from_vec4(choose(vec(0), vec(1), vec(2)));
        case ExprKind::Concat: return from_vec4(concat(vec(0), vec(1)));
        case ExprKind::Replicate: return from_vec4(replicate(vec(0), here.width));
        case ExprKind::Select: return from_vec4(select(vec(0), node.high, node.low));
        // count_ones returns a number, which becomes the node's value directly.
        case ExprKind::CountOnes: return count_ones(vec(0));
        case ExprKind::OneHot: return uint64_t{count_ones(vec(0)) == 1};
        case ExprKind::OneHot0: return uint64_t{count_ones(vec(0)) <= 1};
        case ExprKind::IsUnknown: return uint64_t{!vec(0).known()};
        case ExprKind::AsSigned:
        case ExprKind::AsUnsigned: return from_vec4(vec(0));  // the same bits, typed anew
        WQ_LEAF_CASES
        WQ_SCALAR_CASES
        WQ_TEMPORAL_CASES break;  // not vector kinds
    }
    return Missing{};
}

Evaluator::Evaluator(const Trace& trace, const Expr& expr)
    : expr_(expr), max_index_(trace.max_index()) {
    const auto& nodes = expr.nodes;
    size_t n = nodes.size();
    // Types are computed only when some node follows the vector rule. Otherwise types_ stays null,
    // and vector_node, which alone reads it, is only reached for vector kinds.
    for (const ExprNode& node : nodes)
        if (operator_info(node.kind).rule == OperatorRule::Vector) {
            types_ = std::make_unique<ExprTypes>(type_expr(trace, expr));
            break;
        }
    std::vector<int32_t> parent = expr_parents(expr);
    rel_parent_.assign(n, -1);
    // In post-order a parent's index is above its children's, so a descending walk settles each
    // parent first. A child's nearest RelEval is its parent if that parent is one, else the
    // parent's own nearest RelEval.
    for (size_t i = n; i-- > 0;) {  // parents before children
        int32_t p = parent[i];
        if (p >= 0) rel_parent_[i] = nodes[p].kind == ExprKind::RelEval ? p : rel_parent_[p];
    }
    target_.assign(n, 0);
    in_range_.assign(n, 1);
    cursors_.resize(n);
    for (size_t i = 0; i < n; ++i)
        if (nodes[i].kind == ExprKind::Signal) cursors_[i] = trace.store().cursor(nodes[i].id);
    // The stack never holds more values than there are nodes, so no push during eval reallocates.
    stack_.reserve(n);
}

SignalValue Evaluator::eval(uint64_t index) {
    const auto& nodes = expr_.nodes;
    size_t n = nodes.size();
    // Targets of the RelEval nodes, outermost first: each adds its offset to
    // the index its own ancestors chose and checks it against 0..max_index.
    for (size_t i = n; i-- > 0;) {
        if (nodes[i].kind != ExprKind::RelEval) continue;
        int32_t p = rel_parent_[i];
        uint64_t base = p < 0 ? index : target_[p];
        bool ok = p < 0 || in_range_[p];
        // The signed offset is added as unsigned and may wrap. Index 2 with offset -5 gives 2^64 -
        // 3, which reads as -3 as int64 and is out of range. A target above max_index_ is out of
        // range too, as is anything under an out-of-range ancestor.
        uint64_t t = base + static_cast<uint64_t>(nodes[i].offset);
        target_[i] = t;
        in_range_[i] = ok && static_cast<int64_t>(t) >= 0 && t <= max_index_;
    }
    stack_.clear();
    for (size_t i = 0; i < n; ++i) {
        const ExprNode& node = nodes[i];
        int32_t p = rel_parent_[i];
        // Nodes under a RelEval are evaluated at that RelEval's target index; all other nodes use
        // `index`.
        uint64_t at = p < 0 ? index : target_[p];
        switch (node.kind) {
            case ExprKind::Signal:
                // Under an out-of-range RelEval the value is discarded: skip the read.
                stack_.push_back(p >= 0 && !in_range_[p] ? SignalValue{Missing{}} : cursors_[i].value_at(at));
                break;
            case ExprKind::Const:
                stack_.push_back(node.value);
                break;
            case ExprKind::AlwaysTrue:
                stack_.emplace_back(std::in_place_type<uint64_t>, uint64_t{1});
                break;
            case ExprKind::RelEval:
                // An out-of-range RelEval turns its operand's result into Missing, even for a
                // constant operand.
                if (!in_range_[i]) stack_.back() = Missing{};
                break;
            case ExprKind::Not:
                stack_.back() = flag(!truthy(stack_.back()));
                break;
            case ExprKind::Slice:
                stack_.back() = slice(stack_.back(), node.high, node.low);
                break;
            case ExprKind::Signed: {
                auto v = to_u64(stack_.back());
                stack_.back() = v ? SignalValue{*v} : SignalValue{Missing{}};
                break;
            }
            case ExprKind::IsX: {
                const SignalValue& v = stack_.back();
                stack_.back() = flag(tag_of(v) == kMissing || has_code(v, kLogicX));
                break;
            }
            case ExprKind::IsZ:
                stack_.back() = flag(has_code(stack_.back(), kLogicZ));
                break;
            // The right operand is on top of the stack and the left is just below it; the result
            // replaces the left.
            WQ_SCALAR_BINARY_CASES {
                SignalValue right = std::move(stack_.back());
                stack_.pop_back();
                stack_.back() = scalar_binary(node.kind, stack_.back(), right);
                break;
            }
            // The k operands lie together at the top of the stack in child order. They are read
            // through the pointer before the erase, which would invalidate it.
            WQ_VECTOR_CASES {
                const size_t k = static_cast<size_t>(child_count(node.kind));
                SignalValue v = vector_node(i, stack_.data() + stack_.size() - k);
                stack_.erase(stack_.end() - static_cast<ptrdiff_t>(k), stack_.end());
                stack_.push_back(std::move(v));
                break;
            }
            // Sequences and properties have no value at one index: the
            // clocked searches (temporal.hpp) give them their meaning.
            WQ_TEMPORAL_CASES {
                stack_.erase(stack_.end() - child_count(node.kind), stack_.end());
                stack_.emplace_back(std::in_place_type<Missing>);
                break;
            }
        }
    }
    // An expression with no nodes evaluates to Missing.
    if (stack_.empty()) return Missing{};
    return std::move(stack_.back());
}

SignalValue eval(const Trace& trace, const Expr& expr, uint64_t index) {
    // Each call builds a new Evaluator, including typing and cursor setup. Scanning many indices
    // with one Evaluator avoids repeating that work.
    return Evaluator(trace, expr).eval(index);
}

bool eval_bool(const Trace& trace, const Expr& expr, uint64_t index) {
    return Evaluator(trace, expr).eval_bool(index);
}

}  // namespace wq
