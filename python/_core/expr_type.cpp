/*
 * Wraps a shared expression tree (ExprRef) in the Python class PyExpr and builds every node
 * through its methods. Static builders make leaves (signals, constants, literals, always-true)
 * from their arguments alone. Instance builders take the receiver as the first operand and join it
 * with other PyExpr arguments into a new tree, so a PyExpr is never changed after it is made. The
 * instance methods come from the operator table through X-macros, one template per operand shape,
 * and each parses its arguments with bind_args and the arg_ helpers. make_expr_type must run
 * before any builder, since new_expr and expr_arg read the class it stores in g_expr_type.
 */
#include "expr_type.hpp"

#include <algorithm>
#include <iterator>
#include <new>

namespace wq::py {

namespace {

// The instance layout is Python's header followed by the tree. new_expr builds the tree in place
// and expr_dealloc destroys it, since the Python allocator runs no C++ constructors.
struct ExprObject {
    PyObject_HEAD
    ExprRef tree;
};

// The class object, kept for the static builders, which receive no class.
PyTypeObject* g_expr_type = nullptr;

// Returns a reference into the object, which stays valid only while self is alive.
const ExprRef& tree_of(PyObject* self) { return reinterpret_cast<ExprObject*>(self)->tree; }

// Takes ownership of tree. On allocation failure it returns nullptr with the allocator's error
// set, and the tree parameter is released on return.
PyObject* new_expr(ExprRef tree) {
    PyObject* obj = alloc_instance(g_expr_type);
    if (!obj) return nullptr;
    // Placement new is needed because the memory from alloc_instance holds no constructed ExprRef
    // yet.
    new (&reinterpret_cast<ExprObject*>(obj)->tree) ExprRef(std::move(tree));
    return obj;
}

// Runs the destructor by hand to mirror the placement new, then frees the memory and drops the
// instance's reference to its heap type.
void expr_dealloc(PyObject* self) {
    reinterpret_cast<ExprObject*>(self)->tree.~ExprRef();
    free_instance(self);
}

// A node with only its kind set. The builders fill the fields their shape uses and leave the rest
// at ExprNode's defaults.
ExprNode node_of(ExprKind kind) {
    ExprNode n;
    n.kind = kind;
    return n;
}

// Shared by const_int, const_float and const_str. The node has only its kind and value set, so the
// value's own type decides what the constant is.
PyObject* const_leaf(SignalValue value) {
    ExprNode n = node_of(ExprKind::Const);
    n.value = std::move(value);
    return new_expr(make_leaf(std::move(n)));
}

// --- static builders -------------------------------------------------------

PyObject* signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The id is read straight into the node. Any binding, type or range error returns before a
    // tree is built.
    PyObject* obj[1];
    ExprNode n = node_of(ExprKind::Signal);
    if (!bind_args("signal", args, nargs, kwnames, {"id"}, obj) || !arg_u64("signal", "id", obj[0], n.id))
        return nullptr;
    return new_expr(make_leaf(std::move(n)));
}

PyObject* const_int(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[1];
    uint64_t v;
    if (!bind_args("const_int", args, nargs, kwnames, {"val"}, obj) || !arg_u64("const_int", "val", obj[0], v))
        return nullptr;
    return const_leaf(v);
}

// arg_double also takes an int, so const_float(3) yields the float 3.0.
PyObject* const_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[1];
    double v;
    if (!bind_args("const_float", args, nargs, kwnames, {"val"}, obj) ||
        !arg_double("const_float", "val", obj[0], v))
        return nullptr;
    return const_leaf(v);
}

// v views the UTF-8 buffer of the Python string, and copying it into Text lets the node outlive
// that string.
PyObject* const_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[1];
    std::string_view v;
    if (!bind_args("const_str", args, nargs, kwnames, {"val"}, obj) || !arg_str("const_str", "val", obj[0], v))
        return nullptr;
    return const_leaf(Text{std::string(v)});
}

// The same AlwaysTrue leaf that clocking builds when no iff is given.
PyObject* always_true(PyObject*, PyObject*) { return new_expr(make_leaf(node_of(ExprKind::AlwaysTrue))); }

// The value of a literal's digits. Digits that are all x hold no value
// (Missing), as a signal's x reads and as from_vec4 gives an all-x result:
// the three are then the same value.
SignalValue literal_value(std::string_view bits) {
    // For example, "x" and "xX" give Missing, while "x1" reaches digits_value because one digit is
    // not x.
    if (bits.find_first_not_of("xX") == std::string_view::npos) return Missing{};
    return digits_value(bits, kVcdDigits);
}

