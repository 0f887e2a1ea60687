#include "array_type.hpp"

#include <memory>
#include <new>
#include <utility>

namespace wq::py {

namespace {

PyTypeObject* g_array_type = nullptr;

struct ArrayObject {
    PyObject_HEAD
    std::shared_ptr<void> owner;  // keeps the numbers alive
    const void* data;
    bool real;
    Py_ssize_t shape[2];    // rows, and numbers per row
    Py_ssize_t strides[2];  // bytes from a row to the next, from a number to the next
    int ndim;
};

ArrayObject* as_array(PyObject* self) { return reinterpret_cast<ArrayObject*>(self); }

// An Array over `count` numbers at `data`, which `owner` keeps alive.
PyObject* alloc_array(std::shared_ptr<void> owner, const void* data, bool real, size_t count, size_t columns) {
    PyObject* obj = alloc_instance(g_array_type);
    if (!obj) return nullptr;
    ArrayObject* a = as_array(obj);
    new (&a->owner) std::shared_ptr<void>(std::move(owner));
    a->data = data;
    a->real = real;
    a->ndim = columns == 1 ? 1 : 2;
    a->shape[0] = static_cast<Py_ssize_t>(count / columns);
    a->shape[1] = static_cast<Py_ssize_t>(columns);
    a->strides[0] = static_cast<Py_ssize_t>(columns * 8);
    a->strides[1] = 8;
    return obj;
}

void array_dealloc(PyObject* self) {
    as_array(self)->owner.~shared_ptr();
    free_instance(self);
}

const uint64_t* ints(ArrayObject* a) { return static_cast<const uint64_t*>(a->data); }
const double* reals(ArrayObject* a) { return static_cast<const double*>(a->data); }

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ArrayObject* a = as_array(self);
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "wavequery arrays are read-only");
        view->obj = nullptr;
        return -1;
    }
    view->buf = const_cast<void*>(a->data);
    view->obj = Py_NewRef(self);
    view->len = a->shape[0] * a->shape[1] * 8;
    view->readonly = 1;
    view->itemsize = 8;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(a->real ? "d" : "Q") : nullptr;
    view->ndim = a->ndim;
    view->shape = (flags & PyBUF_ND) ? a->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? a->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t array_length(PyObject* self) { return as_array(self)->shape[0]; }

// The numbers as Python lists: one list, or one [a, b] list per row.
PyObject* tolist(PyObject* self, PyObject*) {
    ArrayObject* a = as_array(self);
    auto number = [&](Py_ssize_t k) { return a->real ? PyFloat_FromDouble(reals(a)[k]) : u64_to_py(ints(a)[k]); };
    PyObject* list = PyList_New(a->shape[0]);
    for (Py_ssize_t r = 0; list && r < a->shape[0]; ++r) {
        PyObject* item = nullptr;
        if (a->ndim == 1) {
            item = number(r);
        } else if ((item = PyList_New(a->shape[1]))) {
            for (Py_ssize_t c = 0; c < a->shape[1]; ++c) {
                PyObject* n = number(r * a->shape[1] + c);
                if (!n) {
                    Py_CLEAR(item);
                    break;
                }
                PyList_SetItem(item, c, n);
            }
        }
        if (!item || signalled(static_cast<uint64_t>(r))) {
            Py_XDECREF(item);
            Py_CLEAR(list);
            break;
        }
        PyList_SetItem(list, r, item);
    }
    return list;
}

PyObject* array_repr(PyObject* self) {
    ArrayObject* a = as_array(self);
    if (a->ndim == 1)
        return PyUnicode_FromFormat("<wavequery Array of %zd %s>", a->shape[0], a->real ? "doubles" : "u64");
    return PyUnicode_FromFormat("<wavequery Array of %zd rows of %zd %s>", a->shape[0], a->shape[1],
                                a->real ? "doubles" : "u64");
}

PyMethodDef array_methods[] = {
    {"tolist", WQ_NOARGS(tolist), METH_NOARGS, "tolist($self)\n--\n\nThe numbers as a list (a list per row)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
    {Py_tp_methods, array_methods},
    {Py_tp_repr, reinterpret_cast<void*>(array_repr)},
    {Py_sq_length, reinterpret_cast<void*>(array_length)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {Py_tp_doc, const_cast<char*>("Numbers a query computed, shared through the buffer protocol: "
                                  "numpy.asarray(a) and memoryview(a) use them without a copy.")},
    {0, nullptr},
};

PyType_Spec array_spec = {
    "wavequery._core.Array",
    sizeof(ArrayObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    array_slots,
};

}  // namespace

PyObject* make_array_type(PyObject*) { return make_class(&array_spec, g_array_type); }

PyObject* new_array(std::vector<uint64_t> values, size_t columns) {
    auto owner = std::make_shared<std::vector<uint64_t>>(std::move(values));
    return alloc_array(owner, owner->data(), false, owner->size(), columns);
}

PyObject* new_array(U64Buffer values, size_t columns) {
    auto owner = std::make_shared<U64Buffer>(std::move(values));
    return alloc_array(owner, owner->data(), false, owner->size(), columns);
}

PyObject* new_array(std::vector<double> values) {
    auto owner = std::make_shared<std::vector<double>>(std::move(values));
    return alloc_array(owner, owner->data(), true, owner->size(), 1);
}

}  // namespace wq::py
