// The Python module `_quillmere` and its one class, `PyTokenizer`.
// This file is the only place that touches interpreter objects: it binds arguments, hands
// UTF-8 text to the loading and encoding roads, and turns their error values into exceptions.

#include <Python.h>

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "argument_binding.h"
#include "id_range.h"
#include "int_table.h"
#include "internal_error.h"
#include "load_model.h"
#include "os_services.h"
#include "result_list.h"
#include "single_interpreter.h"
#include "tokenizer_state.h"

namespace quillmere {
namespace {

struct TokenizerObject {
    PyObject_HEAD
    TokenizerState state;
    IntTable ints;
    std::vector<uint32_t> spare_ids;  // the id buffer of an earlier call, for the next one
    int64_t borrow_count;  // encode calls using the instance; -1 would be an exclusive borrow
};

// Process-wide cells: the first interpreter to import the module owns it.
PyObject* module_object = nullptr;
PyObject* tokenizer_class = nullptr;

PyObject* raise_pending_or_system_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
}

PyObject* raise_error_value(PyObject* exception_class, const Error& error) {
    PyObject* message =
        PyUnicode_DecodeUTF8(error.message.data(), Py_ssize_t(error.message.size()), "replace");
    if (message == nullptr) return nullptr;
    PyErr_SetObject(exception_class, message);
    Py_DECREF(message);
    return nullptr;
}

// --- construction ---------------------------------------------------------------------

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* path_object =
        bind_single_parameter("PyTokenizer.__new__()", "vocab_json_path", args, kwargs);
    if (path_object == nullptr) return nullptr;
    std::string_view path;
    if (!utf8_argument("vocab_json_path", path_object, path)) return nullptr;

    try {
        Result<TokenizerModel> loaded = load_model(path);
        if (!loaded.ok()) return raise_error_value(PyExc_ValueError, loaded.error());
        const IdRange ids = id_range(loaded.value().vocab);
        SingleThreadTokenizer tokenizer(build_runtime_tokenizer(std::move(loaded.value())));
        // Loading frees far more than it keeps (the file, the parsed records, the parts of
        // the model that the tokenizer does not keep), in blocks the allocator would otherwise
        // keep resident between the ones kept.
        return_free_memory();

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        if (alloc == nullptr) alloc = PyType_GenericAlloc;
        PyObject* self = alloc(type, 0);
        if (self == nullptr) return raise_pending_or_system_error();

        auto* object = reinterpret_cast<TokenizerObject*>(self);
        new (&object->state) TokenizerState{std::move(tokenizer)};
        new (&object->ints) IntTable(ids.lowest, ids.highest, ids.count);
        new (&object->spare_ids) std::vector<uint32_t>();
        object->borrow_count = 0;
        return self;
    } catch (...) {
        return raise_from_current_exception();
    }
}

void tokenizer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<TokenizerObject*>(self);
    object->spare_ids.~vector();
    object->ints.~IntTable();
    object->state.~TokenizerState();
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

// --- encoding -------------------------------------------------------------------------

// A shared borrow of the instance and a reference to it, held for one encode call.
class SharedBorrow {
public:
    explicit SharedBorrow(TokenizerObject* object) : object_(object) {
        Py_INCREF(reinterpret_cast<PyObject*>(object_));
        ++object_->borrow_count;
    }
    ~SharedBorrow() {
        --object_->borrow_count;
        Py_DECREF(reinterpret_cast<PyObject*>(object_));
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    TokenizerObject* object_;
};

PyObject* tokenizer_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* text_object = bind_single_parameter("PyTokenizer.encode()", "text", args, kwargs);
    if (text_object == nullptr) return nullptr;

    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(tokenizer_class))) {
        PyObject* type_name = PyType_GetQualName(Py_TYPE(self));
        if (type_name == nullptr) return nullptr;
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'PyTokenizer'", type_name);
        Py_DECREF(type_name);
        return nullptr;
    }
    auto* object = reinterpret_cast<TokenizerObject*>(self);
    SharedBorrow borrow(object);

    std::string_view text;
    if (!utf8_argument("text", text_object, text)) return nullptr;

    try {
        // The call takes the spare buffer out of the instance for itself: building the list
        // can run a garbage collection, whose finalizers may call encode on this very
        // instance, and such a call finds no spare buffer and makes its own. About one id
        // per four bytes of text in most languages: seldom a second allocation.
        std::vector<uint32_t> ids = std::move(object->spare_ids);
        ids.clear();
        ids.reserve(text.size() / 4 + 16);
        std::optional<Error> failure = object->state.tokenizer.encode(text, ids);
        PyObject* result = failure ? raise_error_value(PyExc_RuntimeError, *failure)
                                   : list_of_ids(ids.data(), ids.size(), object->ints);
        // Kept for the next call unless a long text made it large.
        constexpr size_t KEEP_IDS = 16384;
        if (ids.capacity() <= KEEP_IDS) object->spare_ids = std::move(ids);
        return result;
    } catch (...) {
        return raise_from_current_exception();
    }
}

// --- class and module -------------------------------------------------------------------

PyMethodDef tokenizer_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenizer_encode)),
     METH_VARARGS | METH_KEYWORDS, "encode($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tokenizer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tokenizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tokenizer_dealloc)},
    {Py_tp_doc, const_cast<char*>("PyTokenizer(vocab_json_path)\n--\n\n")},
    {Py_tp_methods, tokenizer_methods},
    {0, nullptr},
};

// The qualified name puts the class in "builtins", as its __module__ shows.
PyType_Spec tokenizer_spec = {
    "builtins.PyTokenizer",
    int(sizeof(TokenizerObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    tokenizer_slots,
};

// A state size of 0 (not -1) makes every import call the init function, so a second
// interpreter is refused and a re-import returns the very module object made first.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quillmere",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* class_object() {
    if (tokenizer_class != nullptr) return tokenizer_class;
    PyObject* type = PyType_FromSpec(&tokenizer_spec);
    if (type == nullptr) return nullptr;
    // The doc slot holds only the text signature; what is left of it is no docstring at all.
    if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    tokenizer_class = type;
    return tokenizer_class;
}

// Adds the class and lists it in `__all__`. Returns false with an exception set.
bool add_class(PyObject* module) {
    PyObject* type = class_object();
    if (type == nullptr) return false;

    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    PyObject* name = PyUnicode_FromString("PyTokenizer");
    const bool listed = name != nullptr && PyList_Append(all, name) == 0;
    Py_XDECREF(name);
    Py_DECREF(all);
    if (!listed) return false;
    return PyObject_SetAttrString(module, "PyTokenizer", type) == 0;
}

PyObject* init_module() {
    if (!claim_interpreter("_quillmere")) return nullptr;

    if (module_object != nullptr) {
        Py_INCREF(module_object);
        return module_object;
    }

    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
    if (!add_class(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    module_object = module;
    Py_INCREF(module_object);
    return module;
}

}  // namespace
}  // namespace quillmere

PyMODINIT_FUNC PyInit__quillmere(void) {
    try {
        return quillmere::init_module();
    } catch (...) {
        return quillmere::raise_from_current_exception();
    }
}
