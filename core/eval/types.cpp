/*
 * Computes a bit width and signedness for every node of an expression in two passes. The first
 * pass walks nodes in index order, which is post-order, so operands are typed before their parent,
 * and stores each node's own type in `self`. The second walks backward from the root and stores in
 * `used` the type each operand is evaluated at. A parent that `takes_context`, or a comparison,
 * widens that type to its own; every other operand keeps its `self` type.
 */
#include "types.hpp"

#include <algorithm>

namespace wq {

namespace {

// Clamps to 1..kMaxVectorBits, so a zero width becomes 1 and an overlong concatenation or
// replication is cut to the limit before the narrowing cast.
uint32_t capped(uint64_t width) { return static_cast<uint32_t>(std::clamp<uint64_t>(width, 1, kMaxVectorBits)); }

// An explicit width on the node wins. Otherwise the payload sets the width: text "ab" gives 16
// bits, empty text 8, a logic value of 5 codes 5, two wide words 128, and an integer, real or
// missing value 64. Text is always unsigned.
NodeType const_type(const ExprNode& node) {
    if (node.width) return {capped(node.width), node.is_signed};
    switch (tag_of(node.value)) {
        case kText: return {capped(8 * std::max<uint64_t>(std::get<Text>(node.value).text.size(), 1)), false};
        case kLogic: return {capped(std::get<Logic>(node.value).codes.size()), node.is_signed};
        case kWide: return {capped(64 * std::get<Wide>(node.value).words.size()), node.is_signed};
        case kInt:
        case kReal:
        case kMissing: return {64, node.is_signed};
    }
    return {64, false};
}

// Only the relational and equality kinds listed here size their two operands together; Eq, Neq, Gt
// and their like are not among them and leave their operands self-determined.
bool is_comparison(ExprKind kind) {
    return kind == ExprKind::Less || kind == ExprKind::LessEq || kind == ExprKind::Greater ||
           kind == ExprKind::GreaterEq || kind == ExprKind::LogicEq || kind == ExprKind::LogicNeq ||
           kind == ExprKind::CaseEq || kind == ExprKind::CaseNeq || kind == ExprKind::WildEq ||
           kind == ExprKind::WildNeq;
}

}  // namespace

// True for the kinds whose operands are evaluated at the width the node itself is used at, so a
// wider parent widens them too; the kinds listed after, and any kind the switch does not cover,
// give false.
bool takes_context(ExprKind kind) {
    switch (kind) {
        case ExprKind::BitNot:
        case ExprKind::Negate:
        case ExprKind::Mul:
        case ExprKind::Div:
        case ExprKind::Mod:
        case ExprKind::Plus:
        case ExprKind::Minus:
        case ExprKind::VecAnd:
        case ExprKind::VecXor:
        case ExprKind::VecXnor:
        case ExprKind::VecOr:
        case ExprKind::Shl:
        case ExprKind::Shr:
        case ExprKind::AShl:
        case ExprKind::AShr:
        case ExprKind::Cond: return true;
        case ExprKind::Less:
        case ExprKind::LessEq:
        case ExprKind::Greater:
        case ExprKind::GreaterEq:
        case ExprKind::LogicEq:
        case ExprKind::LogicNeq:
        case ExprKind::CaseEq:
        case ExprKind::CaseNeq:
        case ExprKind::WildEq:
        case ExprKind::WildNeq:
        case ExprKind::ReduceAnd:
        case ExprKind::ReduceNand:
        case ExprKind::ReduceOr:
        case ExprKind::ReduceNor:
        case ExprKind::ReduceXor:
        case ExprKind::ReduceXnor:
        case ExprKind::Concat:
        case ExprKind::Replicate:
        case ExprKind::Select:
        case ExprKind::CountOnes:
        case ExprKind::OneHot:
        case ExprKind::OneHot0:
        case ExprKind::IsUnknown:
        case ExprKind::AsSigned:
        case ExprKind::AsUnsigned:
        WQ_LEAF_CASES
        WQ_SCALAR_CASES
        WQ_TEMPORAL_CASES return false;
    }
    return false;
}

ExprTypes type_expr(const Trace& trace, const Expr& expr) {
    const auto& nodes = expr.nodes;
    const size_t n = nodes.size();
    ExprTypes t;
    t.children = expr_children(expr);
    t.self.resize(n);
    // Bottom-up: post-order puts every node after its operands.
    for (size_t i = 0; i < n; ++i) {
        const ExprNode& node = nodes[i];
        const Children& c = t.children[i];
        // An absent operand (index below 0) reads as a default NodeType.
        auto self = [&](int k) { return c.at[k] >= 0 ? t.self[c.at[k]] : NodeType{}; };
        // Signed only when both operands are, e.g. a signed 8-bit and an unsigned 4-bit operand
        // give unsigned 8 bits.
        auto widest = [&](int a, int b) {
            return NodeType{std::max(self(a).width, self(b).width), self(a).is_signed && self(b).is_signed};
        };
        NodeType& out = t.self[i];
        switch (node.kind) {
            case ExprKind::Signal: {
                // A real or a string is a 64-bit number, whatever width was declared for it.
                const Column* column = trace.store().column(node.id);
                uint32_t declared = trace.id_width(node.id);
                // A declared width of 0 counts as unknown, so such a signal is also 64 bits.
                out = {declared && !(column && column->holds_numbers_or_text()) ? capped(declared) : 64, false};
                break;
            }
            case ExprKind::Const: out = node.fill ? NodeType{1, false} : const_type(node); break;
            case ExprKind::RelEval: out = self(0); break;
            case ExprKind::Not:
            case ExprKind::And:
            case ExprKind::Or:
            case ExprKind::Eq:
            case ExprKind::Neq:
            case ExprKind::Gt:
            case ExprKind::Lt:
            case ExprKind::Gte:
            case ExprKind::Lte:
            case ExprKind::IsX:
            case ExprKind::IsZ:
            case ExprKind::AlwaysTrue:
            case ExprKind::ReduceAnd:
            case ExprKind::ReduceNand:
            case ExprKind::ReduceOr:
            case ExprKind::ReduceNor:
            case ExprKind::ReduceXor:
            case ExprKind::ReduceXnor:
            case ExprKind::Less:
            case ExprKind::LessEq:
            case ExprKind::Greater:
            case ExprKind::GreaterEq:
            case ExprKind::LogicEq:
            case ExprKind::LogicNeq:
            case ExprKind::CaseEq:
            case ExprKind::CaseNeq:
            case ExprKind::WildEq:
            case ExprKind::WildNeq:
            case ExprKind::OneHot:
            case ExprKind::OneHot0:
            case ExprKind::IsUnknown: out = {1, false}; break;
            case ExprKind::Add:
            case ExprKind::Sub:
            case ExprKind::BitAnd:
            case ExprKind::BitOr:
            case ExprKind::BitXor:
            // Fixed at 64 unsigned bits; since these kinds take no context, their operands stay at
            // their own types.
            case ExprKind::Signed: out = {64, false}; break;
            // Width is high - low + 1 capped at 64, so [7:0] gives 8 and [99:0] gives 64; a
            // reversed range gives 1. Select below follows the same rule without the 64 cap.
            case ExprKind::Slice: out = {node.high < node.low ? 1 : capped(std::min<uint64_t>(uint64_t{node.high} - node.low + 1, 64)), false}; break;
            case ExprKind::Select: out = {node.high < node.low ? 1 : capped(uint64_t{node.high} - node.low + 1), false}; break;
            case ExprKind::BitNot:
            case ExprKind::Negate:
            case ExprKind::Shl:
            case ExprKind::Shr:
            case ExprKind::AShl:
            case ExprKind::AShr: out = self(0); break;
            case ExprKind::Mul:
            case ExprKind::Div:
            case ExprKind::Mod:
            case ExprKind::Plus:
            case ExprKind::Minus:
            case ExprKind::VecAnd:
            case ExprKind::VecXor:
            case ExprKind::VecXnor:
            case ExprKind::VecOr: out = widest(0, 1); break;
            case ExprKind::Cond: out = widest(1, 2); break;
            case ExprKind::Concat: out = {capped(uint64_t{self(0).width} + self(1).width), false}; break;
            // The replication count is read from node.high, with 0 taken as 1, so a 4-bit operand
            // with high 3 gives 12 bits.
            case ExprKind::Replicate: out = {capped(uint64_t{self(0).width} * std::max<uint32_t>(node.high, 1)), false}; break;
            case ExprKind::CountOnes: out = {32, true}; break;
            WQ_TEMPORAL_CASES out = {1, false}; break;  // a sequence or a property holds or not
            case ExprKind::AsSigned: out = {self(0).width, true}; break;
            case ExprKind::AsUnsigned: out = {self(0).width, false}; break;
        }
    }
    // Top-down: each node hands its operands the type they are used at.
    t.used = t.self;
    // Reverse index order reaches the root first and each parent before its operands, so a context
    // set high in the tree reaches the leaves. For example, under a 16-bit Mul, a Plus of 4 and 8
    // bits is given 16 and passes 16 on to both its operands.
    for (size_t i = n; i-- > 0;) {
        const ExprNode& node = nodes[i];
        const Children& c = t.children[i];
        auto give = [&](int k, NodeType type) {
            if (c.at[k] >= 0) t.used[c.at[k]] = type;
        };
        // The parent's used type, already set by its own parent, which may be wider than its self
        // type.
        const NodeType here = t.used[i];
        if (takes_context(node.kind)) {
            // Operands in this node's own context; a shift's amount and the
            // condition of ?: are self-determined.
            const bool first_own = node.kind == ExprKind::Cond;
            const bool second_own = node.kind == ExprKind::Shl || node.kind == ExprKind::Shr ||
                                    node.kind == ExprKind::AShl || node.kind == ExprKind::AShr;
            if (!first_own) give(0, here);
            if (!second_own) give(1, here);
            // Only ?: has an operand 2; give skips operands that are absent.
            give(2, here);
            continue;
        }
        // The comparison's 1-bit result is not passed down; its sides are sized only against each
        // other. For example, a signed 8-bit side and an unsigned 12-bit side are both used as
        // unsigned 12 bits.
        if (is_comparison(node.kind)) {
            // The two sides of a comparison make a context of their own.
            const NodeType a = t.self[c.at[0]], b = t.self[c.at[1]];
            const NodeType both{std::max(a.width, b.width), a.is_signed && b.is_signed};
            give(0, both);
            give(1, both);
        }
    }
    return t;
}

}  // namespace wq
