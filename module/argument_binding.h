#pragma once
// Binding of the positional-or-keyword parameters that the Python entry points take, and
// conversion of a `str` argument to its UTF-8 form. Failures set a Python exception.

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quillmere {

// Binds the values of `parameters` (all positional-or-keyword, all required) to `values`
// (borrowed references). Returns false with TypeError set; the messages name
// `function_name`, e.g. "PyTokenizer.encode()".
bool bind_parameters(const char* function_name, std::initializer_list<const char*> parameters,
                     PyObject* args, PyObject* kwargs, PyObject** values);

// The value bound to `parameter` (a borrowed reference), or nullptr with TypeError set.
PyObject* bind_single_parameter(const char* function_name, const char* parameter,
                                PyObject* args, PyObject* kwargs);

// The interpreter's cached UTF-8 form of a `str` (subclasses too), used in place.
// Returns false with TypeError (not a str) or UnicodeEncodeError (lone surrogates) set.
bool utf8_argument(const char* parameter, PyObject* value, std::string_view& utf8);

// A thread count: an int (not a bool) from 1 to 1024. Returns false with TypeError or
// ValueError set, the messages naming the argument 'threads'.
bool threads_argument(PyObject* value, size_t& threads);

}  // namespace quillmere
