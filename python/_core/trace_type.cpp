/*
 * Defines the PyTrace class, a Python object that holds a shared pointer to an immutable Trace.
 * The static loaders parse their arguments, run a format reader through load() with the
 * interpreter released, and wrap the resulting trace with new_trace_object. The instance methods
 * reach the trace through trace_of. They decode on-demand columns through decoded() or
 * interruptible() first, then read values with the interpreter held and convert them to ints,
 * strs, lists, dicts or Arrays. make_trace_type must run before any loader, _as or is_trace call,
 * since each of them uses the g_trace_type it sets.
 */
#include "trace_type.hpp"

#include <new>
#include <string>

#include "../../core/eval/find.hpp"
#include "../../core/eval/temporal.hpp"
#include "../../core/trace/formats.hpp"
#include "../../core/trace/vcd.hpp"
#include "array_type.hpp"
#include "expr_type.hpp"
#include "progress_type.hpp"

namespace wq::py {

namespace {

// The class object, kept for the static loaders, which receive no class.
PyTypeObject* g_trace_type = nullptr;

// alloc_instance returns an uninitialised object, so the shared_ptr field is built with placement
// new; trace_dealloc destroys it explicitly. g_trace_type must already be set by make_trace_type.
PyObject* new_trace_object(std::shared_ptr<const Trace> trace) {
    PyObject* obj = alloc_instance(g_trace_type);
    if (!obj) return nullptr;
    new (&reinterpret_cast<TraceObject*>(obj)->trace) std::shared_ptr<const Trace>(std::move(trace));
    return obj;
}

// The explicit destructor call pairs with the placement new and drops this object's share; the
// Trace itself goes when its last holder, _as instances included, is freed.
void trace_dealloc(PyObject* self) {
    reinterpret_cast<TraceObject*>(self)->trace.~shared_ptr();
    free_instance(self);
}

// Reads the optional `signals` argument: None (every signal), one name or
// glob pattern, or an iterable of them.
bool signals_arg(const char* method, PyObject* obj, SignalFilter& out) {
    // Absent (nullptr) or None leaves out.patterns empty, which keeps every signal.
    if (!obj || obj == Py_None) return true;
    std::string_view one;
    // A str is taken as one pattern before iteration is tried; because a str is itself iterable,
    // it would otherwise be split into one-character patterns.
    if (PyUnicode_Check(obj)) {
        if (!arg_str(method, "signals", obj, one)) return false;
        out.patterns.emplace_back(one);
        return true;
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) {
        // Whatever PyObject_GetIter raised is replaced by a TypeError that lists the forms
        // accepted.
        PyErr_Clear();
        return wrong_type(method, "signals", "None, a str or an iterable of str", obj);
    }
    // PyIter_Next returns nullptr both at the end and on an error; the PyErr_Occurred check after
    // the loop tells the two apart.
    while (PyObject* item = PyIter_Next(it)) {
        bool ok = PyUnicode_Check(item) ? arg_str(method, "signals", item, one)
                                         : wrong_type(method, "signals", "an iterable of str", item);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        out.patterns.emplace_back(one);
    }
    Py_DECREF(it);
    // An error raised by the iterator itself, mid-way, fails the call here.
    if (PyErr_Occurred()) return false;
    // An empty list keeps nothing: a pattern that no name matches says so.
    if (out.patterns.empty()) out.patterns.emplace_back("");
    return true;
}

// Runs a reader, interruptibly and with the interpreter released (it touches
// no Python object), and turns its outcome into a PyTrace or a ValueError.
// The optional arguments every loader takes: signals= and progress=; and
// values=, which from_vcd_fd takes.
struct LoadArgs {
    // Empty patterns keep every signal; see signals_arg.
    SignalFilter signals;
    // Null when progress= is absent or None, as progress_arg leaves it.
    LoadProgress* progress = nullptr;
    // Stays true unless values= is given and not None; only from_vcd_fd passes it.
    bool values = true;
    // Takes the arguments in the order values, signals, progress, and stops at the first that
    // fails, leaving that argument's error set. A values= that is neither absent nor None is read
    // by Python truth, so 0 and "" both give false.
    bool parse(const char* method, PyObject* signals_obj, PyObject* progress_obj, PyObject* values_obj = nullptr) {
        if (values_obj && values_obj != Py_None) {
            int truth = PyObject_IsTrue(values_obj);
            // PyObject_IsTrue returns -1 when __bool__ raised; that error is passed on.
            if (truth < 0) return false;
            values = truth;
        }
        return signals_arg(method, signals_obj, signals) && progress_arg(method, progress_obj, progress);
    }
};

// Builds the reader's LoadOptions from `how` plus the stop token. nullopt means a handler raised
// and its error is set; a result without a trace means the reader failed, and its text becomes a
// ValueError. Anything the reader throws is rethrown once the interpreter is held, and `guarded`
// converts it.
template <class Reader>
PyObject* load(const LoadArgs& how, Reader&& reader) {
    std::optional<LoadResult> result =
        interruptible([&](const StopToken& stop) { return reader(LoadOptions{how.signals, stop, how.progress, how.values}); });
    if (!result) return nullptr;
    if (!result->trace) {
        PyErr_SetString(PyExc_ValueError, result->error.c_str());
        return nullptr;
    }
    return new_trace_object(std::move(result->trace));
}

// Loader taking a file path, by the format table's row.
PyObject* path_loader(const char* method, std::string_view format, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    // Only `path` is required (required = 1); absent signals and progress stay nullptr, which
    // parse treats as not given.
    PyObject* obj[3];
    std::string_view path;
    LoadArgs how;
    if (!bind_args(method, args, nargs, kwnames, {"path", "signals", "progress"}, obj, 1) ||
        !arg_str(method, "path", obj[0], path) || !how.parse(method, obj[1], obj[2]))
        return nullptr;
    // The reader gets a std::string copy, made with the interpreter held, rather than the view
    // into the Python str.
    std::string p(path);
    // The result is dereferenced without a check, so each format name given to WQ_PATH_LOADER
    // below must be a row of the format table.
    const Format& f = *format_named(format);
    return load(how, [&](const LoadOptions& options) { return f.from_file(p, options); });
}

// Defines one static loader per format; #method is both the C++ function and the method name put
// into argument error texts.
#define WQ_PATH_LOADER(method, format)                                                      \
    PyObject* method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return path_loader(#method, format, args, nargs, kwnames);                            \
    }
WQ_PATH_LOADER(from_vcd, "vcd")
WQ_PATH_LOADER(from_fst, "fst")
WQ_PATH_LOADER(from_fsdb, "fsdb")
WQ_PATH_LOADER(from_shm, "shm")
WQ_PATH_LOADER(from_vpd, "vpd")
WQ_PATH_LOADER(from_wlf, "wlf")
WQ_PATH_LOADER(from_ghw, "ghw")
#undef WQ_PATH_LOADER

PyObject* from_vcd_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "from_vcd_string";
    PyObject* obj[3];
    std::string_view data;
    LoadArgs how;
    // Only `data` is required; the view obtained by arg_str points into that str, a borrowed
    // argument.
    if (!bind_args(method, args, nargs, kwnames, {"data", "signals", "progress"}, obj, 1) ||
        !arg_str(method, "data", obj[0], data) || !how.parse(method, obj[1], obj[2]))
        return nullptr;
    // The str owns the UTF-8 bytes and stays alive for the call.
    return load(how, [&](const LoadOptions& options) { return vcd::parse(data, options); });
}

// A trace from a file's bytes held in memory: a stream read whole, say.
PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // `data` is held through Buffer, whose destructor releases the buffer when this function
    // returns, after load() is done with it.
    const char* method = "from_bytes";
    PyObject* obj[4];
    Buffer data;
    std::string_view format;
    LoadArgs how;
    // `data` and `format` are required (required = 2); signals and progress are optional.
    if (!bind_args(method, args, nargs, kwnames, {"data", "format", "signals", "progress"}, obj, 2) ||
        !data.get(method, "data", obj[0]) || !arg_str(method, "format", obj[1], format) ||
        !how.parse(method, obj[2], obj[3]))
        return nullptr;
    // The view stays valid as long as `data` holds the buffer, which covers the whole load.
    const std::string_view bytes = data.bytes();
    const Format* f = format_named(format);
    // Only a row that has a from_bytes reader is accepted; an unknown name and a row without one
    // both fall through to the ValueError below.
    if (f && f->from_bytes) return load(how, [&](const LoadOptions& o) { return f->from_bytes(bytes, o); });
    // The list of readable formats is built from the table itself, comma-separated in table order:
    // for rows a and b that read bytes, "a, b".
    std::string known;
    for (const Format& g : formats())
        if (g.from_bytes) known += (known.empty() ? "" : ", ") + std::string(g.name);
    PyErr_Format(PyExc_ValueError,
                 "from_bytes() cannot read format '%s': it reads %s (an SHM database is a directory of files)",
                 std::string(format).c_str(), known.c_str());
    return nullptr;
}

