/*
 * Wraps 8-byte numbers computed by the core as a read-only Python object. Each ArrayObject holds a
 * shared owner that keeps the storage alive, a pointer into that storage and a shape of rows by
 * columns. The new_array overloads move their values into a fresh owner, and alloc_array builds
 * the object over it from g_array_type. Indexing and tolist turn rows into Python numbers or lists
 * through row_at. The buffer export hands out the memory itself. Slices of step 1 share the owner,
 * and other slices copy their rows.
 */
#include "array_type.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace wq::py {

namespace {

// Null until make_array_type hands it to make_class; alloc_array allocates from it.
PyTypeObject* g_array_type = nullptr;

struct ArrayObject {
    PyObject_HEAD
    std::shared_ptr<void> owner;  // keeps the numbers alive
    // Points into the owner's storage, possibly past its start when the Array is a slice.
    const void* data;
    // Chooses how the 8-byte values are read: as double when true, uint64_t otherwise.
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
    // The Python allocator runs no C++ constructor, so the owner is built in place here.
    // array_dealloc destroys it by hand.
    new (&a->owner) std::shared_ptr<void>(std::move(owner));
    a->data = data;
    a->real = real;
    a->ndim = columns == 1 ? 1 : 2;
    // Six numbers in two columns give 3 rows, with strides of 16 bytes per row and 8 per number.
    // One column gives a 1-D Array.
    a->shape[0] = static_cast<Py_ssize_t>(count / columns);
    a->shape[1] = static_cast<Py_ssize_t>(columns);
    a->strides[0] = static_cast<Py_ssize_t>(columns * 8);
    a->strides[1] = 8;
    return obj;
}

void array_dealloc(PyObject* self) {
    // Dropping this reference frees the numbers once no slice or other Array shares them.
    as_array(self)->owner.~shared_ptr();
    free_instance(self);
}

const uint64_t* ints(ArrayObject* a) { return static_cast<const uint64_t*>(a->data); }
const double* reals(ArrayObject* a) { return static_cast<const double*>(a->data); }

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ArrayObject* a = as_array(self);
    // On failure the protocol wants view->obj null as well as the error set.
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "wavequery arrays are read-only");
        view->obj = nullptr;
        return -1;
    }
    view->buf = const_cast<void*>(a->data);
    // The view holds a reference to the Array, so the numbers outlive the Array while the view is
    // in use.
    view->obj = Py_NewRef(self);
    // Three rows of two numbers make 48 bytes.
    view->len = a->shape[0] * a->shape[1] * 8;
    view->readonly = 1;
    view->itemsize = 8;
    // The format is filled in only when the consumer asks for it.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(a->real ? "d" : "Q") : nullptr;
    view->ndim = a->ndim;
    view->shape = (flags & PyBUF_ND) ? a->shape : nullptr;
    // Strides are given only when every bit of PyBUF_STRIDES is requested, and shape only with
    // PyBUF_ND.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? a->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t array_length(PyObject* self) { return as_array(self)->shape[0]; }

PyObject* number_at(ArrayObject* a, Py_ssize_t k) {
    return a->real ? PyFloat_FromDouble(reals(a)[k]) : u64_to_py(ints(a)[k]);
}

// Row r: a number, or a list of the row's numbers.
PyObject* row_at(ArrayObject* a, Py_ssize_t r) {
    if (a->ndim == 1) return number_at(a, r);
    PyObject* row = PyList_New(a->shape[1]);
    for (Py_ssize_t c = 0; row && c < a->shape[1]; ++c) {
        // Row 2 of a 3-column Array starts at number 6.
        PyObject* n = number_at(a, r * a->shape[1] + c);
        if (!n) {
            Py_CLEAR(row);
            break;
        }
        // PyList_SetItem takes over the reference to n.
        PyList_SetItem(row, c, n);
    }
    return row;
}

PyObject* array_item(PyObject* self, Py_ssize_t r) {
    ArrayObject* a = as_array(self);
    // Negative indices are not wrapped here; array_subscript wraps them before it calls this.
    if (r < 0 || r >= a->shape[0]) {
        PyErr_SetString(PyExc_IndexError, "Array index out of range");
        return nullptr;
    }
    return row_at(a, r);
}

