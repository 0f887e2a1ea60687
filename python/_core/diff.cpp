// PyTrace._diff: the core's comparison of two traces, for wavequery.diff,
// which matches the names and builds the axis.
#include "../../core/eval/diff.hpp"
#include "trace_type.hpp"

namespace wq::py {

namespace {

// The method name used in every error text.
const char* const kMethod = "_diff";

// The items of a sequence, each converted by `one`; false with an error set.
template <class One>
bool each_item(PyObject* seq, const char* what, One&& one) {
    // Returns false with a Python error set. PyIter_Next also returns null on an error, so that is
    // checked after the loop.
    PyObject* it = PyObject_GetIter(seq);
    if (!it) return wrong_type(kMethod, what, "an iterable", seq);
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        ok = one(item);
        Py_DECREF(item);
        if (!ok) break;
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

bool u64_items(PyObject* seq, const char* what, std::vector<uint64_t>& out) {
    // None stands for no samples and leaves out unchanged.
    if (seq == Py_None) return true;
    return each_item(seq, what, [&](PyObject* item) {
        uint64_t v;
        if (!arg_u64(kMethod, what, item, v)) return false;
        out.push_back(v);
        return true;
    });
}

// PyObject_IsTrue returns -1 on failure, which gives false with the error set.
bool truth(PyObject* obj, bool& out) {
    int t = PyObject_IsTrue(obj);
    out = t > 0;
    return t >= 0;
}

// (parts_a, parts_b, width, joined_a, joined_b), parts a list of (id, bit).
bool signal_arg(PyObject* item, DiffSignal& s) {
    PyObject *pa, *pb, *width, *ja, *jb;
    // Each signal is a 5-tuple. Its parts are parsed as (id, bit) pairs through "KI".
    if (!PyArg_ParseTuple(item, "OOOOO", &pa, &pb, &width, &ja, &jb)) return false;
    auto parts = [](PyObject* seq, std::vector<DiffPart>& out) {
        return each_item(seq, "parts", [&](PyObject* part) {
            unsigned long long id;
            unsigned int bit;
            if (!PyArg_ParseTuple(part, "KI", &id, &bit)) return false;
            out.push_back({id, bit});
            return true;
        });
    };
    // The checks run in order and stop at the first failure, so `s` may be filled only partly when
    // null is returned.
    return parts(pa, s.a) && parts(pb, s.b) && arg_u32(kMethod, "width", width, s.width) && truth(ja, s.joined_a) &&
           truth(jb, s.joined_b);
}

PyObject* stretches_to_py(const std::vector<DiffStretch>& stretches) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(stretches.size()));
    for (size_t k = 0; list && k < stretches.size(); ++k) {
        // "N" takes over the new references. A failed pair clears the list, so the caller sees
        // null.
        PyObject* pair = Py_BuildValue("(NN)", u64_to_py(stretches[k].begin), u64_to_py(stretches[k].end));
        if (!pair) {
            Py_CLEAR(list);
            break;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(k), pair);
    }
    return list;
}

}  // namespace

// _diff(other, signals, axis, rules): axis is (cycles, factor_a, factor_b,
// samples_a, samples_b, from, to) and rules (tolerance, epsilon, ignore_xz,
// limit); one (stretches, total, [(begin, end), ...]) per signal.
PyObject* diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[4];
    if (!bind_args(kMethod, args, nargs, kwnames, {"other", "signals", "axis", "rules"}, obj)) return nullptr;
    if (!is_trace(obj[0])) {
        wrong_type(kMethod, "other", "a PyTrace", obj[0]);
        return nullptr;
    }
    std::vector<DiffSignal> signals;
    // Each signal gets its slot before it is parsed, so a failure leaves a partial vector that is
    // then dropped.
    if (!each_item(obj[1], "signals", [&](PyObject* item) { return signal_arg(item, signals.emplace_back()); }))
        return nullptr;
    DiffAxis axis;
    DiffRules rules;
    PyObject *cycles, *samples_a, *samples_b, *ignore;
    unsigned long long factor_a, factor_b, from, to, tolerance, limit;
    // The axis is (cycles, factor_a, factor_b, samples_a, samples_b, from, to) and the rules are
    // (tolerance, epsilon, ignore, limit). "K" converts to unsigned long long without checking for
    // overflow.
    if (!PyArg_ParseTuple(obj[2], "OKKOOKK", &cycles, &factor_a, &factor_b, &samples_a, &samples_b, &from, &to) ||
        !truth(cycles, axis.cycles) || !u64_items(samples_a, "samples", axis.samples_a) ||
        !u64_items(samples_b, "samples", axis.samples_b) ||
        !PyArg_ParseTuple(obj[3], "KdOK", &tolerance, &rules.epsilon, &ignore, &limit) || !truth(ignore, rules.ignore_xz))
        return nullptr;
    axis.factor_a = factor_a;
    axis.factor_b = factor_b;
    axis.from = from;
    axis.to = to;
    rules.tolerance = tolerance;
    rules.limit = limit;
    const Trace& a = trace_of(self);
    const Trace& b = trace_of(obj[0]);
    // The comparison runs under a stop token. An empty result makes the method return null.
    auto found = interruptible([&](const StopToken& stop) { return diff_signals(a, b, signals, axis, rules, stop); });
    if (!found) return nullptr;
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(found->size()));
    for (size_t k = 0; out && k < found->size(); ++k) {
        const SignalDiff& d = (*found)[k];
        PyObject* first = stretches_to_py(d.first);
        // A row is built only when its stretch list exists, as (stretches, total, first).
        PyObject* row = first ? Py_BuildValue("(NNN)", u64_to_py(d.stretches), u64_to_py(d.total), first) : nullptr;
        if (!row) {
            Py_CLEAR(out);
            break;
        }
        PyList_SetItem(out, static_cast<Py_ssize_t>(k), row);
    }
    return out;
}

}  // namespace wq::py