// A VCD read once from an open file descriptor (a pipe, say) of which `head`
// was already read; `name` goes into error texts.
PyObject* from_vcd_fd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "from_vcd_fd";
    // `fd`, `head` and `name` are required (required = 3); signals, progress and values are
    // optional.
    PyObject* obj[6];
    int64_t fd;
    Buffer head;
    std::string_view name;
    LoadArgs how;
    if (!bind_args(method, args, nargs, kwnames, {"fd", "head", "name", "signals", "progress", "values"}, obj, 3) ||
        !arg_i64(method, "fd", obj[0], fd) || !head.get(method, "head", obj[1]) || !arg_str(method, "name", obj[2], name) ||
        !how.parse(method, obj[3], obj[4], obj[5]))
        return nullptr;
    // The int64 is range-checked so that the cast to int below keeps its value: -1, or anything
    // above INT32_MAX, is a ValueError and reaches no reader.
    if (fd < 0 || fd > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "from_vcd_fd() argument 'fd' is not a file descriptor: %lld",
                     static_cast<long long>(fd));
        return nullptr;
    }
    // A std::string copy of the name, made with the interpreter held, is what the reader gets.
    std::string n(name);
    return load(how, [&](const LoadOptions& o) { return vcd::from_stream(static_cast<int>(fd), head.bytes(), n, o); });
}


// These no-argument accessors run with the interpreter held and read no column values.
PyObject* signal_names(PyObject* self, PyObject*) { return str_list(trace_of(self).signal_names()); }
PyObject* scopes(PyObject* self, PyObject*) { return str_list(trace_of(self).scopes()); }
PyObject* max_index(PyObject* self, PyObject*) { return u64_to_py(trace_of(self).max_index()); }
PyObject* timestamp_count(PyObject* self, PyObject*) { return u64_to_py(trace_of(self).timestamps().size()); }
// The time stamps are returned through new_array as an Array, not as a list.
PyObject* timestamps(PyObject* self, PyObject*) { return new_array(trace_of(self).timestamps()); }

