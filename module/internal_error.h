#pragma once
// The exception for violated internal invariants: a bug, never an input error. It derives
// directly from BaseException so that `except Exception` does not swallow it.

#include <Python.h>

namespace quillmere {

// Writes a report to stderr, then sets the internal-error exception. Always returns nullptr.
PyObject* raise_internal_error(const char* check);

// Turns the C++ exception being handled into a Python exception: std::bad_alloc and
// std::length_error become MemoryError, anything else the internal-error exception.
// Call only from inside a catch block. Always returns nullptr.
PyObject* raise_from_current_exception();

}  // namespace quillmere
