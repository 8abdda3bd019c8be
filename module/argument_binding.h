#pragma once
// Binding of the one positional-or-keyword parameter that both Python entry points take,
// and conversion of a `str` argument to its UTF-8 form. Failures set a Python exception.

#include <Python.h>

#include <string_view>

namespace quillmere {

// The value bound to `parameter` (a borrowed reference), or nullptr with TypeError set.
// `function_name` is the name used in the messages, e.g. "PyTokenizer.encode()".
PyObject* bind_single_parameter(const char* function_name, const char* parameter,
                                PyObject* args, PyObject* kwargs);

// The interpreter's cached UTF-8 form of a `str` (subclasses too), used in place.
// Returns false with TypeError (not a str) or UnicodeEncodeError (lone surrogates) set.
bool utf8_argument(const char* parameter, PyObject* value, std::string_view& utf8);

}  // namespace quillmere