// A signal's change points: the Array of indices at which a value begins, and
// the values, an Array of u64 when every one is a 2-state number of up to 64
// bits, of doubles when every one is a real, else a list.
PyObject* signal_changes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("signal_changes", "name", args, nargs, kwnames, name)) return nullptr;
    const Trace& trace = trace_of(self);
    // An unknown name gives an absent id, which decoded() accepts at once and which leads to a
    // null column below.
    auto id = trace.signal_id(name);
    if (!decoded(trace.store(), id)) return nullptr;
    // A null column gives n = 0; with no points, ints stays true, so an unknown name yields two
    // empty u64 Arrays.
    const Column* column = id ? trace.store().column(*id) : nullptr;
    const uint64_t length = trace.store().length();
    std::vector<Point> points;  // the points inside the trace
    if (column) {
        points.reserve(column->size());
        PointReader reader(*column);
        // peek_time is tested before next(), so points at or beyond the trace's length are never
        // taken.
        for (Point p; reader.peek_time() < length && reader.next(p);) points.push_back(p);
    }
    const size_t n = points.size();
    std::vector<uint64_t> indices(n);
    // A single point of another kind clears both flags and sends the values to the general list
    // path.
    bool ints = true, reals = true;
    for (size_t k = 0; k < n; ++k) {
        indices[k] = points[k].time;
        ints &= points[k].tag == kInt;
        reals &= points[k].tag == kReal;
    }
    PyObject* values;
    if (ints) {
        std::vector<uint64_t> words(n);
        for (size_t k = 0; k < n; ++k) words[k] = points[k].word;
        values = new_array(std::move(words));
    } else if (reals) {
        std::vector<double> numbers(n);
        // A real point keeps its double's bits in `word`; memcpy reads them back without changing
        // them.
        for (size_t k = 0; k < n; ++k) std::memcpy(&numbers[k], &points[k].word, 8);
        values = new_array(std::move(numbers));
    } else {
        values = PyList_New(static_cast<Py_ssize_t>(n));
        for (size_t k = 0; values && k < n; ++k) {
            // Only reached when n > 0, which implies a non-null column; signals are checked every
            // 65,536 values.
            PyObject* v = signalled(k) ? nullptr : point_to_py(*column, points[k]);
            if (!v) {
                // Py_CLEAR drops the partly filled list and nulls `values`, which also ends the
                // loop and makes the function return nullptr.
                Py_CLEAR(values);
                break;
            }
            PyList_SetItem(values, static_cast<Py_ssize_t>(k), v);
        }
    }
    // The index Array is only made once the values exist; a failure in either drops the other.
    PyObject* at = values ? new_array(std::move(indices)) : nullptr;
    if (!at) {
        Py_XDECREF(values);
        return nullptr;
    }
    // "N" steals both references, so on success the tuple owns the two arrays.
    return Py_BuildValue("(NN)", at, values);
}

PyObject* timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    if (!one_u64_arg("timestamp", "index", args, nargs, kwnames, index)) return nullptr;
    // The timestamp lookup for the index is done by Trace::timestamp.
    return u64_to_py(trace_of(self).timestamp(index));
}

// Parses (name, index) for the two value accessors.
bool name_index_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::string_view& name, uint64_t& index) {
    // Both `name` and `index` are required, and they are converted in that order.
    PyObject* obj[2];
    return bind_args(method, args, nargs, kwnames, {"name", "index"}, obj) &&
           arg_str(method, "name", obj[0], name) && arg_u64(method, "index", obj[1], index);
}

PyObject* signal_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    uint64_t index;
    if (!name_index_args("signal_value", args, nargs, kwnames, name, index)) return nullptr;
    const Trace& trace = trace_of(self);
    // The column is decoded, interruptibly, before signal_value reads it with the interpreter
    // held; an absent id passes straight through.
    if (!decoded(trace.store(), trace.signal_id(name))) return nullptr;
    return value_to_py(trace.signal_value(name, index));
}

PyObject* signal_value_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    uint64_t index;
    if (!name_index_args("signal_value_raw", args, nargs, kwnames, name, index)) return nullptr;
    const Trace& trace = trace_of(self);
    if (!decoded(trace.store(), trace.signal_id(name))) return nullptr;
    // A value with no u64 form comes back as 0, so the caller cannot tell it apart from a real 0.
    return u64_to_py(to_u64(trace.signal_value(name, index)).value_or(0));
}

PyObject* signal_width(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("signal_width", "name", args, nargs, kwnames, name)) return nullptr;
    // The width from Trace::signal_width, as a Python int.
    return PyLong_FromUnsignedLong(trace_of(self).signal_width(name));
}

// enum_names(name): {value: name} of the enumeration a signal's values are
// named by, or None.
PyObject* enum_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("enum_names", "name", args, nargs, kwnames, name)) return nullptr;
    const Trace& trace = trace_of(self);
    auto id = trace.signal_id(name);
    // An unknown name and a signal without a table both give None.
    const EnumTable* table = id ? trace.enum_table(*id) : nullptr;
    if (!table) Py_RETURN_NONE;
    PyObject* out = PyDict_New();
    for (const auto& [value, literal] : *table) {
        PyObject* key = u64_to_py(value);
        PyObject* text = key ? str_to_py(literal) : nullptr;
        // The text is only made once the key exists; PyDict_SetItem takes its own references, so
        // both are dropped on every path.
        if (!text || PyDict_SetItem(out, key, text) < 0) {
            Py_XDECREF(key);
            Py_XDECREF(text);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(key);
        Py_DECREF(text);
    }
    return out;
}

PyObject* signal_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    if (!one_str_arg("signal_id", "name", args, nargs, kwnames, name)) return nullptr;
    // An unknown name gives None rather than an error.
    auto id = trace_of(self).signal_id(name);
    if (!id) Py_RETURN_NONE;
    return u64_to_py(*id);
}

