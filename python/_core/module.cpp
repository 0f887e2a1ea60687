// The extension module wavequery._core: registers PyTrace, then PyExpr, then
// Array, the numbers queries hand out without a copy, and Progress, how far
// a load has come.
#include <algorithm>
#include <iterator>
#include <memory>

#include <tbb/global_control.h>

#include "../../core/eval/operators.hpp"
#include "../../core/trace/formats.hpp"
#include "array_type.hpp"
#include "expr_type.hpp"
#include "progress_type.hpp"
#include "trace_type.hpp"

namespace {

// The limit set_threads holds; none by default (one thread per core).
std::unique_ptr<tbb::global_control> g_thread_limit;

// set_threads(n): at most n threads for this process's parallel work (0: one
// per core again). A process among several working side by side, a worker
// of wavequery.scan say, does best on one.
PyObject* set_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t n;
    if (!wq::py::one_u64_arg("set_threads", "n", args, nargs, kwnames, n)) return nullptr;
    g_thread_limit.reset();
    if (n) g_thread_limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    Py_RETURN_NONE;
}

// interrupt_all(): the work under way on every thread stops within a few
// milliseconds and raises KeyboardInterrupt there.
PyObject* interrupt_all(PyObject*, PyObject*) {
    ++wq::py::g_interrupts;
    Py_RETURN_NONE;
}

// operators(): the operator table, a tuple of (kind, operands, shape,
// tokens, level, builder, rule, mask) rows, as the condition language
// and the tests read it.
PyObject* operators(PyObject*, PyObject*) {
    static constexpr const char* kShapes[] = {"Leaf",   "Prefix", "Infix",  "Function",   "Method",
                                              "Binary", "Offset", "Range",  "Count",      "Choice",
                                              "Join",   "InfixRight", "Clocking", "Delay", "Repetition"};
    static constexpr const char* kRules[] = {"Leaf", "Scalar", "Vector", "Temporal"};
    PyObject* rows = PyTuple_New(static_cast<Py_ssize_t>(std::size(wq::kOperators)));
    if (!rows) return nullptr;
    Py_ssize_t k = 0;
    for (const wq::OperatorInfo& op : wq::kOperators) {
        PyObject* row = Py_BuildValue("(s#iss#is#sN)", op.name.data(), static_cast<Py_ssize_t>(op.name.size()),
                                      op.operands, kShapes[static_cast<int>(op.shape)], op.tokens.data(),
                                      static_cast<Py_ssize_t>(op.tokens.size()), op.level, op.builder.data(),
                                      static_cast<Py_ssize_t>(op.builder.size()), kRules[static_cast<int>(op.rule)],
                                      PyBool_FromLong(op.mask));
        if (!row) {
            Py_DECREF(rows);
            return nullptr;
        }
        PyTuple_SetItem(rows, k++, row);
    }
    return rows;
}

// formats(): the format table, a tuple of (name, title, extensions, streams) rows.
PyObject* formats(PyObject*, PyObject*) {
    PyObject* rows = PyList_New(0);
    for (const wq::Format& f : wq::formats()) {
        PyObject* extensions = rows ? PyList_New(0) : nullptr;
        for (size_t at = 0; extensions && at < f.extensions.size();) {
            const size_t end = std::min(f.extensions.find(' ', at), f.extensions.size());
            PyObject* one = PyUnicode_FromStringAndSize(f.extensions.data() + at, static_cast<Py_ssize_t>(end - at));
            if (!one || PyList_Append(extensions, one) < 0) Py_CLEAR(extensions);
            Py_XDECREF(one);
            at = end + 1;
        }
        PyObject* tuple = extensions ? PyList_AsTuple(extensions) : nullptr;
        Py_XDECREF(extensions);
        PyObject* row = tuple ? Py_BuildValue("(s#s#NO)", f.name.data(), static_cast<Py_ssize_t>(f.name.size()),
                                              f.title.data(), static_cast<Py_ssize_t>(f.title.size()), tuple,
                                              f.streams ? Py_True : Py_False)
                              : nullptr;
        if (!row || PyList_Append(rows, row) < 0) {
            Py_XDECREF(row);
            Py_XDECREF(rows);
            return nullptr;
        }
        Py_DECREF(row);
    }
    PyObject* out = rows ? PyList_AsTuple(rows) : nullptr;
    Py_XDECREF(rows);
    return out;
}

// detect(head, name=""): the name of the format a file's first bytes show,
// else its name's extension; None when neither does.
PyObject* detect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[2];
    std::string_view name;
    wq::py::Buffer head;
    if (!wq::py::bind_args("detect", args, nargs, kwnames, {"head", "name"}, obj, 1) ||
        !head.get("detect", "head", obj[0]) || (obj[1] && !wq::py::arg_str("detect", "name", obj[1], name)))
        return nullptr;
    const wq::Format* f = wq::detect_format(head.bytes(), name);
    if (!f) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(f->name.data(), static_cast<Py_ssize_t>(f->name.size()));
}

PyMethodDef core_functions[] = {
    {"formats", formats, METH_NOARGS,
     "formats()\n--\n\nThe formats wavequery reads: (name, title, extensions, streams) per format, in the order "
     "their first bytes are tried."},
    {"detect", WQ_FAST(detect), METH_FASTCALL | METH_KEYWORDS,
     "detect(head, name='')\n--\n\nThe format a file's first bytes show, else its name's extension; None when "
     "neither does."},
    {"operators", operators, METH_NOARGS,
     "operators()\n--\n\nThe operator table: (kind, operands, shape, tokens, level, builder, rule, mask) per node kind."},
    {"interrupt_all", interrupt_all, METH_NOARGS,
     "interrupt_all()\n--\n\nStops the work under way on every thread, which raises KeyboardInterrupt there."},
    {"set_threads", WQ_FAST(set_threads), METH_FASTCALL | METH_KEYWORDS,
     "set_threads(n)\n--\n\nAt most n threads for this process's parallel work; 0 for one per core."},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(PyObject* module, const char* name, PyObject* type) {
    if (!type) return -1;
    int rc = PyModule_AddObjectRef(module, name, type);
    Py_DECREF(type);
    return rc;
}

int core_exec(PyObject* module) {
    if (add_type(module, "PyTrace", wq::py::make_trace_type(module)) < 0) return -1;
    if (add_type(module, "PyExpr", wq::py::make_expr_type(module)) < 0) return -1;
    if (add_type(module, "Array", wq::py::make_array_type(module)) < 0) return -1;
    if (add_type(module, "Progress", wq::py::make_progress_type(module)) < 0) return -1;
    return 0;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, core_functions, core_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&core_module); }
