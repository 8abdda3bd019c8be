// The Python module `quillmere._native`: NativeTokenizer and its bulk result, Encoded.

#include <Python.h>

#include "encoded_object.h"
#include "internal_error.h"
#include "native_tokenizer.h"
#include "single_interpreter.h"
#include "vocabulary_listing.h"

namespace quillmere {
namespace {

PyObject* module_object = nullptr;

// A state size of 0 (not -1) makes every import call the init function, so a second
// interpreter is refused and a re-import returns the very module object made first.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quillmere._native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_public(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    PyObject* listed = PyUnicode_FromString(name);
    const bool ok = listed != nullptr && PyList_Append(all, listed) == 0 && PyObject_SetAttrString(module, name, value) == 0;
    Py_XDECREF(listed);
    return ok;
}

PyObject* init_module() {
    if (!claim_interpreter("quillmere._native")) return nullptr;
    if (module_object != nullptr) return Py_NewRef(module_object);
    if (!ready_encoded_classes()) return nullptr;

    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
    PyObject* all = PyList_New(0);
    const bool ready = all != nullptr && PyObject_SetAttrString(module, "__all__", all) == 0 &&
                       add_public(module, all, "NativeTokenizer", native_tokenizer_class()) &&
                       add_public(module, all, "Encoded", encoded_class()) &&
                       PyModule_AddFunctions(module, vocabulary_listing_functions) == 0;
    Py_XDECREF(all);
    if (!ready) {
        Py_DECREF(module);
        return nullptr;
    }
    module_object = Py_NewRef(module);
    return module;
}

}  // namespace
}  // namespace quillmere

PyMODINIT_FUNC PyInit__native(void) {
    try {
        return quillmere::init_module();
    } catch (...) {
        return quillmere::raise_from_current_exception();
    }
}