// const_bits(bits, signed=False): a literal of len(bits) bits, most
// significant first, each 0, 1, x or z.
PyObject* const_bits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "const_bits";
    PyObject* obj[2];
    std::string_view bits;
    if (!bind_args(method, args, nargs, kwnames, {"bits", "signed"}, obj, 1) || !arg_str(method, "bits", obj[0], bits))
        return nullptr;
    // signed is optional (one required argument), and any truthy object counts. A failing __bool__
    // gives -1, which is passed on as an error.
    int is_signed = obj[1] ? PyObject_IsTrue(obj[1]) : 0;
    if (is_signed < 0) return nullptr;
    // Rejects "", anything longer than kMaxVectorBits, and any other character. Case is ignored
    // for x and z.
    if (bits.empty() || bits.size() > kMaxVectorBits || bits.find_first_not_of("01xzXZ") != std::string_view::npos) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'bits' must be 1 to %u of the digits 0, 1, x and z", method,
                     kMaxVectorBits);
        return nullptr;
    }
    ExprNode n = node_of(ExprKind::Const);
    // The width is the digit count, so "0010" makes a 4-bit literal whose leading zeros still
    // count.
    n.width = static_cast<uint32_t>(bits.size());
    n.is_signed = is_signed != 0;
    n.value = literal_value(bits);
    return new_expr(make_leaf(std::move(n)));
}

// const_fill(bit): '0, '1, 'x or 'z, every bit of the width it meets.
PyObject* const_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view bit;
    if (!one_str_arg("const_fill", "bit", args, nargs, kwnames, bit)) return nullptr;
    // Exactly one character is allowed, so "01" and "" fail here.
    if (bit.size() != 1 || std::string_view("01xzXZ").find(bit[0]) == std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "const_fill() argument 'bit' must be one of '0', '1', 'x' and 'z'");
        return nullptr;
    }
    ExprNode n = node_of(ExprKind::Const);
    // fill marks the constant as taking the width of whatever it meets.
    n.fill = true;
    n.value = literal_value(bit);
    // When the digit's value is an int, the width is set to 1. Other values, such as the Missing
    // that x gives, leave the width as node_of left it.
    if (tag_of(n.value) == kInt) n.width = 1;
    return new_expr(make_leaf(std::move(n)));
}

// --- instance builders, one per shape of the operator table ---------------

template <ExprKind K>
PyObject* unary(PyObject* self, PyObject*) {
    // The receiver's tree becomes the only operand of a node that needs no fields beyond its kind.
    return new_expr(make_unary(node_of(K), tree_of(self)));
}

template <ExprKind K>
PyObject* binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The builder name from the operator table is also the name this method is registered under,
    // so every error names the Python method the caller used.
    const char* method = operator_info(K).builder.data();
    PyObject* obj[1];
    if (!bind_args(method, args, nargs, kwnames, {"other"}, obj)) return nullptr;
    const ExprRef* other = expr_arg(method, "other", obj[0]);
    if (!other) return nullptr;
    return new_expr(make_binary(node_of(K), tree_of(self), *other));
}

template <ExprKind K>
PyObject* choice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[2];
    if (!bind_args(method, args, nargs, kwnames, {"then", "else_"}, obj)) return nullptr;
    const ExprRef* then = expr_arg(method, "then", obj[0]);
    // else_ is checked only when then passed, so at most one TypeError is raised. otherwise is
    // null in both failure cases.
    const ExprRef* otherwise = then ? expr_arg(method, "else_", obj[1]) : nullptr;
    if (!otherwise) return nullptr;
    return new_expr(make_ternary(node_of(K), tree_of(self), *then, *otherwise));
}

template <ExprKind K>
PyObject* offset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[1];
    ExprNode n = node_of(K);
    // offset is signed and may be any 64-bit value.
    if (!bind_args(method, args, nargs, kwnames, {"offset"}, obj) || !arg_i64(method, "offset", obj[0], n.offset))
        return nullptr;
    return new_expr(make_unary(std::move(n), tree_of(self)));
}

template <ExprKind K>
PyObject* range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[2];
    ExprNode n = node_of(K);
    // high comes before low, as in a [high:low] slice. The two are not compared with each other
    // here.
    if (!bind_args(method, args, nargs, kwnames, {"high", "low"}, obj) ||
        !arg_u32(method, "high", obj[0], n.high) || !arg_u32(method, "low", obj[1], n.low))
        return nullptr;
    return new_expr(make_unary(std::move(n), tree_of(self)));
}