// The value as an engineer reads it: bits as 0, 1, x and z padded to the
// signal's width, a Real as Python prints it, a Text as itself, None where no
// value was ever given. An x written to a 1-bit VCD signal is kept as a
// change to "no value" and shows as x.
PyObject* signal_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string_view name;
    uint64_t index;
    if (!name_index_args("signal_text", args, nargs, kwnames, name, index)) return nullptr;
    const Trace& trace = trace_of(self);
    // An unknown name gives a null `signal`, which skips decoding and makes `given` nullopt, so
    // the method returns None.
    const SignalInfo* signal = trace.find_signal(name);
    if (signal && !decoded(trace.store(), signal->id)) return nullptr;
    // nullopt means no value was ever given at or before `index`; that case is None, unlike a
    // Missing value, which prints as x.
    std::optional<SignalValue> given = signal ? trace.store().given(signal->id, index) : std::nullopt;
    if (!given) Py_RETURN_NONE;
    const SignalValue& value = *given;
    // A name from the signal's enumeration takes precedence over every numeric form below.
    if (const std::string* literal = trace.enum_name(signal->id, value)) return str_to_py(*literal);
    switch (tag_of(value)) {
        case kReal: {
            PyObject* f = PyFloat_FromDouble(std::get<double>(value));
            // The float's repr is the text Python prints, so 1.0 gives "1.0" and 0.1 gives "0.1".
            PyObject* text = f ? PyObject_Repr(f) : nullptr;
            Py_XDECREF(f);
            return text;
        }
        case kText:
            return str_to_py(std::get<Text>(value).text);
        case kMissing:
            // One x per bit and at least one: width 4 gives "xxxx", width 0 gives "x".
            return str_to_py(std::string(std::max<uint32_t>(signal->width, 1), 'x'));
        default:
            return str_to_py(*bits_text(value, signal->width));
    }
}

PyObject* timescale(PyObject* self, PyObject*) {
    const auto& unit = trace_of(self).timescale();
    if (!unit) Py_RETURN_NONE;
    // "k" takes an unsigned long and "N" steals the str; if str_to_py fails, Py_BuildValue returns
    // nullptr and the error stays set.
    return Py_BuildValue("(kN)", static_cast<unsigned long>(unit->magnitude), str_to_py(unit->unit));
}

// Walks the signal's change points and converts each once: every index of a
// run shares the object of the point in force there.
PyObject* signal_values_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "signal_values_range";
    PyObject* obj[3];
    std::string_view name;
    uint64_t start, end;
    if (!bind_args(method, args, nargs, kwnames, {"name", "start", "end"}, obj) ||
        !arg_str(method, "name", obj[0], name) || !arg_u64(method, "start", obj[1], start) ||
        !arg_u64(method, "end", obj[2], end))
        return nullptr;
    // An empty or reversed range gives an empty list before the name is even looked up.
    if (end <= start) return PyList_New(0);
    uint64_t count = end - start;
    // A count that no list could hold is a MemoryError before any allocation is made.
    if (count > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    // The list is made before decoding, so an oversized request fails without decoding a column.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));  // MemoryError at once when too large
    if (!list) return nullptr;

    const Trace& trace = trace_of(self);
    auto id = trace.signal_id(name);
    if (!decoded(trace.store(), id)) {
        Py_DECREF(list);
        return nullptr;
    }
    const Column* column = id ? trace.store().column(*id) : nullptr;
    uint64_t length = trace.store().length();
    // The point in force at `start`; there is none when the name is unknown or `start` lies at or
    // beyond the trace's length.
    std::optional<Point> in_force = column && start < length ? column->at(start) : std::nullopt;
    PointReader reader = column ? PointReader(*column) : PointReader();
    // After this seek the reader yields only points after `start`, so the first loop pass keeps
    // the value already in `current`.
    reader.seek(start + 1);  // the points after `start`
    // `current` holds one reference to the value being repeated; None when nothing is in force.
    PyObject* current = in_force ? point_to_py(*column, *in_force) : Py_NewRef(Py_None);
    if (!current) {
        Py_DECREF(list);
        return nullptr;
    }
    // Each pass fills one run: from i up to the next change, the trace's end, or `end`, whichever
    // comes first. Example: start 2, end 10, length 8, with changes at 0 and 5 and none after.
    // Indices 2 to 4 share the value from 0, 5 to 7 share the value from 5, and 8 and 9 are None.
    for (uint64_t pos = 0; pos < count;) {
        uint64_t i = start + pos;
        uint64_t run_end = end;  // where the value `current` stops holding
        // Past the trace's length every remaining index is None, so this run lasts up to `end`.
        if (i >= length) {
            Py_DECREF(current);
            current = Py_NewRef(Py_None);
        } else {
            // A change at i replaces `current`; exactly one point is converted per change, however
            // long its run.
            if (reader.peek_time() <= i) {
                Point p{};
                reader.next(p);
                Py_DECREF(current);
                current = point_to_py(*column, p);
                if (!current) {
                    Py_DECREF(list);
                    return nullptr;
                }
            }
            // The run stops at the next change or at the trace's end, whichever comes first.
            run_end = std::min(run_end, reader.peek_time());
            run_end = std::min(run_end, length);
        }
        for (; start + pos < run_end; ++pos) {
            if (signalled(pos)) {
                Py_DECREF(current);
                Py_DECREF(list);
                return nullptr;
            }
            // Every slot gets its own reference to the one shared object; PyList_SetItem steals
            // that reference.
            PyList_SetItem(list, static_cast<Py_ssize_t>(pos), Py_NewRef(current));
        }
    }
    // Drops the loop's own reference; the list's slots keep theirs.
    Py_DECREF(current);
    return list;
}

