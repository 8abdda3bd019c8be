#include "argument_binding.h"

namespace quillmere {

PyObject* bind_single_parameter(const char* function_name, const char* parameter,
                                PyObject* args, PyObject* kwargs) {
    const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
    if (positional < 0) return nullptr;
    if (positional > 1) {
        PyErr_Format(PyExc_TypeError, "%s takes 1 positional arguments but %zd %s given",
                     function_name, positional, positional == 1 ? "was" : "were");
        return nullptr;
    }
    PyObject* value = positional == 1 ? PyTuple_GetItem(args, 0) : nullptr;

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            const bool names_parameter =
                PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, parameter) == 0;
            if (!names_parameter) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             function_name, key);
                return nullptr;
            }
            if (value != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             function_name, parameter);
                return nullptr;
            }
            value = item;
        }
    }

    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'",
                     function_name, parameter);
        return nullptr;
    }
    return value;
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
    utf8 = std::string_view(data, size_t(size));
    return true;
}

}  // namespace quillmere
