// Widths and signedness of a tree's nodes, as IEEE 1800 §11.6 and §11.8 give
// them to expressions. A node's self-determined type comes from its operands
// (a signal's declared width, a literal's size, the wider operand of an
// addition, one bit for a comparison); where an operator's operands are
// context-determined (arithmetic, bitwise operators, the left of a shift,
// the choices of ?:, the two sides of a comparison), the width and
// signedness of the whole context reach down to them before anything is
// computed, so `a + b > 300` adds at 32 bits however narrow a and b are,
// and a signed operation needs every operand signed.
//
// Nodes with the scalar rules (see operators.hpp) take their operands as
// they are and give 64-bit numbers or single bits; they bound a context.
#pragma once

#include <cstdint>
#include <vector>

#include "expr.hpp"
#include "vec4.hpp"

namespace wq {

struct NodeType {
    uint32_t width = 1;
    bool is_signed = false;
};

struct ExprTypes {
    std::vector<NodeType> self;  // per node, self-determined
    std::vector<NodeType> used;  // per node, as its parent uses it: what its value is extended to
    std::vector<Children> children;
};

ExprTypes type_expr(const Trace& trace, const Expr& expr);

// Whether a kind computes at the width and signedness of its context (an
// addition under a wider comparison), not at its own (a select, a
// comparison, a concatenation).
bool takes_context(ExprKind kind);

// The type a node's value comes out of its evaluation with; its parent
// then extends it to the type it uses it at.
inline NodeType evaluated_type(const Expr& expr, const ExprTypes& types, size_t i) {
    return takes_context(expr.nodes[i].kind) ? types.used[i] : types.self[i];
}
inline uint32_t evaluated_width(const Expr& expr, const ExprTypes& types, size_t i) {
    return evaluated_type(expr, types, i).width;
}

}  // namespace wq
