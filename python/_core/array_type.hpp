// Array: numbers the core computed, handed to Python without a copy. It
// exports its memory through the buffer protocol (format "Q" for unsigned
// 64-bit integers, "d" for doubles; one or two dimensions), so that
// numpy.asarray or memoryview wrap it as it is, and the core needs no numpy.
#pragma once

#include <cstdint>
#include <vector>

#include "../../core/signal/buffer.hpp"
#include "py.hpp"

namespace wq::py {

// Creates the Array class; the module adds it under its name.
PyObject* make_array_type(PyObject* module);

// New arrays taking over `values`: `columns` numbers a row (1 or 2).
PyObject* new_array(std::vector<uint64_t> values, size_t columns = 1);
PyObject* new_array(U64Buffer values, size_t columns = 1);
PyObject* new_array(std::vector<double> values);

}  // namespace wq::py
