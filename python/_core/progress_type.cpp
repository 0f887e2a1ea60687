/*
 * Exposes a LoadProgress as the Python class Progress. progress_new constructs the counters in
 * place inside the object, two read-only getters load done and total, and progress_dealloc
 * destroys the counters. progress_arg gives a loader a pointer to those counters from its
 * progress= argument, while Python reads them through the getters.
 */
#include "progress_type.hpp"

#include <new>

namespace wq::py {

namespace {

PyTypeObject* g_progress_type = nullptr;

struct ProgressObject {
    PyObject_HEAD
    LoadProgress progress;
};

LoadProgress& counters(PyObject* self) { return reinterpret_cast<ProgressObject*>(self)->progress; }

// Any argument is refused. The instance always comes from g_progress_type, the class that
// make_progress_type stored.
PyObject* progress_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_Size(args) > 0) || (kwargs && PyDict_Size(kwargs) > 0)) {
        PyErr_SetString(PyExc_TypeError, "Progress() takes no arguments");
        return nullptr;
    }
    PyObject* obj = alloc_instance(g_progress_type);
    // Construction runs only after a successful allocation, because the raw memory holds no
    // LoadProgress yet.
    if (obj) new (&counters(obj)) LoadProgress();
    return obj;
}

void progress_dealloc(PyObject* self) {
    counters(self).~LoadProgress();
    free_instance(self);
}

// Each getter reads its counter with load() at the moment of the call. done and total are read
// separately, so a pair of reads may come from different moments of the load.
PyObject* get_done(PyObject* self, void*) { return u64_to_py(counters(self).done.load()); }
PyObject* get_total(PyObject* self, void*) { return u64_to_py(counters(self).total.load()); }

PyGetSetDef progress_getset[] = {
    {"done", get_done, nullptr, "Bytes of the input read so far.", nullptr},
    {"total", get_total, nullptr, "Bytes of the input in all; 0 while unknown (a pipe).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot progress_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(progress_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(progress_dealloc)},
    {Py_tp_getset, progress_getset},
    {Py_tp_doc, const_cast<char*>("Progress()\n--\n\nHow far a load has come: pass it to a loader as progress= and "
                                  "read done and total from another thread while the load runs.")},
    {0, nullptr},
};

PyType_Spec progress_spec = {
    "wavequery._core.Progress",
    sizeof(ProgressObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    progress_slots,
};

}  // namespace

PyObject* make_progress_type(PyObject*) { return make_class(&progress_spec, g_progress_type); }

// The pointer aims into obj's memory, so it stays valid only while the caller holds obj.
bool progress_arg(const char* method, PyObject* obj, LoadProgress*& out) {
    out = nullptr;
    if (!obj || obj == Py_None) return true;
    if (!PyObject_TypeCheck(obj, g_progress_type)) return wrong_type(method, "progress", "a Progress or None", obj);
    out = &counters(obj);
    return true;
}

}  // namespace wq::py
