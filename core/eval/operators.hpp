// The one table of expression node kinds. Everything that lists operators is
// made from it: the ExprKind enumeration, operand counts, the PyExpr method
// table, the condition language's tokens, precedence and builders (the
// binding hands the table to Python), the type stub and the operator list of
// docs/conditions.md (checked against it by the tests), and which kinds the
// bit-mask search evaluates.
//
// Columns of WQ_OPERATORS(X): X(kind, operands, shape, tokens, level, builder, rule, mask)
//   operands  child subtrees of a node of the kind (0 to 3)
//   shape     how the condition language writes it and how its builder is called:
//               Leaf      a value (static builders of their own)
//               Prefix    "!x": a unary operator before its operand; builder without arguments
//               Infix     "a + b"; builder(other)
//               Function  "$name(x)"; builder without arguments
//               Method    no token; builder without arguments
//               Binary    no token; builder(other)
//               Offset    builder(offset)
//               Range     "x[h:l]" / no token; builder(high, low)
//               Count     "{n{x}}"; builder(count)
//               Choice    "c ? a : b"; builder(then, else_)
//               Join      "{a, b}"; builder(other)
//               InfixRight  an Infix operator grouping right to left
//               Clocking  "@(posedge c iff e) body"; builder(clock, edge, iff)
//               Delay     "a ##[m:n] b"; builder(other, low, high)
//               Repetition  "a[*m:n]"; builder(low, high)
//   tokens    the condition language's spellings, blank-separated ("" for none)
//   level     precedence of an Infix operator or of a Prefix one other than the tightest (0),
//             higher binds tighter (IEEE 1800 §11.3.2; sequence and property operators, below
//             every expression operator, as §16.9 orders them)
//   builder   the PyExpr method that makes the node
//   rule      Leaf; Scalar: the value rules of the first kinds, on whole values as numbers of
//             up to 64 bits, x and no value as unknown; Vector: IEEE 1800 rules on bit vectors
//             of their width and signedness (see types.hpp), with x and z per bit;
//             Temporal: sequences and properties over the ticks of a clock (temporal.hpp), whose
//             boolean operands are expressions
//   mask      1 where the bit-mask search can evaluate the kind
#pragma once

#include <cstdint>
#include <string_view>