// --- condition search ------------------------------------------------------

// Parses the one PyExpr argument `expr`.
std::optional<Expr> expr_only_arg(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // `expr` is required; a bind or conversion failure returns nullopt.
    PyObject* obj[1];
    if (!bind_args(method, args, nargs, kwnames, {"expr"}, obj)) return std::nullopt;
    return flat_expr_arg(method, "expr", obj[0]);
}

// A list of every index of the runs; nullptr when the runs are nullopt (the
// search was interrupted) or a signal interrupts the building.
PyObject* runs_to_list(const std::optional<std::vector<IndexRun>>& runs) {
    // The list is sized up front from run_length, the total number of indices over all runs, and
    // filled in run order.
    if (!runs) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(run_length(*runs)));
    if (!list) return nullptr;
    Py_ssize_t pos = 0;
    for (const auto& r : *runs) {
        for (uint64_t i = r.begin; i < r.end; ++i) {
            // Signals are checked every 65,536 indices, counted over the whole list rather than
            // per run.
            PyObject* v = signalled(static_cast<uint64_t>(pos)) ? nullptr : u64_to_py(i);
            if (!v) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SetItem(list, pos++, v);
        }
    }
    return list;
}

PyObject* find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::optional<Expr> expr = expr_only_arg("find", args, nargs, kwnames);
    if (!expr) return nullptr;
    // find and parallel_find differ only in the core search they call; both return a list of every
    // matching index.
    return runs_to_list(interruptible([&](const StopToken& stop) { return find_runs(trace_of(self), *expr, stop); }));
}

PyObject* parallel_find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::optional<Expr> expr = expr_only_arg("parallel_find", args, nargs, kwnames);
    if (!expr) return nullptr;
    return runs_to_list(
        interruptible([&](const StopToken& stop) { return parallel_find_runs(trace_of(self), *expr, stop); }));
}

// Parses (expr, start=0, end=None): the index range [start, end) searched.
std::optional<Expr> expr_range_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    uint64_t& start, uint64_t& end) {
    PyObject* obj[3];
    // Only `expr` is required.
    if (!bind_args(method, args, nargs, kwnames, {"expr", "start", "end"}, obj, 1)) return std::nullopt;
    std::optional<Expr> expr = flat_expr_arg(method, "expr", obj[0]);
    start = 0;
    // end = UINT64_MAX stands for "no upper bound"; only `end` accepts None, while a given `start`
    // must be an int.
    end = UINT64_MAX;
    if (!expr || (obj[1] && !arg_u64(method, "start", obj[1], start)) ||
        (obj[2] && obj[2] != Py_None && !arg_u64(method, "end", obj[2], end)))
        return std::nullopt;
    return expr;
}

// The runs of indices where the tree holds, searched on all cores, as an
// Array of [begin, end) rows.
PyObject* find_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t start, end;
    std::optional<Expr> expr = expr_range_args("find_runs", args, nargs, kwnames, start, end);
    if (!expr) return nullptr;
    auto pairs = interruptible(
        [&](const StopToken& stop) { return parallel_find_pairs(trace_of(self), *expr, stop, start, end); });
    // new_array is given rows of 2 values, each row one run's begin and end.
    return pairs ? new_array(std::move(*pairs), 2) : nullptr;
}

// check(expr, limit, start=0, end=None): an attempt of a clocked property at
// every tick with an index in [start, end), as
// (attempts, passed, vacuous, failed, disabled, pending, failures), the
// failures the first `limit` (start, end) index pairs, by end.
PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "check";
    PyObject* obj[4];
    // `expr` and `limit` are required; start and end are optional.
    if (!bind_args(method, args, nargs, kwnames, {"expr", "limit", "start", "end"}, obj, 2)) return nullptr;
    std::optional<Expr> expr = flat_expr_arg(method, "expr", obj[0]);
    uint64_t limit, start = 0, end = UINT64_MAX;
    if (!expr || !arg_u64(method, "limit", obj[1], limit) || (obj[2] && !arg_u64(method, "start", obj[2], start)) ||
        (obj[3] && obj[3] != Py_None && !arg_u64(method, "end", obj[3], end)))
        return nullptr;
    // A tree that is not clocked is rejected before any search runs.
    if (!is_clocked(*expr)) {
        PyErr_SetString(PyExc_ValueError, "check() needs a clocked property: @(posedge clk) ...");
        return nullptr;
    }
    auto result = interruptible(
        [&](const StopToken& stop) { return check_property(trace_of(self), *expr, limit, stop, start, end); });
    if (!result) return nullptr;
    // If PyList_New fails, the loop does not run and the null `failures` returns nullptr below.
    PyObject* failures = PyList_New(static_cast<Py_ssize_t>(result->failures.size()));
    for (size_t k = 0; failures && k < result->failures.size(); ++k) {
        // "(NN)" steals both ints; if either conversion failed, Py_BuildValue returns nullptr with
        // the error set.
        PyObject* pair = Py_BuildValue("(NN)", u64_to_py(result->failures[k].start), u64_to_py(result->failures[k].end));
        if (!pair) {
            Py_CLEAR(failures);
            break;
        }
        PyList_SetItem(failures, static_cast<Py_ssize_t>(k), pair);
    }
    if (!failures) return nullptr;
    // Every "N" steals its reference, `failures` included, so nothing is dropped here on success.
    return Py_BuildValue("(NNNNNNN)", u64_to_py(result->attempts), u64_to_py(result->passed),
                         u64_to_py(result->vacuous), u64_to_py(result->failed), u64_to_py(result->disabled),
                         u64_to_py(result->pending), failures);
}

