// PyTrace's query methods: change tracking, hierarchy navigation, name
// search, statistics, snapshots and the two integer helpers.
#include <string>

#include "../../core/eval/changes.hpp"
#include "../../core/eval/expr.hpp"
#include "../../core/eval/names.hpp"
#include "../../core/eval/scope.hpp"
#include "../../core/eval/stats.hpp"
#include "trace_type.hpp"

namespace wq::py {

namespace {

// A tuple (first, old, new) of new references; steals `first`.
PyObject* change_tuple(PyObject* first, const SignalValue& old_value, const SignalValue& new_value) {
    // A null `first` means its conversion already failed with the error set; since `first` is
    // stolen, every path either hands it to the tuple or drops it.
    if (!first) return nullptr;
    PyObject* a = value_to_py(old_value);
    PyObject* b = a ? value_to_py(new_value) : nullptr;
    // The tuple is only made once both values are converted; on any failure the three references
    // made so far are dropped and the conversion's error stays set.
    PyObject* t = b ? PyTuple_New(3) : nullptr;
    if (!t) {
        Py_DECREF(first);
        Py_XDECREF(a);
        Py_XDECREF(b);
        return nullptr;
    }
    // PyTuple_SetItem steals each reference, so the tuple now owns `first`, `a` and `b`, and
    // nothing is released here.
    PyTuple_SetItem(t, 0, first);
    PyTuple_SetItem(t, 1, a);
    PyTuple_SetItem(t, 2, b);
    return t;
}


// nullopt means interruptible() saw a signal handler raise; the handler's error is already set, so
// nullptr just passes it on.
PyObject* change_list(const std::optional<std::vector<ChangeRecord>>& records) {
    if (!records) return nullptr;
    return list_of(*records, [](const ChangeRecord& r) {
        return change_tuple(str_to_py(r.name), r.old_value, r.new_value);
    });
}

bool index_scope_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      uint64_t& index, std::string_view& scope) {
    // Borrowed references filled by bind_args; both parameters are required, since no `required`
    // count is passed.
    PyObject* obj[2];
    return bind_args(method, args, nargs, kwnames, {"index", "scope"}, obj) &&
           arg_u64(method, "index", obj[0], index) && arg_str(method, "scope", obj[1], scope);
}

// Lower-cases with Python's str.lower: Unicode's full mapping, final sigma included.
std::string python_lower(std::string_view s) {
    // Goes through a Python str so that the lowering matches str.lower exactly; the interpreter
    // must be held here.
    PyObject* text = str_to_py(s);
    PyObject* lowered = text ? PyObject_CallMethod(text, "lower", nullptr) : nullptr;
    Py_XDECREF(text);
    std::string out;
    Py_ssize_t size = 0;
    // When any step fails, `out` stays empty and the error is cleared below, so a failed lowering
    // yields an empty string rather than a pending exception.
    const char* utf8 = lowered ? PyUnicode_AsUTF8AndSize(lowered, &size) : nullptr;
    if (utf8) out.assign(utf8, static_cast<size_t>(size));
    Py_XDECREF(lowered);
    PyErr_Clear();  // names are valid UTF-8, so lowering cannot fail short of memory
    return out;
}

// A dict of the values at `index` of the names that begin with `prefix`,
// keyed by the rest of the name; one value lookup per signal.
PyObject* snapshot_dict(const Trace& trace, uint64_t index, std::string_view prefix) {
    std::vector<uint64_t> ids;  // decoded together, in parallel, where a file gives them on demand
    // substr(0, prefix.size()) == prefix tests for a leading match; with an empty prefix every
    // name matches. With prefix "top.", the name "top.clk" is kept and later keyed "clk".
    for (const std::string& name : trace.signal_names())
        if (std::string_view(name).substr(0, prefix.size()) == prefix)
            if (auto id = trace.signal_id(name)) ids.push_back(*id);
    // Every matching column is decoded first, with the interpreter released and Ctrl-C heard, so
    // the value lookups below, made with the interpreter held, do no decoding; an interrupt
    // returns nullptr with the handler's error set.
    if (!interruptible([&](const StopToken& stop) {
            trace.store().fill(ids, stop);
            return true;
        }))
        return nullptr;
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    uint64_t seen = 0;
    // The second pass repeats the prefix test; `seen` counts every name, matched or not, so
    // signals are checked every 65,536 names walked.
    for (const std::string& name : trace.signal_names()) {
        if (signalled(seen++)) {
            Py_DECREF(dict);
            return nullptr;
        }
        if (std::string_view(name).substr(0, prefix.size()) != prefix) continue;
        auto id = trace.signal_id(name);
        if (!id) continue;
        PyObject* key = str_to_py(std::string_view(name).substr(prefix.size()));
        // The value is only converted once the key exists; rc is -1 when either conversion failed,
        // and that conversion has set the error.
        PyObject* value = key ? value_to_py(trace.signal_value_by_id(*id, index)) : nullptr;
        int rc = value ? PyDict_SetItem(dict, key, value) : -1;
        // PyDict_SetItem takes its own references, so this loop drops the ones it made, on success
        // as on failure.
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace

PyObject* changed_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    if (!one_u64_arg("changed_at", "index", args, nargs, kwnames, index)) return nullptr;
    // wq::changed_at runs with the interpreter released; change_list turns an interrupted run into
    // nullptr.
    return change_list(interruptible([&](const StopToken& stop) { return wq::changed_at(trace_of(self), index, stop); }));
}

PyObject* changed_at_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    std::string_view scope;
    if (!index_scope_args("changed_at_scope", args, nargs, kwnames, index, scope)) return nullptr;
    return change_list(
        interruptible([&](const StopToken& stop) { return wq::changed_at_scope(trace_of(self), index, scope, stop); }));
}

PyObject* transitions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("transitions", "name", args, nargs, kwnames, name)) return nullptr;
    auto found = interruptible([&](const StopToken& stop) { return wq::transitions(trace_of(self), name, stop); });
    if (!found) return nullptr;
    return list_of(*found, [](const Transition& t) {
        return change_tuple(u64_to_py(t.index), t.old_value, t.new_value);
    });
}

