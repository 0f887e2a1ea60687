// Progress: how far a load has come. Made in Python, handed to a loader as
// `progress=`, read from another thread while the load runs (a progress bar).
#pragma once

#include "../../core/trace/trace.hpp"
#include "py.hpp"

namespace wq::py {

// Creates the Progress class; the module adds it under its name.
PyObject* make_progress_type(PyObject* module);

// The counters of a `progress` argument: nullptr for None or absent (true),
// or false with TypeError when it is not a Progress.
bool progress_arg(const char* method, PyObject* obj, LoadProgress*& out);

}  // namespace wq::py
