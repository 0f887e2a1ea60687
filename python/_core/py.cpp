/*
 * Shared helpers for the extension's fastcall methods. bind_args sorts positional and keyword
 * arguments into named slots. The arg_ functions then check each slot's type and range, raising
 * TypeError or OverflowError that name the method and the argument. make_class, alloc_instance and
 * free_instance create heap types and their instances through type slots. The _to_py functions
 * turn stored values into Python ints, floats, strings or None.
 */
#include "py.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace wq::py {

bool bind_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, size_t required) {
    const auto count = static_cast<Py_ssize_t>(names.size());
    if (nargs > count) {
        if (count == 0)
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", method, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", method, count,
                         count == 1 ? "" : "s", nargs);
        return false;
    }
    // Positional arguments fill the first slots in order. The remaining slots start empty, so the
    // keyword loop and the required check can tell what was given.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        Py_ssize_t slot = -1;
        Py_ssize_t i = 0;
        for (const char* name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
                slot = i;
                break;
            }
            ++i;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
            return false;
        }
        // A slot that is already set means the same name was given both by position and by
        // keyword.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method,
                         names.begin()[slot]);
            return false;
        }
        // In the fastcall convention, keyword values follow the positional ones in args, in
        // kwnames order.
        out[slot] = args[nargs + k];
    }
    // Only the first required slots must be set, and the clamp keeps a huge size_t required from
    // turning negative. Example: const_bits("01", signed=True) has nargs 1 and kwnames
    // ("signed",), which fills both slots, and it needs only slot 0.
    for (Py_ssize_t i = 0; i < std::min(count, static_cast<Py_ssize_t>(std::min<size_t>(required, PY_SSIZE_T_MAX))); ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", method,
                         names.begin()[i], i + 1);
            return false;
        }
    }
    return true;
}

// Always returns false, so callers can return its result directly. If the type's name cannot be
// read, that error is left in place instead.
bool wrong_type(const char* method, const char* name, const char* expected, PyObject* obj) {
    PyObject* type_name = PyType_GetName(Py_TYPE(obj));
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %U", method, name, expected, type_name);
    Py_DECREF(type_name);
    return false;
}

static bool out_of_range(const char* method, const char* name, const char* range) {
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an integer from %s", method, name, range);
    return false;
}

bool one_str_arg(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, std::string_view& out) {
    PyObject* obj[1];
    return bind_args(method, args, nargs, kwnames, {param}, obj) && arg_str(method, param, obj[0], out);
}

bool one_u64_arg(const char* method, const char* param, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, uint64_t& out) {
    PyObject* obj[1];
    return bind_args(method, args, nargs, kwnames, {param}, obj) && arg_u64(method, param, obj[0], out);
}

bool arg_str(const char* method, const char* name, PyObject* obj, std::string_view& out) {
    if (!PyUnicode_Check(obj)) return wrong_type(method, name, "str", obj);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    out = std::string_view(data, static_cast<size_t>(size));
    return true;
}

// Converts an int with `convert`; an out-of-range value raises OverflowError
// naming the argument and the accepted `range`.
template <class T, class Convert>
static bool int_arg(const char* method, const char* name, PyObject* obj, const char* range, Convert convert, T& out) {
    if (!PyLong_Check(obj)) return wrong_type(method, name, "int", obj);
    T v = convert(obj);
    // The converters return -1 with an error set on failure, while a real -1 has no error and
    // passes. Only OverflowError is reworded.
    if (v == static_cast<T>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        return out_of_range(method, name, range);
    }
    out = v;
    return true;
}

bool arg_u64(const char* method, const char* name, PyObject* obj, uint64_t& out) {
    unsigned long long v = 0;
    // A negative int also overflows here, so -1 is reported with the 0 to 2**64-1 range.
    if (!int_arg(method, name, obj, "0 to 2**64-1", PyLong_AsUnsignedLongLong, v)) return false;
    out = v;
    return true;
}