// Every index where the tree holds, searched on all cores, as an Array.
PyObject* find_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t start, end;
    std::optional<Expr> expr = expr_range_args("find_array", args, nargs, kwnames, start, end);
    if (!expr) return nullptr;
    auto indices = interruptible(
        [&](const StopToken& stop) { return parallel_find_indices(trace_of(self), *expr, stop, start, end); });
    // The indices where the tree holds, in [start, end), come back as one Array.
    return indices ? new_array(std::move(*indices)) : nullptr;
}

PyObject* parallel_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::optional<Expr> expr = expr_only_arg("parallel_count", args, nargs, kwnames);
    if (!expr) return nullptr;
    // A count made on all cores, with the interpreter released.
    auto count = interruptible([&](const StopToken& stop) { return wq::parallel_count(trace_of(self), *expr, stop); });
    return count ? u64_to_py(*count) : nullptr;
}

// Parses (expr, index) for the two single-index evaluations.
std::optional<Expr> expr_index_args(const char* method, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames, uint64_t& index) {
    PyObject* obj[2];
    if (!bind_args(method, args, nargs, kwnames, {"expr", "index"}, obj)) return std::nullopt;
    std::optional<Expr> expr = flat_expr_arg(method, "expr", obj[0]);
    // The index is only converted once the expression has been.
    if (!expr || !arg_u64(method, "index", obj[1], index)) return std::nullopt;
    return expr;
}

PyObject* eval_expr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    std::optional<Expr> expr = expr_index_args("eval_expr", args, nargs, kwnames, index);
    // Only the columns the tree reads (leaf_ids) are decoded, interruptibly, before eval runs with
    // the interpreter held.
    if (!expr || !decoded(trace_of(self).store(), leaf_ids(*expr))) return nullptr;
    return value_to_py(eval(trace_of(self), *expr, index));
}

PyObject* eval_expr_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    uint64_t index;
    std::optional<Expr> expr = expr_index_args("eval_expr_bool", args, nargs, kwnames, index);
    if (!expr || !decoded(trace_of(self).store(), leaf_ids(*expr))) return nullptr;
    // The result of eval_bool is returned as a Python bool.
    return PyBool_FromLong(eval_bool(trace_of(self), *expr, index));
}

// The ids of a sequence of names (absent for unknown names); TypeError
// naming `param` for a str or an item that is not a str.
bool name_ids(const char* method, const char* param, const Trace& trace, PyObject* seq,
              std::vector<std::optional<uint64_t>>& ids) {
    // A str is rejected although it is a sequence, so "ab" is not taken as the two names "a" and
    // "b".
    if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str", method, param);
        return false;
    }
    Py_ssize_t n = PySequence_Size(seq);
    // PySequence_Size returns -1 with its error already set.
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(seq, i);
        if (!item) return false;
        std::string_view name;
        bool ok = PyUnicode_Check(item) && arg_str(method, param, item, name);
        // An unknown name pushes nullopt, keeping `ids` aligned with the caller's names position
        // by position.
        if (ok) ids.push_back(trace.signal_id(name));
        Py_DECREF(item);
        if (!ok) {
            // An item that is not a str never reaches arg_str, so no error is set yet; this
            // TypeError covers that case.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str", method, param);
            return false;
        }
    }
    return true;
}

PyObject* find_with_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* method = "find_with_values";
    PyObject* obj[2];
    if (!bind_args(method, args, nargs, kwnames, {"expr", "signal_names"}, obj)) return nullptr;
    std::optional<Expr> expr = flat_expr_arg(method, "expr", obj[0]);
    if (!expr) return nullptr;
    const Trace& trace = trace_of(self);
    std::vector<std::optional<uint64_t>> ids;
    if (!name_ids(method, "signal_names", trace, obj[1], ids)) return nullptr;

    // Only the known ids are decoded, in the same released, interruptible run as the search.
    std::vector<uint64_t> known;
    for (const auto& id : ids)
        if (id) known.push_back(*id);
    auto runs = interruptible([&](const StopToken& stop) {
        trace.store().fill(known, stop);
        return find_runs(trace, *expr, stop);
    });
    if (!runs) return nullptr;
    std::vector<ValueCursor> cursors;
    // One cursor per given name, in the same order; a default cursor stands in for an unknown
    // name.
    for (const auto& id : ids) cursors.push_back(id ? trace.store().cursor(*id) : ValueCursor());
    // The list grows by appending, since the number of rows is only known by walking the runs.
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    uint64_t rows = 0;
    for (const auto& r : *runs) {
        for (uint64_t i = r.begin; i < r.end; ++i) {
            // Signals are checked every 65,536 rows; a raised handler leaves `row` null, and the
            // failure path below returns.
            PyObject* row = signalled(rows++) ? nullptr : PyList_New(static_cast<Py_ssize_t>(ids.size()));
            PyObject* index = row ? u64_to_py(i) : nullptr;
            // Each object is only made if the previous one was, so `ok` is false as soon as any
            // step fails.
            PyObject* pair = index ? PyTuple_New(2) : nullptr;
            bool ok = pair != nullptr;
            for (size_t k = 0; ok && k < ids.size(); ++k) {
                PyObject* v = value_to_py(cursors[k].value_at(i));
                ok = v != nullptr;
                // PyList_SetItem steals `v`; a row left short by a failure still has NULL slots,
                // which list deallocation skips.
                if (ok) PyList_SetItem(row, static_cast<Py_ssize_t>(k), v);
            }
            if (ok) {
                // The pair steals `index` and `row`; PyList_Append takes its own reference, so the
                // pair is dropped right after.
                PyTuple_SetItem(pair, 0, index);
                PyTuple_SetItem(pair, 1, row);
                ok = PyList_Append(out, pair) == 0;
                Py_DECREF(pair);
            } else {
                // On failure every object already made is dropped; the row takes the values stored
                // in it along with it.
                Py_XDECREF(pair);
                Py_XDECREF(index);
                Py_XDECREF(row);
            }
            if (!ok) {
                Py_DECREF(out);
                return nullptr;
            }
        }
    }
    return out;
}

