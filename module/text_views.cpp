/*
 * Turns a Python sequence into UTF-8 views, owning a reference to each fetched item until
 * destruction. An item that fails conversion ends the loop, not the call: views before it stay,
 * and stop_ records where and why.
 */
#include "text_views.h"

#include "argument_binding.h"

namespace quillmere {

namespace {

// (index, the exception just raised), the exception cleared; nullptr with one set.
PyObject* stop_at(Py_ssize_t index) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (value == nullptr) return nullptr;
    // "N" gives the tuple our reference to value, so value alone is not released here.
    return Py_BuildValue("(nN)", index, value);
}

}  // namespace

TextViews::~TextViews() {
    for (PyObject* text : held_) Py_DECREF(text);
    Py_XDECREF(stop_);
}

bool TextViews::convert(PyObject* texts) {
    // These three pass PySequence_Check as well; without the explicit tests "abc" would count as
    // three texts.
    if (PyUnicode_Check(texts) || PyBytes_Check(texts) || PyByteArray_Check(texts) || !PySequence_Check(texts)) {
        PyObject* type_name = PyType_GetQualName(Py_TYPE(texts));
        if (type_name == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "argument 'texts': expected a sequence of str, not '%U'", type_name);
        Py_DECREF(type_name);
        return false;
    }
    const Py_ssize_t count = PySequence_Size(texts);
    if (count < 0) return false;
    held_.reserve(size_t(count));  // so that no push_back below can fail
    views_.reserve(size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* text = PySequence_GetItem(texts, i);
        if (text == nullptr) return false;
        // Stored before conversion, so the destructor releases a failing item too.
        held_.push_back(text);
        std::string_view utf8;
        if (!utf8_argument("text", text, utf8)) {
            // If item 2 fails, views_ holds two entries and convert returns true.
            stop_ = stop_at(i);
            return stop_ != nullptr;
        }
        views_.push_back(utf8);
    }
    return true;
}

}  // namespace quillmere