PyObject* local_scopes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view scope;
    if (!one_str_arg("local_scopes", "scope_name", args, nargs, kwnames, scope)) return nullptr;
    return str_list(wq::local_scopes(trace_of(self), scope));
}

PyObject* local_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view scope;
    if (!one_str_arg("local_signals", "scope_name", args, nargs, kwnames, scope)) return nullptr;
    return str_list(wq::local_signals(trace_of(self), scope));
}

PyObject* resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[2];
    std::string_view scope, short_name;
    if (!bind_args("resolve", args, nargs, kwnames, {"scope_name", "short_name"}, obj) ||
        !arg_str("resolve", "scope_name", obj[0], scope) || !arg_str("resolve", "short_name", obj[1], short_name))
        return nullptr;
    // Runs with the interpreter held and is not interruptible; a name that does not resolve gives
    // None.
    auto found = wq::resolve(trace_of(self), scope, short_name);
    if (!found) Py_RETURN_NONE;
    return str_to_py(*found);
}

PyObject* find_signals_containing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view substring;
    if (!one_str_arg("find_signals_containing", "substring", args, nargs, kwnames, substring)) return nullptr;
    // Not wrapped in interruptible(): python_lower builds Python strs, so the search must run with
    // the interpreter held.
    return str_list(wq::find_signals_containing(trace_of(self), substring, python_lower));
}

PyObject* find_signals_glob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view pattern;
    if (!one_str_arg("find_signals_glob", "pattern", args, nargs, kwnames, pattern)) return nullptr;
    return str_list(wq::find_signals_glob(trace_of(self), pattern));
}

PyObject* signal_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("signal_stats", "name", args, nargs, kwnames, name)) return nullptr;
    auto stats = interruptible([&](const StopToken& stop) { return compute_stats(trace_of(self), name, stop); });
    if (!stats) return nullptr;
    const SignalStats& s = *stats;
    // The order here is the order of the returned 7-tuple: (min, max, sum, count, transitions,
    // num_x, num_z).
    const uint64_t fields[] = {s.min, s.max, s.sum, s.count, s.transitions, s.num_x, s.num_z};
    PyObject* tuple = PyTuple_New(7);
    if (!tuple) return nullptr;
    // If a conversion fails, the unfilled slots are still NULL, which tuple deallocation skips, so
    // dropping the tuple frees only the values already stored.
    for (int i = 0; i < 7; ++i) {
        PyObject* v = u64_to_py(fields[i]);
        if (!v) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SetItem(tuple, i, v);
    }
    return tuple;
}

PyObject* snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    if (!one_u64_arg("snapshot", "index", args, nargs, kwnames, index)) return nullptr;
    // An empty prefix takes every signal, each keyed by its full name.
    return snapshot_dict(trace_of(self), index, {});
}

PyObject* snapshot_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    std::string_view scope;
    if (!index_scope_args("snapshot_scope", args, nargs, kwnames, index, scope)) return nullptr;
    // The appended "." makes scope "top" match "top.clk" but not "top2.clk", and makes the keys
    // relative to the scope.
    return snapshot_dict(trace_of(self), index, std::string(scope) + ".");
}

PyObject* bit_slice_val(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[3];
    uint64_t val;
    uint32_t high, low;
    if (!bind_args("bit_slice_val", args, nargs, kwnames, {"val", "high", "low"}, obj) ||
        !arg_u64("bit_slice_val", "val", obj[0], val) || !arg_u32("bit_slice_val", "high", obj[1], high) ||
        !arg_u32("bit_slice_val", "low", obj[2], low))
        return nullptr;
    return u64_to_py(slice_bits(val, high, low));
}

PyObject* sign_extend_val(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* obj[2];
    uint64_t val;
    uint32_t width;
    if (!bind_args("sign_extend_val", args, nargs, kwnames, {"val", "width"}, obj) ||
        !arg_u64("sign_extend_val", "val", obj[0], val) || !arg_u32("sign_extend_val", "width", obj[1], width))
        return nullptr;
    // When bit width-1 is set, every bit above it is set too. For val 10 (0b1010) and width 4, bit
    // 3 is set, so the bits from 4 up are filled and the result is -6. A width of 0, or of 64 and
    // more, leaves val's bits unchanged.
    if (width >= 1 && width <= 63 && ((val >> (width - 1)) & 1)) val |= ~uint64_t{0} << width;
    // The 64 bits are returned as a signed Python int.
    return PyLong_FromLongLong(static_cast<long long>(val));
}

}  // namespace wq::py