template <ExprKind K>
PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[1];
    ExprNode n = node_of(K);
    // The count is kept in the node's high field.
    if (!bind_args(method, args, nargs, kwnames, {"count"}, obj) || !arg_u32(method, "count", obj[0], n.high))
        return nullptr;
    // 0 is refused; 1 and up pass.
    if (n.high == 0) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'count' must be at least 1", method);
        return nullptr;
    }
    return new_expr(make_unary(std::move(n), tree_of(self)));
}

// The bounds [low:high] of a repetition or a delay; high None for $ (no bound).
bool bounds(const char* method, PyObject* low, PyObject* high, ExprNode& n) {
    // high is preset to UINT32_MAX, the no-bound marker, and arg_u32 writes it only on success, so
    // an absent or None high keeps it. Example: low=2, high=None gives [2:UINT32_MAX].
    if (!arg_u32(method, "low", low, n.low)) return false;
    n.high = UINT32_MAX;
    return !high || high == Py_None || arg_u32(method, "high", high, n.high);
}

template <ExprKind K>
PyObject* repetition(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[2];
    ExprNode n = node_of(K);
    if (!bind_args(method, args, nargs, kwnames, {"low", "high"}, obj, 1) || !bounds(method, obj[0], obj[1], n))
        return nullptr;
    return new_expr(make_unary(std::move(n), tree_of(self)));
}

template <ExprKind K>
PyObject* delay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[3];
    ExprNode n = node_of(K);
    // other and low are required; high is optional.
    if (!bind_args(method, args, nargs, kwnames, {"other", "low", "high"}, obj, 2)) return nullptr;
    const ExprRef* other = expr_arg(method, "other", obj[0]);
    if (!other || !bounds(method, obj[1], obj[2], n)) return nullptr;
    // The receiver is the left operand and other the right, with the bounds carried on the node.
    return new_expr(make_binary(std::move(n), tree_of(self), *other));
}

// clocked(clock, edge="posedge", iff=None): the receiver on the ticks of a clock.
template <ExprKind K>
PyObject* clocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = operator_info(K).builder.data();
    PyObject* obj[3];
    if (!bind_args(method, args, nargs, kwnames, {"clock", "edge", "iff"}, obj, 1)) return nullptr;
    const ExprRef* clock = expr_arg(method, "clock", obj[0]);
    if (!clock) return nullptr;
    ExprNode n = node_of(K);
    std::string_view edge = "posedge";
    // When edge is absent, the posedge default stays.
    if (obj[1] && !arg_str(method, "edge", obj[1], edge)) return nullptr;
    static constexpr std::string_view kEdges[] = {"posedge", "negedge", "edge", "any"};
    const auto* found = std::find(std::begin(kEdges), std::end(kEdges), edge);
    if (found == std::end(kEdges)) {
        PyErr_Format(PyExc_ValueError, "%s() argument 'edge' must be 'posedge', 'negedge', 'edge' or 'any'", method);
        return nullptr;
    }
    // The edge is stored as its position in kEdges: posedge 0, negedge 1, edge 2, any 3.
    // Reordering kEdges changes the stored codes.
    n.low = static_cast<uint32_t>(found - std::begin(kEdges));
    // When iff is absent or None, an AlwaysTrue leaf fills its slot, so the node always has three
    // operands.
    ExprRef iff = make_leaf(node_of(ExprKind::AlwaysTrue));
    if (obj[2] && obj[2] != Py_None) {
        const ExprRef* given = expr_arg(method, "iff", obj[2]);
        if (!given) return nullptr;
        iff = *given;
    }
    // The operand order is clock, iff, then the receiver. This differs from the other builders,
    // which put the receiver first.
    return new_expr(make_ternary(std::move(n), *clock, iff, tree_of(self)));
}

#define FAST(f) WQ_FAST(f)
#define KW (METH_FASTCALL | METH_KEYWORDS)
// Each shape's macro expands to one PyMethodDef row, or to nothing for Leaf, whose nodes come from
// the static builders. The "name($self, ...)\n--\n\n" docstring prefix is the form Python reads as
// a text signature.
#define WQ_NOARG_METHOD(kind, builder) {builder, WQ_NOARGS(unary<ExprKind::kind>), METH_NOARGS, builder "($self)\n--\n\n"},
#define WQ_METHOD_Leaf(kind, builder)
#define WQ_METHOD_Prefix(kind, builder) WQ_NOARG_METHOD(kind, builder)
#define WQ_METHOD_Function(kind, builder) WQ_NOARG_METHOD(kind, builder)
#define WQ_METHOD_Method(kind, builder) WQ_NOARG_METHOD(kind, builder)
#define WQ_OTHER_METHOD(kind, builder) {builder, FAST(binary<ExprKind::kind>), KW, builder "($self, other)\n--\n\n"},
#define WQ_METHOD_Infix(kind, builder) WQ_OTHER_METHOD(kind, builder)
#define WQ_METHOD_Binary(kind, builder) WQ_OTHER_METHOD(kind, builder)
#define WQ_METHOD_Join(kind, builder) WQ_OTHER_METHOD(kind, builder)
#define WQ_METHOD_InfixRight(kind, builder) WQ_OTHER_METHOD(kind, builder)
#define WQ_METHOD_Repetition(kind, builder) \
    {builder, FAST(repetition<ExprKind::kind>), KW, builder "($self, low, high=None)\n--\n\n"},
