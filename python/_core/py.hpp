// The one place the extension includes Python.h, with the helpers every
// class of the module shares: argument parsing and value conversion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "../../core/signal/stop.hpp"
#include "../../core/signal/store.hpp"

namespace wq::py {

// Runs a method's body and turns what C++ throws into a Python exception, so
// that nothing thrown reaches the interpreter: running out of memory becomes
// MemoryError, work stopped by a signal the error its handler raised
// (KeyboardInterrupt), values of a file found unreadable when first read
// ValueError, anything else RuntimeError.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const Stopped&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const DataError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {  // a tree the searches cannot take
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected failure in wavequery");
    }
    return nullptr;
}

// Method entries, each through `guarded`: METH_FASTCALL | METH_KEYWORDS
// functions and METH_NOARGS ones.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <FastMethod F>
PyObject* guarded_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] { return F(self, args, nargs, kwnames); });
}
template <PyCFunction F>
PyObject* guarded_noargs(PyObject* self, PyObject* arg) {
    return guarded([&] { return F(self, arg); });
}
inline PyCFunction as_cfunction(FastMethod f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }
#define WQ_FAST(f) ::wq::py::as_cfunction(::wq::py::guarded_fast<f>)
#define WQ_NOARGS(f) ::wq::py::guarded_noargs<f>

// Looks for pending signals for work running with the interpreter released:
// takes the interpreter back for a moment and runs the Python handlers.
// Raised by interrupt_all(): work under way on any thread stops as Ctrl-C
// stops the main thread's, since only the main thread hears signals.
inline std::atomic<uint64_t> g_interrupts{0};

class SignalPoller : public StopPoller {
public:
    explicit SignalPoller(std::atomic<bool>& stop)
        : stop_(stop), interrupts_(g_interrupts.load()), saved_(PyEval_SaveThread()) {}
    // Takes the interpreter back for good; true when a handler raised (the
    // error is set).
    bool finish() {
        PyEval_RestoreThread(saved_);
        return interrupted_;
    }

protected:
    void poll() override {
        if (interrupted_) return;
        PyEval_RestoreThread(saved_);
        interrupted_ = PyErr_CheckSignals() < 0;
        if (!interrupted_ && g_interrupts.load() != interrupts_) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            interrupted_ = true;
        }
        saved_ = PyEval_SaveThread();
        if (interrupted_) stop_ = true;
    }

private:
    std::atomic<bool>& stop_;
    uint64_t interrupts_;  // g_interrupts when the work began
    PyThreadState* saved_;
    bool interrupted_ = false;
};

// Runs `work(stop)`, long work that touches no Python object, with the
// interpreter released. The work calls back every 20 ms or so to look for
// pending signals; when a handler raises (Ctrl-C's KeyboardInterrupt) the
// work stops, and nothing comes back: the handler's error is set. What the
// work throws is thrown again once the interpreter is held.
template <class Work>
auto interruptible(Work&& work) -> std::optional<decltype(work(StopToken{}))> {
    std::atomic<bool> stop{false};
    std::optional<decltype(work(StopToken{}))> result;
    std::exception_ptr failure;
    SignalPoller poller(stop);
    try {
        result.emplace(work(StopToken(stop, &poller)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (poller.finish()) return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Decodes the columns of `ids` where a file gives them on demand, before
// their values are read with the interpreter held: with the interpreter
// released and Ctrl-C heard. False when a handler raised (the error is set);
// nothing is released when every column is already there.
inline bool decoded(const SignalStore& store, const std::vector<uint64_t>& ids) {
    bool all = true;
    for (uint64_t id : ids) all = all && store.filled(id);
    if (all) return true;
    return interruptible([&](const StopToken& stop) {
               if (ids.size() == 1)
                   store.column(ids[0], stop);  // on this thread, which hears Ctrl-C
               else
                   store.fill(ids, stop);
               return true;
           })
        .has_value();
}
inline bool decoded(const SignalStore& store, std::optional<uint64_t> id) {
    return !id || decoded(store, std::vector<uint64_t>{*id});
}

// For loops that build Python objects with the interpreter held: every
// 65,536 items, whether a signal handler raised. True means stop; the
// handler's error is set.
inline bool signalled(uint64_t item) { return (item & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0; }

// Matches positional and keyword arguments to the parameter `names` of
// `method`, storing one borrowed object per parameter in `out`. The first
// `required` parameters (all, by default) must be given; a missing optional
// one is stored as nullptr. Raises TypeError and returns false on a missing,
// extra, duplicated or unknown argument.
bool bind_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, size_t required = SIZE_MAX);

// Typed conversions of one bound argument; each raises TypeError (wrong type)
// or OverflowError (out of range) naming the method and the argument.
bool arg_str(const char* method, const char* name, PyObject* obj, std::string_view& out);
bool arg_u64(const char* method, const char* name, PyObject* obj, uint64_t& out);
bool arg_i64(const char* method, const char* name, PyObject* obj, int64_t& out);
bool arg_u32(const char* method, const char* name, PyObject* obj, uint32_t& out);
bool arg_double(const char* method, const char* name, PyObject* obj, double& out);

// Binds and converts the single argument `param` of `method`.
bool one_str_arg(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, std::string_view& out);
bool one_u64_arg(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, uint64_t& out);

// Raises TypeError "<method>() argument '<name>' must be <expected>, not <type>"; returns false.
bool wrong_type(const char* method, const char* name, const char* expected, PyObject* obj);

// Holds a bytes-like argument's buffer for the duration of a call.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    bool get(const char* method, const char* name, PyObject* obj) {
        if (!PyObject_CheckBuffer(obj)) return wrong_type(method, name, "a bytes-like object", obj);
        held = PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) == 0;
        return held;
    }
    std::string_view bytes() const { return {static_cast<const char*>(view.buf), static_cast<size_t>(view.len)}; }
};

// Creates a class from `spec` and keeps a reference in `keep`, for the
// static methods, which receive no class.
PyObject* make_class(PyType_Spec* spec, PyTypeObject*& keep);
// A new, uninitialised instance of a class made by make_class.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance whose fields are already destroyed (the tp_dealloc tail).
void free_instance(PyObject* self);

// A SignalValue as a Python object: Int and Wide as int (the whole number),
// Real as float, Text as str, Missing and a Logic with an unknown bit as None
// (a std_logic value of 0, 1, L and H is its number).
PyObject* value_to_py(const SignalValue& value);
// The same for point k of a column, without building a SignalValue.
PyObject* point_to_py(const Column& column, const Point& p);

// New str from UTF-8 bytes; bytes that are not UTF-8 become U+FFFD.
PyObject* str_to_py(std::string_view s);
PyObject* u64_to_py(uint64_t v);
// An int from words, least significant first.
PyObject* words_to_py(const std::vector<uint64_t>& words);

// A list made by `make` (returning new references) from each item; nullptr
// with the Python error when any conversion fails or a signal handler raises.
template <class Items, class Make>
PyObject* list_of(const Items& items, Make&& make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* v = signalled(static_cast<uint64_t>(i)) ? nullptr : make(item);
        if (!v) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i++, v);
    }
    return list;
}

// A list of str from strings.
template <class Strings>
PyObject* str_list(const Strings& items) {
    return list_of(items, [](const auto& s) { return str_to_py(s); });
}

}  // namespace wq::py