bool arg_u32(const char* method, const char* name, PyObject* obj, uint32_t& out) {
    uint64_t v;
    // The type is checked first, so a wrong type keeps its TypeError instead of getting the range
    // error below.
    if (!PyLong_Check(obj)) return wrong_type(method, name, "int", obj);
    // Any failure from arg_u64, or any value above 2**32-1, becomes one OverflowError with the
    // 32-bit range. For example, 2**32 fails here.
    if (!arg_u64(method, name, obj, v) || v > UINT32_MAX) {
        PyErr_Clear();
        return out_of_range(method, name, "0 to 2**32-1");
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool arg_i64(const char* method, const char* name, PyObject* obj, int64_t& out) {
    long long v = 0;
    if (!int_arg(method, name, obj, "-2**63 to 2**63-1", PyLong_AsLongLong, v)) return false;
    out = v;
    return true;
}

bool arg_double(const char* method, const char* name, PyObject* obj, double& out) {
    // An int is accepted as the float it converts to.
    if (!PyFloat_Check(obj) && !PyLong_Check(obj)) return wrong_type(method, name, "float", obj);
    // An int too large for a double sets OverflowError, which the -1.0 test catches.
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred());
}

PyObject* make_class(PyType_Spec* spec, PyTypeObject*& keep) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return nullptr;
    // Any earlier kept class is released and replaced, so keep holds its own reference while the
    // returned one belongs to the caller.
    Py_XDECREF(reinterpret_cast<PyObject*>(keep));
    keep = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
    return type;
}

PyObject* alloc_instance(PyTypeObject* type) {
    // tp_alloc is fetched through the slot API, and nitems is 0 because instances are fixed-size.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // heap types are referenced by their instances
}

PyObject* str_to_py(std::string_view s) {
    // Invalid UTF-8 bytes become U+FFFD instead of raising.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* u64_to_py(uint64_t v) {
    // The signed constructor has a quicker path for values of one digit.
    return v <= static_cast<uint64_t>(LONG_MAX) ? PyLong_FromLong(static_cast<long>(v))
                                                 : PyLong_FromUnsignedLongLong(v);
}

PyObject* words_to_py(const std::vector<uint64_t>& words) {
    // Hexadecimal text is the one way the limited API makes an int of any size.
    std::string hex = "0";  // leading zeros are allowed, and an empty list is 0
    // Holds 16 hex digits per 64-bit word plus the terminating NUL.
    char digits[17];
    // Words are least significant first, so they are printed from the last. For example, {1, 2}
    // gives "0", then 15 zeros and "2", then 15 zeros and "1", which is 2*2**64+1.
    for (size_t k = words.size(); k-- > 0;) {
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(words[k]));
        hex += digits;
    }
    return PyLong_FromString(hex.c_str(), nullptr, 16);
}

// A std_logic value whose every bit is 0, 1, L or H is that number (L is 0,
// H is 1); one with an unknown bit (x, z, U, W, -) is None.
static PyObject* logic_to_py(const std::vector<uint8_t>& codes) {
    // One word per 64 codes, rounded up, so 65 codes need 2 words.
    std::vector<uint64_t> words((codes.size() + 63) / 64);
    for (size_t k = 0; k < codes.size(); ++k) {
        // codes are stored most significant first, so bit k is read from the end.
        const uint8_t bit = four_state(codes[codes.size() - 1 - k]);
        // Any code that four_state maps above kLogic1 makes the whole value None.
        if (bit > kLogic1) Py_RETURN_NONE;
        words[k / 64] |= uint64_t{bit} << (k % 64);
    }
    return words_to_py(words);
}

PyObject* value_to_py(const SignalValue& value) {
    // Tags with no case here give None.
    switch (tag_of(value)) {
        case kInt:
            return u64_to_py(std::get<uint64_t>(value));
        case kWide:
            return words_to_py(std::get<Wide>(value).words);
        case kReal:
            return PyFloat_FromDouble(std::get<double>(value));
        case kText:
            return str_to_py(std::get<Text>(value).text);
        case kLogic:
            return logic_to_py(std::get<Logic>(value).codes);
        default:
            Py_RETURN_NONE;
    }
}

PyObject* point_to_py(const Column& column, const Point& p) {
    // An int point is converted from its own word without a column lookup. Tags other than missing
    // go through column.value.
    switch (p.tag) {
        case kInt:
            return u64_to_py(p.word);
        case kMissing:
            Py_RETURN_NONE;
        default:
            return value_to_py(column.value(p));
    }
}

}  // namespace wq::py