#define WQ_METHOD_Delay(kind, builder) \
    {builder, FAST(delay<ExprKind::kind>), KW, builder "($self, other, low, high=None)\n--\n\n"},
#define WQ_METHOD_Clocking(kind, builder) \
    {builder, FAST(clocking<ExprKind::kind>), KW, builder "($self, clock, edge='posedge', iff=None)\n--\n\n"},
#define WQ_METHOD_Offset(kind, builder) {builder, FAST(offset<ExprKind::kind>), KW, builder "($self, offset)\n--\n\n"},
#define WQ_METHOD_Range(kind, builder) {builder, FAST(range<ExprKind::kind>), KW, builder "($self, high, low)\n--\n\n"},
#define WQ_METHOD_Count(kind, builder) {builder, FAST(count<ExprKind::kind>), KW, builder "($self, count)\n--\n\n"},
#define WQ_METHOD_Choice(kind, builder) {builder, FAST(choice<ExprKind::kind>), KW, builder "($self, then, else_)\n--\n\n"},
// Selects the shape macro by pasting the row's shape onto WQ_METHOD_. The other columns of the row
// are ignored here.
#define WQ_METHOD(kind, operands, shape, tokens, level, builder, rule, mask) WQ_METHOD_##shape(kind, builder)

// The leaves' builders, then one method per operator of the table, in its order.
PyMethodDef expr_methods[] = {
    {"signal", FAST(signal), KW | METH_STATIC, "signal(id)\n--\n\n"},
    {"const_int", FAST(const_int), KW | METH_STATIC, "const_int(val)\n--\n\n"},
    {"const_float", FAST(const_float), KW | METH_STATIC, "const_float(val)\n--\n\n"},
    {"const_str", FAST(const_str), KW | METH_STATIC, "const_str(val)\n--\n\n"},
    {"always_true", WQ_NOARGS(always_true), METH_NOARGS | METH_STATIC, "always_true()\n--\n\n"},
    WQ_OPERATORS(WQ_METHOD)
    {"const_bits", FAST(const_bits), KW | METH_STATIC,
     "const_bits(bits, signed=False)\n--\n\nA literal of len(bits) bits, most significant first, each 0, 1, x or z."},
    {"const_fill", FAST(const_fill), KW | METH_STATIC,
     "const_fill(bit)\n--\n\nAn unsized '0, '1, 'x or 'z: that bit in every bit of the width it meets."},
    {nullptr, nullptr, 0, nullptr},
};

// Only dealloc and the method table are given; all other type behaviour is Python's default.
PyType_Slot expr_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(expr_dealloc)},
    {Py_tp_methods, expr_methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes PyExpr() fail from Python, so instances come only from the
// builders. IMMUTABLETYPE stops attribute changes on the class.
PyType_Spec expr_spec = {
    "wavequery._core.PyExpr",
    sizeof(ExprObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    expr_slots,
};

}  // namespace

// Hands back a pointer into obj, which stays valid while obj is alive, as it is for the length of
// the method call that received it.
const ExprRef* expr_arg(const char* method, const char* name, PyObject* obj) {
    if (!PyObject_TypeCheck(obj, g_expr_type)) {
        wrong_type(method, name, "PyExpr", obj);
        return nullptr;
    }
    return &tree_of(obj);
}

std::optional<Expr> flat_expr_arg(const char* method, const char* name, PyObject* obj) {
    const ExprRef* tree = expr_arg(method, name, obj);
    if (!tree) return std::nullopt;
    // flatten copies each shared operand out, so a tree that reuses a subtree many times can grow
    // past kMaxFlatNodes. flatten then returns nothing, and MemoryError is set here.
    std::optional<Expr> flat = flatten(**tree);
    if (!flat)
        PyErr_Format(PyExc_MemoryError, "%s(): expression has more than %llu nodes once shared operands are copied out",
                     method, static_cast<unsigned long long>(kMaxFlatNodes));
    return flat;
}

// Each call replaces the class kept in g_expr_type, so the builders make instances of the class
// made last.
PyObject* make_expr_type(PyObject*) { return make_class(&expr_spec, g_expr_type); }

}  // namespace wq::py