// Short forms used only in the method table below.
#define FAST(name) WQ_FAST(name)
#define NOARGS(name) WQ_NOARGS(name)
#define KW (METH_FASTCALL | METH_KEYWORDS)

// _as(cls): the same loaded trace seen through a subclass of PyTrace (the
// Python layer's stricter class); the trace is shared, not copied.
PyObject* as_subclass(PyObject* self, PyObject* cls) {
    // `cls` must be a type, and PyTrace or a subclass of it; anything else is a TypeError.
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), g_trace_type)) {
        PyErr_SetString(PyExc_TypeError, "_as() takes a subclass of PyTrace");
        return nullptr;
    }
    // The instance is allocated from `cls` itself, so the result is of the subclass.
    PyObject* obj = alloc_instance(reinterpret_cast<PyTypeObject*>(cls));
    if (!obj) return nullptr;
    // The shared_ptr is copy-constructed, so both objects hold the same Trace and it lives until
    // the last of them is freed.
    new (&reinterpret_cast<TraceObject*>(obj)->trace) std::shared_ptr<const Trace>(reinterpret_cast<TraceObject*>(self)->trace);
    return obj;
}

// Each docstring starts with "name(signature)\n--\n\n", CPython's form for a text signature; the
// loaders are METH_STATIC because they are called on the class. The null entry ends the table.
PyMethodDef trace_methods[] = {
    {"_as", as_subclass, METH_O, "_as($self, cls)\n--\n\nThe same trace as an instance of a subclass of PyTrace."},
    {"from_vcd", FAST(from_vcd), KW | METH_STATIC, "from_vcd(path, signals=None, progress=None)\n--\n\n"},
    {"from_vcd_string", FAST(from_vcd_string), KW | METH_STATIC, "from_vcd_string(data, signals=None, progress=None)\n--\n\n"},
    {"from_fst", FAST(from_fst), KW | METH_STATIC, "from_fst(path, signals=None, progress=None)\n--\n\n"},
    {"from_fsdb", FAST(from_fsdb), KW | METH_STATIC, "from_fsdb(path, signals=None, progress=None)\n--\n\n"},
    {"from_shm", FAST(from_shm), KW | METH_STATIC, "from_shm(path, signals=None, progress=None)\n--\n\n"},
    {"from_vpd", FAST(from_vpd), KW | METH_STATIC, "from_vpd(path, signals=None, progress=None)\n--\n\n"},
    {"from_wlf", FAST(from_wlf), KW | METH_STATIC, "from_wlf(path, signals=None, progress=None)\n--\n\n"},
    {"from_ghw", FAST(from_ghw), KW | METH_STATIC,
     "from_ghw(path, signals=None, progress=None)\n--\n\nA GHW file (GHDL's own format, gzip-compressed or not): "
     "records, arrays, enumeration names and the nine std_logic values; times in femtoseconds."},
    {"from_bytes", FAST(from_bytes), KW | METH_STATIC,
     "from_bytes(data, format, signals=None, progress=None)\n--\n\nA trace from a file's bytes held in memory, in the format "
     "named (\"vcd\", \"fst\", \"fsdb\", \"vpd\", \"wlf\" or \"ghw\")."},
    {"from_vcd_fd", FAST(from_vcd_fd), KW | METH_STATIC,
     "from_vcd_fd(fd, head, name, signals=None, progress=None, values=True)\n--\n\nA VCD read once, to its end, from an open file descriptor (a pipe, "
     "say) of which the bytes `head` were already read; `name` is used in error texts."},
    {"signal_names", NOARGS(signal_names), METH_NOARGS, "signal_names($self)\n--\n\n"},
    {"scopes", NOARGS(scopes), METH_NOARGS, "scopes($self)\n--\n\n"},
    {"max_index", NOARGS(max_index), METH_NOARGS, "max_index($self)\n--\n\n"},
    {"timestamps", NOARGS(timestamps), METH_NOARGS,
     "timestamps($self)\n--\n\nEvery time stamp, as an Array (numpy.asarray gives a uint64 array without a copy)."},
    {"timestamp_count", NOARGS(timestamp_count), METH_NOARGS,
     "timestamp_count($self)\n--\n\nThe number of time stamps: 0 for a trace without any, where max_index() "
     "is 0 too."},
    {"timestamp", FAST(timestamp), KW, "timestamp($self, index)\n--\n\n"},
    {"signal_value", FAST(signal_value), KW, "signal_value($self, name, index)\n--\n\n"},
    {"signal_value_raw", FAST(signal_value_raw), KW, "signal_value_raw($self, name, index)\n--\n\n"},
    {"signal_width", FAST(signal_width), KW, "signal_width($self, name)\n--\n\n"},
    {"signal_id", FAST(signal_id), KW, "signal_id($self, name)\n--\n\n"},
    {"signal_values_range", FAST(signal_values_range), KW, "signal_values_range($self, name, start, end)\n--\n\n"},
    {"enum_names", FAST(enum_names), KW,
     "enum_names($self, name)\n--\n\n{value: name} of the enumeration the signal's values are named by (an FST enum "
     "table, a GHW enumeration type), or None."},
    {"signal_text", FAST(signal_text), KW,
     "signal_text($self, name, index)\n--\n\nThe value as text: bits as 0, 1, x and z padded to the signal's width, "
     "a real as Python prints it, a string as itself; None where there is no value."},
    {"timescale", NOARGS(timescale), METH_NOARGS,
     "timescale($self)\n--\n\nThe unit of the time stamps as (magnitude, unit), such as (1, \"ns\"); "
     "None when the file gives none."},
    {"resolve", FAST(resolve), KW, "resolve($self, scope_name, short_name)\n--\n\n"},
    {"local_signals", FAST(local_signals), KW, "local_signals($self, scope_name)\n--\n\n"},
    {"local_scopes", FAST(local_scopes), KW, "local_scopes($self, scope_name)\n--\n\n"},
    {"find", FAST(find), KW, "find($self, expr)\n--\n\n"},
    {"parallel_find", FAST(parallel_find), KW,
     "parallel_find($self, expr)\n--\n\nFind matching indices by parallel iteration across all CPU cores (oneTBB work-stealing pool)."},
    {"find_runs", FAST(find_runs), KW,
     "find_runs($self, expr, start=0, end=None)\n--\n\nThe runs of indices where the expression holds, searched "
     "on all cores, as an Array of [begin, end) rows (numpy.asarray gives an (n, 2) uint64 array without a copy); "
     "start and end limit the search to indices from start up to but not including end."},
    {"find_array", FAST(find_array), KW,
     "find_array($self, expr, start=0, end=None)\n--\n\nEvery index where the expression holds, searched on all "
     "cores, as an Array (numpy.asarray gives a uint64 array without a copy)."},
    {"_diff", FAST(diff), KW,
     "_diff($self, other, signals, axis, rules)\n--\n\nWhere this trace and `other` part, signal by signal: see "
     "wavequery.diff."},
    {"check", FAST(check), KW,
     "check($self, expr, limit, start=0, end=None)\n--\n\nAn attempt of a clocked property at every tick whose index "
     "is from start up to but not including end: (attempts, passed, vacuous, failed, disabled, pending, failures), "
     "the failures the first `limit` (start, end) index pairs by end."},
    {"signal_changes", FAST(signal_changes), KW,
     "signal_changes($self, name)\n--\n\nThe indices at which the signal takes a new value, as an Array, and the "
     "values: an Array of u64 for 2-state values of up to 64 bits, of doubles for reals, a list otherwise."},
    {"parallel_count", FAST(parallel_count), KW,
     "parallel_count($self, expr)\n--\n\nCount matching indices by parallel iteration (oneTBB work-stealing pool)."},
    {"eval_expr", FAST(eval_expr), KW, "eval_expr($self, expr, index)\n--\n\n"},
    {"eval_expr_bool", FAST(eval_expr_bool), KW, "eval_expr_bool($self, expr, index)\n--\n\n"},
    {"bit_slice_val", FAST(bit_slice_val), KW, "bit_slice_val($self, val, high, low)\n--\n\n"},
    {"sign_extend_val", FAST(sign_extend_val), KW, "sign_extend_val($self, val, width)\n--\n\n"},
    {"changed_at", FAST(changed_at), KW,
     "changed_at($self, index)\n--\n\nGet all signals that changed value at a specific index.\n"
     "Returns list of (name, old_value, new_value) tuples."},
    {"changed_at_scope", FAST(changed_at_scope), KW,
     "changed_at_scope($self, index, scope)\n--\n\nGet signals that changed at index within a scope."},
    {"transitions", FAST(transitions), KW,
     "transitions($self, name)\n--\n\nGet all transitions for a signal: [(index, old, new), ...]"},
    {"find_signals_containing", FAST(find_signals_containing), KW,
     "find_signals_containing($self, substring)\n--\n\nFind signals containing a substring (case-insensitive)."},
    {"find_signals_glob", FAST(find_signals_glob), KW,
     "find_signals_glob($self, pattern)\n--\n\nFind signals matching a glob pattern."},
    {"snapshot", FAST(snapshot), KW,
     "snapshot($self, index)\n--\n\nSnapshot: get all signal values at a specific index as a dict.\n"
     "Uses signal_value_by_id for O(1) access per signal."},
    {"snapshot_scope", FAST(snapshot_scope), KW,
     "snapshot_scope($self, index, scope)\n--\n\nSnapshot within a scope.\n"
     "Uses signal_value_by_id for O(1) access per signal."},
    {"signal_stats", FAST(signal_stats), KW,
     "signal_stats($self, name)\n--\n\nCompute stats for a signal: (min, max, sum, count, transitions, num_x, num_z)"},
    {"find_with_values", FAST(find_with_values), KW,
     "find_with_values($self, expr, signal_names)\n--\n\nFind with value extraction in one pass: returns list of (index, [values]) tuples.\n"
     "Resolves signal IDs once upfront, uses signal_value_by_id in the hot loop."},
    {nullptr, nullptr, 0, nullptr},
};

// Only dealloc and the methods are given; with no tp_new, instances come only from the loaders and
// _as.
PyType_Slot trace_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(trace_dealloc)},
    {Py_tp_methods, trace_methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes PyTrace() itself fail, BASETYPE lets the Python layer subclass it,
// and IMMUTABLETYPE stops its attributes from being reassigned.
PyType_Spec trace_spec = {
    "wavequery._core.PyTrace",
    sizeof(TraceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    trace_slots,
};

}  // namespace

// Sets g_trace_type, which new_trace_object, as_subclass and is_trace all depend on; the module
// argument is not used.
PyObject* make_trace_type(PyObject*) { return make_class(&trace_spec, g_trace_type); }

// True for PyTrace and for any subclass of it, such as the classes _as accepts.
bool is_trace(PyObject* obj) { return PyObject_TypeCheck(obj, g_trace_type); }

}  // namespace wq::py
