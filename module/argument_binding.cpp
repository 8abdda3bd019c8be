/*
 * Matches a call's positional tuple and keyword dict to a fixed list of parameter names, and
 * converts single values to UTF-8 text or to a thread count. Each function tells failure by its
 * return value with a Python exception set, so a caller only has to pass the failure on. Bound
 * values are borrowed from the call's arguments and the text view points into the str itself, so
 * neither may outlive those objects.
 */
#include "argument_binding.h"

namespace quillmere {

bool bind_parameters(const char* function_name, std::initializer_list<const char*> parameters,
                     PyObject* args, PyObject* kwargs, PyObject** values) {
    const Py_ssize_t count = Py_ssize_t(parameters.size());
    const char* const* names = parameters.begin();
    const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
    if (positional < 0) return false;
    if (positional > count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                     function_name, count, positional, positional == 1 ? "was" : "were");
        return false;
    }
    // A null slot means not bound yet: the keyword loop relies on it to find a parameter given
    // twice, and the last loop to find a missing one.
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = i < positional ? PyTuple_GetItem(args, i) : nullptr;

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            // `count` stands for no match. A key that is not a str skips the search and so is
            // reported as unexpected too.
            Py_ssize_t named = count;
            for (Py_ssize_t i = 0; i < count && PyUnicode_Check(key); ++i) {
                if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) named = i;
            }
            if (named == count) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             function_name, key);
                return false;
            }
            if (values[named] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             function_name, names[named]);
                return false;
            }
            values[named] = item;
        }
    }

    for (Py_ssize_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'",
                         function_name, names[i]);
            return false;
        }
    }
    return true;
}

PyObject* bind_single_parameter(const char* function_name, const char* parameter,
                                PyObject* args, PyObject* kwargs) {
    PyObject* value = nullptr;
    return bind_parameters(function_name, {parameter}, args, kwargs, &value) ? value : nullptr;
}

bool utf8_argument(const char* parameter, PyObject* value, std::string_view& utf8) {
    if (!PyUnicode_Check(value)) {
        PyObject* type_name = PyType_GetQualName(Py_TYPE(value));
        if (type_name == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyString'",
                     parameter, type_name);
        Py_DECREF(type_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return false;
    // The length comes from the call above, not from a terminator, so a NUL inside the text does
    // not cut it short.
    utf8 = std::string_view(data, size_t(size));
    return true;
}

bool threads_argument(PyObject* value, size_t& threads) {
    constexpr long long MAX_THREADS = 1024;
    // Python's bool is a subclass of int, so True would otherwise pass as 1.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyObject* type_name = PyType_GetQualName(Py_TYPE(value));
        if (type_name == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "argument 'threads': '%U' object is not an int", type_name);
        Py_DECREF(type_name);
        return false;
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    // An int too large for long long also gives -1 but sets no exception; it goes on to the range
    // check, so 10**30 raises ValueError.
    if (count == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || count < 1 || count > MAX_THREADS) {
        PyErr_Format(PyExc_ValueError, "argument 'threads': must be from 1 to %lld, not %S", MAX_THREADS, value);
        return false;
    }
    threads = size_t(count);
    return true;
}

}  // namespace quillmere