namespace wq {

#define WQ_OPERATORS(X)                                                                  \
    X(Signal, 0, Leaf, "", 0, "signal", Leaf, 1)                                         \
    X(Const, 0, Leaf, "", 0, "const_int", Leaf, 1)                                       \
    X(RelEval, 1, Offset, "", 0, "rel_eval", Scalar, 1)                                  \
    X(Not, 1, Prefix, "!", 0, "not_", Scalar, 1)                                         \
    X(And, 2, Infix, "&&", 2, "and_", Scalar, 1)                                         \
    X(Or, 2, Infix, "||", 1, "or_", Scalar, 1)                                           \
    X(Eq, 2, Binary, "", 0, "eq_", Scalar, 1)                                            \
    X(Neq, 2, Binary, "", 0, "neq", Scalar, 1)                                           \
    X(Gt, 2, Binary, "", 0, "gt_", Scalar, 1)                                            \
    X(Lt, 2, Binary, "", 0, "lt_", Scalar, 1)                                            \
    X(Gte, 2, Binary, "", 0, "gte", Scalar, 1)                                           \
    X(Lte, 2, Binary, "", 0, "lte", Scalar, 1)                                           \
    X(Add, 2, Binary, "", 0, "add", Scalar, 0)                                           \
    X(Sub, 2, Binary, "", 0, "sub", Scalar, 0)                                           \
    X(BitAnd, 2, Binary, "", 0, "bit_and", Scalar, 1)                                    \
    X(BitOr, 2, Binary, "", 0, "bit_or", Scalar, 1)                                      \
    X(BitXor, 2, Binary, "", 0, "bit_xor", Scalar, 1)                                    \
    X(Slice, 1, Range, "", 0, "slice", Scalar, 0)                                        \
    X(Signed, 1, Method, "", 0, "signed", Scalar, 1)                                     \
    X(IsX, 1, Function, "$isx", 0, "is_x", Scalar, 1)                                    \
    X(IsZ, 1, Function, "$isz", 0, "is_z", Scalar, 1)                                    \
    X(AlwaysTrue, 0, Leaf, "", 0, "always_true", Leaf, 1)                                \
    X(BitNot, 1, Prefix, "~", 0, "bit_not", Vector, 1)                                   \
    X(Negate, 1, Prefix, "-", 0, "negate", Vector, 0)                                    \
    X(ReduceAnd, 1, Prefix, "&", 0, "reduce_and", Vector, 0)                             \
    X(ReduceNand, 1, Prefix, "~&", 0, "reduce_nand", Vector, 0)                          \
    X(ReduceOr, 1, Prefix, "|", 0, "reduce_or", Vector, 0)                               \
    X(ReduceNor, 1, Prefix, "~|", 0, "reduce_nor", Vector, 0)                            \
    X(ReduceXor, 1, Prefix, "^", 0, "reduce_xor", Vector, 0)                             \
    X(ReduceXnor, 1, Prefix, "~^ ^~", 0, "reduce_xnor", Vector, 0)                       \
    X(Mul, 2, Infix, "*", 10, "mul", Vector, 0)                                          \
    X(Div, 2, Infix, "/", 10, "div", Vector, 0)                                          \
    X(Mod, 2, Infix, "%", 10, "mod", Vector, 0)                                          \
    X(Plus, 2, Infix, "+", 9, "plus", Vector, 0)                                         \
    X(Minus, 2, Infix, "-", 9, "minus", Vector, 0)                                       \
    X(Shl, 2, Infix, "<<", 8, "shl", Vector, 0)                                          \
    X(Shr, 2, Infix, ">>", 8, "shr", Vector, 0)                                          \
    X(AShl, 2, Infix, "<<<", 8, "ashl", Vector, 0)                                       \
    X(AShr, 2, Infix, ">>>", 8, "ashr", Vector, 0)                                       \
    X(Less, 2, Infix, "<", 7, "less", Vector, 1)                                         \
    X(LessEq, 2, Infix, "<=", 7, "less_eq", Vector, 1)                                   \
    X(Greater, 2, Infix, ">", 7, "greater", Vector, 1)                                   \
    X(GreaterEq, 2, Infix, ">=", 7, "greater_eq", Vector, 1)                             \
    X(LogicEq, 2, Infix, "==", 6, "logic_eq", Vector, 1)                                 \
    X(LogicNeq, 2, Infix, "!=", 6, "logic_neq", Vector, 1)                               \
    X(CaseEq, 2, Infix, "===", 6, "case_eq", Vector, 1)                                  \
    X(CaseNeq, 2, Infix, "!==", 6, "case_neq", Vector, 1)                                \
    X(WildEq, 2, Infix, "==?", 6, "wild_eq", Vector, 1)                                  \
    X(WildNeq, 2, Infix, "!=?", 6, "wild_neq", Vector, 1)                                \
    X(VecAnd, 2, Infix, "&", 5, "vec_and", Vector, 1)                                    \
    X(VecXor, 2, Infix, "^", 4, "vec_xor", Vector, 1)                                    \
    X(VecXnor, 2, Infix, "~^ ^~", 4, "vec_xnor", Vector, 1)                              \
    X(VecOr, 2, Infix, "|", 3, "vec_or", Vector, 1)                                      \
    X(Cond, 3, Choice, "?", 0, "cond", Vector, 0)                                        \
    X(Concat, 2, Join, "{", 0, "concat", Vector, 0)                                      \
    X(Replicate, 1, Count, "", 0, "replicate", Vector, 0)                                \
    X(Select, 1, Range, "[", 0, "select", Vector, 0)                                     \
    X(CountOnes, 1, Function, "$countones", 0, "count_ones", Vector, 0)                  \
    X(OneHot, 1, Function, "$onehot", 0, "one_hot", Vector, 0)                           \
    X(OneHot0, 1, Function, "$onehot0", 0, "one_hot0", Vector, 0)                        \
    X(IsUnknown, 1, Function, "$isunknown", 0, "is_unknown", Vector, 0)                  \
    X(AsSigned, 1, Function, "$signed", 0, "as_signed", Vector, 0)                       \
    X(AsUnsigned, 1, Function, "$unsigned", 0, "as_unsigned", Vector, 0)                \
    X(Clock, 3, Clocking, "@", 0, "clocked", Temporal, 0)                                \
    X(Delay, 2, Delay, "##", -1, "delay", Temporal, 0)                                   \
    X(Repeat, 1, Repetition, "[*", 0, "repeat", Temporal, 0)                             \
    X(Goto, 1, Repetition, "[->", 0, "goto", Temporal, 0)                                \
    X(NonConsec, 1, Repetition, "[=", 0, "nonconsecutive", Temporal, 0)                  \
    X(Throughout, 2, InfixRight, "throughout", -2, "throughout", Temporal, 0)            \
    X(Within, 2, Infix, "within", -3, "within", Temporal, 0)                             \
    X(Intersect, 2, Infix, "intersect", -4, "intersect", Temporal, 0)                    \
    X(SeqAnd, 2, Infix, "and", -6, "seq_and", Temporal, 0)                               \
    X(SeqOr, 2, Infix, "or", -7, "seq_or", Temporal, 0)                                  \
    X(FirstMatch, 1, Function, "first_match", 0, "first_match", Temporal, 0)             \
    X(PropNot, 1, Prefix, "not", -5, "prop_not", Temporal, 0)                            \
    X(PropAnd, 2, Binary, "", -6, "prop_and", Temporal, 0)                               \
    X(PropOr, 2, Binary, "", -7, "prop_or", Temporal, 0)                                 \
    X(Implies, 2, InfixRight, "|->", -9, "implies", Temporal, 0)                         \
    X(ImpliesNext, 2, InfixRight, "|=>", -9, "implies_next", Temporal, 0)                \
    X(DisableIff, 2, Binary, "", 0, "disable_iff", Temporal, 0)

// Case labels of every kind of one rule, for switches that treat them alike
// (WQ_VECTOR_CASES, WQ_SCALAR_CASES, WQ_LEAF_CASES, WQ_TEMPORAL_CASES; the scalar ones of one
// or two operands: WQ_SCALAR_UNARY_CASES, WQ_SCALAR_BINARY_CASES), or of
// every kind the bit-mask search cannot evaluate (WQ_NO_MASK_CASES).
#define WQ_CASE_IF_VECTOR_Leaf(kind)
#define WQ_CASE_IF_VECTOR_Scalar(kind)
#define WQ_CASE_IF_VECTOR_Vector(kind) case ExprKind::kind:
#define WQ_CASE_IF_VECTOR_Temporal(kind)
#define WQ_CASE_IF_SCALAR_Leaf(kind)
#define WQ_CASE_IF_SCALAR_Scalar(kind) case ExprKind::kind:
#define WQ_CASE_IF_SCALAR_Vector(kind)
#define WQ_CASE_IF_SCALAR_Temporal(kind)
#define WQ_CASE_IF_LEAF_Leaf(kind) case ExprKind::kind:
#define WQ_CASE_IF_LEAF_Scalar(kind)
#define WQ_CASE_IF_LEAF_Vector(kind)
#define WQ_CASE_IF_LEAF_Temporal(kind)
#define WQ_CASE_IF_TEMPORAL_Leaf(kind)
#define WQ_CASE_IF_TEMPORAL_Scalar(kind)
#define WQ_CASE_IF_TEMPORAL_Vector(kind)
#define WQ_CASE_IF_TEMPORAL_Temporal(kind) case ExprKind::kind:
#define WQ_CASE_IF_NO_MASK_0(kind) case ExprKind::kind:
#define WQ_CASE_IF_NO_MASK_1(kind)
#define WQ_VECTOR_CASE(kind, operands, shape, tokens, level, builder, rule, mask) WQ_CASE_IF_VECTOR_##rule(kind)
#define WQ_SCALAR_CASE(kind, operands, shape, tokens, level, builder, rule, mask) WQ_CASE_IF_SCALAR_##rule(kind)
#define WQ_LEAF_CASE(kind, operands, shape, tokens, level, builder, rule, mask) WQ_CASE_IF_LEAF_##rule(kind)
#define WQ_TEMPORAL_CASE(kind, operands, shape, tokens, level, builder, rule, mask) WQ_CASE_IF_TEMPORAL_##rule(kind)
#define WQ_NO_MASK_CASE(kind, operands, shape, tokens, level, builder, rule, mask) WQ_CASE_IF_NO_MASK_##mask(kind)
#define WQ_CASE_IF_SCALAR_1_Scalar_1(kind) case ExprKind::kind:
#define WQ_CASE_IF_SCALAR_2_Scalar_2(kind) case ExprKind::kind:
#define WQ_CASE_IF_SCALAR_1_Scalar_2(kind)
#define WQ_CASE_IF_SCALAR_2_Scalar_1(kind)
#define WQ_CASE_IF_SCALAR_1_Leaf_0(kind)
#define WQ_CASE_IF_SCALAR_2_Leaf_0(kind)
#define WQ_CASE_IF_SCALAR_1_Vector_1(kind)
#define WQ_CASE_IF_SCALAR_1_Vector_2(kind)
#define WQ_CASE_IF_SCALAR_1_Vector_3(kind)
#define WQ_CASE_IF_SCALAR_2_Vector_1(kind)
#define WQ_CASE_IF_SCALAR_2_Vector_2(kind)
#define WQ_CASE_IF_SCALAR_2_Vector_3(kind)
#define WQ_CASE_IF_SCALAR_1_Temporal_1(kind)
#define WQ_CASE_IF_SCALAR_1_Temporal_2(kind)
#define WQ_CASE_IF_SCALAR_1_Temporal_3(kind)
#define WQ_CASE_IF_SCALAR_2_Temporal_1(kind)
#define WQ_CASE_IF_SCALAR_2_Temporal_2(kind)
#define WQ_CASE_IF_SCALAR_2_Temporal_3(kind)
#define WQ_SCALAR_UNARY_CASE(kind, operands, shape, tokens, level, builder, rule, mask) \
    WQ_CASE_IF_SCALAR_1_##rule##_##operands(kind)
#define WQ_SCALAR_BINARY_CASE(kind, operands, shape, tokens, level, builder, rule, mask) \
    WQ_CASE_IF_SCALAR_2_##rule##_##operands(kind)
#define WQ_VECTOR_CASES WQ_OPERATORS(WQ_VECTOR_CASE)
#define WQ_SCALAR_UNARY_CASES WQ_OPERATORS(WQ_SCALAR_UNARY_CASE)
#define WQ_SCALAR_BINARY_CASES WQ_OPERATORS(WQ_SCALAR_BINARY_CASE)
#define WQ_SCALAR_CASES WQ_OPERATORS(WQ_SCALAR_CASE)
#define WQ_LEAF_CASES WQ_OPERATORS(WQ_LEAF_CASE)
#define WQ_TEMPORAL_CASES WQ_OPERATORS(WQ_TEMPORAL_CASE)
#define WQ_NO_MASK_CASES WQ_OPERATORS(WQ_NO_MASK_CASE)

enum class ExprKind : uint8_t {
#define WQ_KIND(kind, ...) kind,
    WQ_OPERATORS(WQ_KIND)
#undef WQ_KIND
};

enum class OperatorShape : uint8_t {
    Leaf, Prefix, Infix, Function, Method, Binary, Offset, Range, Count, Choice, Join, InfixRight, Clocking, Delay,
    Repetition,
};
enum class OperatorRule : uint8_t { Leaf, Scalar, Vector, Temporal };

struct OperatorInfo {
    ExprKind kind;
    std::string_view name;
    int operands;
    OperatorShape shape;
    std::string_view tokens;
    int level;
    std::string_view builder;
    OperatorRule rule;
    bool mask;
};

inline constexpr OperatorInfo kOperators[] = {
#define WQ_INFO(kind, operands, shape, tokens, level, builder, rule, mask) \
    {ExprKind::kind, #kind, operands, OperatorShape::shape, tokens, level, builder, OperatorRule::rule, mask != 0},
    WQ_OPERATORS(WQ_INFO)
#undef WQ_INFO
};

constexpr const OperatorInfo& operator_info(ExprKind kind) { return kOperators[static_cast<size_t>(kind)]; }

}  // namespace wq