// a[i] (negative from the end) or a[i:j:k]: a slice of step 1 shares the
// numbers; another step copies them, so every Array stays contiguous.
PyObject* array_subscript(PyObject* self, PyObject* key) {
    ArrayObject* a = as_array(self);
    if (PySlice_Check(key)) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // Clamps start and stop to the row count and returns how many rows the slice selects.
        const Py_ssize_t n = PySlice_AdjustIndices(a->shape[0], &start, &stop, step);
        const size_t columns = static_cast<size_t>(a->shape[1]);
        if (step == 1)
            return alloc_array(a->owner, static_cast<const uint64_t*>(a->data) + start * a->shape[1], a->real,
                               static_cast<size_t>(n) * columns, columns);
        auto copy = std::make_shared<std::vector<uint64_t>>();
        copy->reserve(static_cast<size_t>(n) * columns);
        // The values are copied through uint64_t for both kinds, and the real flag still says how
        // to read them. a[::-1] on 3 rows visits rows 2, 1 and 0.
        for (Py_ssize_t k = 0, r = start; k < n; ++k, r += step)
            for (size_t c = 0; c < columns; ++c) copy->push_back(ints(a)[static_cast<size_t>(r) * columns + c]);
        return alloc_array(copy, copy->data(), a->real, copy->size(), columns);
    }
    // An index too large for Py_ssize_t raises IndexError, and a non-integer raises TypeError with
    // the Array's own message.
    Py_ssize_t r = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (r == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Array indices are integers or slices");
        }
        return nullptr;
    }
    // On 3 rows, -1 becomes 2. -4 becomes -1, which array_item rejects.
    return array_item(self, r < 0 ? r + a->shape[0] : r);
}

// The numbers as Python lists: one list, or one [a, b] list per row.
PyObject* tolist(PyObject* self, PyObject*) {
    ArrayObject* a = as_array(self);
    PyObject* list = PyList_New(a->shape[0]);
    for (Py_ssize_t r = 0; list && r < a->shape[0]; ++r) {
        PyObject* item = row_at(a, r);
        // A true signalled(r) drops the partly built list, just as a failed row does.
        if (!item || signalled(static_cast<uint64_t>(r))) {
            Py_XDECREF(item);
            Py_CLEAR(list);
            break;
        }
        PyList_SetItem(list, r, item);
    }
    return list;
}

// "<wavequery Array of 3 rows of 2 u64: [[1, 4], [6, 9], [12, 13]]>", the
// first few rows shown.
PyObject* array_repr(PyObject* self) {
    ArrayObject* a = as_array(self);
    constexpr Py_ssize_t kShown = 6;
    const Py_ssize_t shown = std::min(a->shape[0], kShown);
    PyObject* rows = PyList_New(shown);
    for (Py_ssize_t r = 0; rows && r < shown; ++r) {
        PyObject* row = row_at(a, r);
        if (!row) {
            Py_CLEAR(rows);
            break;
        }
        PyList_SetItem(rows, r, row);
    }
    if (!rows) return nullptr;
    PyObject* text = PyObject_Repr(rows);
    Py_DECREF(rows);
    if (!text) return nullptr;
    const char* kind = a->real ? "doubles" : "u64";
    PyObject* head = a->ndim == 1 ? PyUnicode_FromFormat("<wavequery Array of %zd %s: ", a->shape[0], kind)
                                  : PyUnicode_FromFormat("<wavequery Array of %zd rows of %zd %s: ", a->shape[0],
                                                         a->shape[1], kind);
    PyObject* out = nullptr;
    if (head) {
        // The list's text without its "]" when rows are left out.
        const Py_ssize_t len = PyUnicode_GetLength(text);
        // With 10 rows, the 6 shown rows lose their closing "]" and get ", ...]" instead.
        PyObject* body = shown < a->shape[0] ? PyUnicode_Substring(text, 0, len - 1) : Py_NewRef(text);
        if (body) out = PyUnicode_FromFormat("%U%U%s>", head, body, shown < a->shape[0] ? ", ...]" : "");
        Py_XDECREF(body);
    }
    Py_XDECREF(head);
    Py_DECREF(text);
    return out;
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
    {Py_sq_item, reinterpret_cast<void*>(array_item)},
    {Py_mp_length, reinterpret_cast<void*>(array_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(array_subscript)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {Py_tp_doc, const_cast<char*>("Numbers a query computed: len(a), a[i], a[i:j], iteration and a.tolist() "
                                  "give Python ints or floats (a row: a list), and the buffer protocol shares "
                                  "them: numpy.asarray(a) and memoryview(a) use them without a copy.")},
    {0, nullptr},
};

// Python code cannot instantiate the class, so new_array is the only way to get an Array.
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
    // The vector is moved into a shared owner that nothing changes afterwards, so data() stays
    // valid for every Array and view.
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
